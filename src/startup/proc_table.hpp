#pragma once
// The kernel's tables under /proc (/proc/locks, /proc/net/unix): a line at a
// time, fields apart by runs of spaces, numbers whole or not at all.
#include <charconv>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace bf {

// The first line of `text`, which is left at the line after it.
inline std::string_view next_table_line(std::string_view& text) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    return line;
}

// Up to `max` fields of `line` into `fields`; returns how many. `line` is
// left at what follows the last field and the one space after it (a
// socket's path, which may hold spaces).
inline std::size_t table_fields(std::string_view& line, std::string_view* fields, std::size_t max) {
    std::size_t n = 0;
    while (n < max) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        fields[n++] = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
    }
    return n;
}

// `field` as a number in `base`, all of it.
template <class T>
bool table_number(std::string_view field, T& out, int base) {
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out, base);
    return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace bf
