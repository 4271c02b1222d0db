// Preloaded into a program to stand for a machine without ICU: every
// attempt to load libicuuc fails, as dlopen does for a missing library.
#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int flags) {
    if (file && std::strstr(file, "libicuuc")) return nullptr;
    using Real = void* (*)(const char*, int);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "dlopen"));
    return real(file, flags);
}
