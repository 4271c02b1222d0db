#include "fuzz_support.hpp"

#include "core/config.hpp"
#include "core/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace bf::fuzz {

namespace {

// Every record is formatted, as a real handler would, then dropped.
class DiscardHandler : public LogHandler {
public:
    void emit(const LogRecord& rec) override { (void)format_record(rec); }
};

fs::path make_scratch() {
    std::string tmpl = (fs::temp_directory_path() / "brkfuzz.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    fs::path dir = tmpl;
    static const fs::path removed_at_exit = dir;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(removed_at_exit, ec);
    });
    return dir;
}

}  // namespace

const fs::path& setup() {
    static const fs::path scratch = [] {
        fs::path dir = make_scratch();
        fs::create_directories(dir / "home" / ".brackenfold");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        set_config_dir_for_tests(dir / "home" / ".brackenfold");
        logging::clear_handlers();
        logging::add_handler(std::make_shared<DiscardHandler>());
        logging::set_root_level(LOG_DEBUG);
        return dir;
    }();
    return scratch;
}

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

namespace {

// Mutations and the comparison feedback of the fuzzing engine must not
// teach it the marker: the search is a plain byte loop outside coverage
// (no memcmp, which the engine watches).
#if defined(__clang__)
#define BRK_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define BRK_NO_COVERAGE
#endif

BRK_NO_COVERAGE std::size_t find_marker(std::string_view data) {
    const std::size_t n = sizeof(kRepeatMarker) - 1;
    for (std::size_t i = 0; i + n <= data.size(); ++i) {
        std::size_t k = 0;
        while (k < n && data[i + k] == kRepeatMarker[k]) ++k;
        if (k == n) return i;
    }
    return std::string_view::npos;
}

}  // namespace

// The replay of the corpus (the plain build) expands to full size: count
// byte c stands for c * 1000 copies, up to 8 MiB. Under the fuzzing engine
// every input derived from a large seed carries its marker, and at full size
// each costs thousands of small ones (fuzz_cli: two a second): there c
// stands for c copies, up to 1 KiB, unless BRK_FUZZ_LARGE asks for the
// full size. Longer expansions win the engine new features (loops run more
// often) and so fill the corpus: at 16 KiB they were most of it and cost
// 50-300 ms each (a line of a request, an entry of an OpenSSH config, an
// element of a built value costs tens of microseconds under the
// sanitizers), and fuzz_request, fuzz_ssh_config and fuzz_textforms ran at
// 54-260 executions a second; at 1 KiB they cost no more than an ordinary
// input.
struct ExpandScale {
    std::size_t copies_per_count;
    std::size_t limit;
};

ExpandScale expand_scale() {
    constexpr ExpandScale kFull{1000, std::size_t{8} << 20};
#if defined(BRK_FUZZ_ENGINE)
    static const ExpandScale scale = std::getenv("BRK_FUZZ_LARGE") ? kFull : ExpandScale{1, std::size_t{1} << 10};
    return scale;
#else
    return kFull;
#endif
}

BRK_NO_COVERAGE std::string expand(std::string_view data) {
    const ExpandScale scale = expand_scale();
    const std::size_t kLimit = scale.limit;
    const std::size_t marker = sizeof(kRepeatMarker) - 1;
    std::string out;
    while (!data.empty()) {
        const auto start = find_marker(data);
        out.append(data.substr(0, start));
        if (start == std::string_view::npos) break;
        data.remove_prefix(start + marker);
        if (data.empty()) break;
        const std::size_t copies = static_cast<std::uint8_t>(data.front()) * scale.copies_per_count;
        data.remove_prefix(1);
        const auto end = data.find('\x02');
        const std::string_view piece = data.substr(0, end);
        data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
        for (std::size_t i = 0; i < copies && out.size() < kLimit; ++i)
            for (char c : piece) {
                if (c == '\x03')
                    out += std::to_string(i);
                else
                    out += c;
            }
    }
    if (out.size() > kLimit) out.resize(kLimit);
    return out;
}

std::uint8_t Input::byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
}

std::string Input::text() {
    auto nul = rest_.find('\0');
    std::string out(rest_.substr(0, nul));
    rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
    return out;
}

std::vector<std::string> Input::texts() {
    std::vector<std::string> out;
    while (!rest_.empty()) out.push_back(text());
    return out;
}

}  // namespace bf::fuzz
