#include "core/uchar.hpp"

#include "core/log.hpp"

#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace bf::uchar {

namespace {

// ICU's entry points carry its major version ("u_charType_72"); the
// library's name does too.
#define BF_UCHAR_TEXT2(x) #x
#define BF_UCHAR_TEXT(x) BF_UCHAR_TEXT2(x)

struct Icu {
    int8_t (*char_type)(UChar32) = nullptr;
    UCharDirection (*char_direction)(UChar32) = nullptr;
    int32_t (*char_digit_value)(UChar32) = nullptr;
};

// Without ICU every character outside ASCII reads as unassigned: never a
// digit or space, and never printable, so it is shown escaped. A program
// that cannot load the library goes on in ASCII rather than failing in the
// middle of reading its arguments.
int8_t unassigned(UChar32) { return U_UNASSIGNED; }
UCharDirection neutral(UChar32) { return U_OTHER_NEUTRAL; }
int32_t no_digit(UChar32) { return -1; }

const Icu& icu() {
    static Icu fns;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string lib = "libicuuc.so." BF_UCHAR_TEXT(U_ICU_VERSION_MAJOR_NUM);
        std::string why;
        if (void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            fns.char_type = reinterpret_cast<int8_t (*)(UChar32)>(::dlsym(h, BF_UCHAR_TEXT(u_charType)));
            fns.char_direction =
                reinterpret_cast<UCharDirection (*)(UChar32)>(::dlsym(h, BF_UCHAR_TEXT(u_charDirection)));
            fns.char_digit_value = reinterpret_cast<int32_t (*)(UChar32)>(::dlsym(h, BF_UCHAR_TEXT(u_charDigitValue)));
            if (!fns.char_type || !fns.char_direction || !fns.char_digit_value)
                why = "it lacks the character property functions";
        } else {
            const char* e = ::dlerror();
            why = e ? e : "not found";
        }
        if (why.empty()) return;
        fns = Icu{unassigned, neutral, no_digit};
        get_logger("brackenfold.text").warning("Unicode character data (" + lib + ") cannot be loaded: " + why +
                                               "; characters outside ASCII are read as unassigned.");
    });
    return fns;
}

}  // namespace

int general_category(char32_t cp) { return icu().char_type(static_cast<UChar32>(cp)); }
int bidi_class(char32_t cp) { return icu().char_direction(static_cast<UChar32>(cp)); }
int digit_value(char32_t cp) { return icu().char_digit_value(static_cast<UChar32>(cp)); }

}  // namespace bf::uchar
