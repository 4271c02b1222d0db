// The JSON and Python-style text forms. Parsed text goes through every
// writer and must read back as the same value; values of any shape up to
// the depth that the system's values reach, built from the input directly,
// must be written without a crash (past it nothing is built:
// parsed text is refused past MAX_JSON_DEPTH, and the pretty form's
// indentation grows with the square of the depth);
// raw bytes go through the quoted form and the UTF-8 helpers; a double's
// shortest form must read back as the same double.
#include "core/jsonform.hpp"
#include "core/pyform.hpp"
#include "fuzz_support.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::cerr << "property broken: " << what << "\n";
        std::abort();
    }
}

// Values the system writes hold parsed text a few levels inside records of
// its own.
constexpr std::size_t kPrettyDepth = bf::MAX_JSON_DEPTH + 16;

void write_every_form(const bf::json& v) {
    if (bf::json_too_deep_at(bf::json_wire(v), kPrettyDepth) == std::string_view::npos) (void)bf::json_pretty(v);
    (void)bf::json_line(v);
    (void)bf::json_line_ascii(v);
    (void)bf::json_wire(v);
    (void)bf::text_form(v);
    (void)bf::literal_form(v);
    (void)bf::json_wire(bf::json_sorted(v));
}

void parsed_text(const std::string& text) {
    bf::json v;
    try {
        v = bf::json_parse(text);
    } catch (const bf::json::exception&) {
        return;
    }
    write_every_form(v);
    require(bf::json_parse(bf::json_wire(v)) == v, "wire form reads back");
    require(bf::json_parse(bf::json_line_ascii(v)) == v, "ASCII form reads back");
    require(bf::json_parse(bf::json_pretty(v)) == v, "pretty form reads back");
}

// Opcodes: open an array or object, close one, or add a scalar; the value
// may nest as deep as the system's values ever do (past that an open adds
// a null: deeper values reach no writer). Each container is placed in its
// parent once closed: an object that grows copies its members, so placing
// it at its opening would copy the deeper value again at every level.
constexpr std::size_t kBuiltDepth = kPrettyDepth;

void place(bf::json& container, bf::json item) {
    if (container.is_array()) {
        container.push_back(std::move(item));
    } else {
        const std::string key = std::to_string(container.size());
        container[key] = std::move(item);
    }
}

void built_value(bf::fuzz::Input& in) {
    std::vector<bf::json> open;
    open.push_back(bf::json::array());
    auto close_one = [&] {
        bf::json done = std::move(open.back());
        open.pop_back();
        place(open.back(), std::move(done));
    };
    std::size_t steps = 0;
    while (!in.rest().empty() && ++steps < 200000) {
        const std::uint8_t op = in.byte();
        const bool may_open = open.size() < kBuiltDepth;
        bf::json item;
        switch (op % 8) {
            case 0:
            case 1:
                if (may_open) {
                    open.push_back(op % 8 == 0 ? bf::json::array() : bf::json::object());
                    continue;
                }
                break;
            case 2:
                if (open.size() > 1) close_one();
                continue;
            case 3: item = nullptr; break;
            case 4: item = (op & 0x80) != 0; break;
            case 5: item = static_cast<std::int64_t>(op) * -1234567; break;
            case 6: {
                const std::uint8_t arg = in.byte();
                item = arg == 255   ? std::nan("")
                       : arg == 254 ? -INFINITY
                                    : std::ldexp(1.0 + arg / 256.0, (op >> 3) * 64 - 1080);
                break;
            }
            default: item = std::string(1, static_cast<char>(op)) + "\xff\xc3"; break;
        }
        place(open.back(), std::move(item));
    }
    while (open.size() > 1) close_one();
    write_every_form(open.front());
}

void raw_bytes(const std::string& bytes) {
    (void)bf::quote_text(bytes);
    (void)bf::sanitize_utf8(bytes);
    require(bf::is_valid_utf8(bf::sanitize_utf8(bytes)), "sanitized text is valid UTF-8");
    require(bf::utf8_length(bytes) == bf::decode_utf8(bytes).size(), "length counts decoded code points");
    if (bytes.size() >= sizeof(double)) {
        double d;
        std::memcpy(&d, bytes.data(), sizeof d);
        const std::string text = bf::float_repr(d);
        if (std::isfinite(d)) require(std::strtod(text.c_str(), nullptr) == d, "shortest float form reads back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::Input in(data, size);
    switch (in.byte() % 3) {
        case 0: parsed_text(std::string(in.rest())); break;
        case 1: built_value(in); break;
        default: raw_bytes(std::string(in.rest())); break;
    }
    return 0;
}
