#pragma once
// What the fuzz targets share: a private scratch directory (the
// configuration directory points into it), logging that formats every
// record and keeps none, and a reader that splits one input into parts.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bf::fuzz {

namespace fs = std::filesystem;

// A property a target checks failed: the engine keeps the input.
[[noreturn]] inline void broken(const char* promise) {
    std::fprintf(stderr, "broken: %s\n", promise);
    std::abort();
}

// Once per process: the scratch directory, the configuration directory
// inside it, and quiet logging at DEBUG. Returns the scratch directory.
const fs::path& setup();

// Writes `data` to `path` (replacing it).
void write_file(const fs::path& path, std::string_view data);

// Repeats pieces of an input, so that a few bytes stand for the large
// shapes that made work grow faster than the input (many members, long
// names): the marker, a count byte c, a piece, 0x02 stands for the piece
// c * 1000 times, each 0x03 in it written as the number of the copy (0, 1,
// ...). The result stops growing at 8 MiB. Under the fuzzing engine, unless
// BRK_FUZZ_LARGE is set, c stands for c copies and the result stops at
// 1 KiB, so that inputs derived from such seeds stay cheap. Only the seeds
// of such shapes (and
// what the engine derives from them) carry the four-byte marker: mutations
// rarely make it, so most inputs stay small and fast.
inline constexpr char kRepeatMarker[] = "\x01REP";
std::string expand(std::string_view data);

// Splits one input (after expand): single bytes for choices, then texts.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : buf_(expand(std::string_view(reinterpret_cast<const char*>(data), size))), rest_(buf_) {}
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    // The next byte (0 when none is left).
    std::uint8_t byte();
    // The text up to the next NUL byte (which is consumed), or all the rest.
    std::string text();
    // Every remaining text, split at NUL bytes.
    std::vector<std::string> texts();
    std::string_view rest() const { return rest_; }

private:
    std::string buf_;
    std::string_view rest_;
};

}  // namespace bf::fuzz

#define PROMISE(cond)                         \
    do {                                      \
        if (!(cond)) ::bf::fuzz::broken(#cond); \
    } while (0)
