#pragma once
// Telling binary files from text files before any line-ending conversion.
#include "transfer/bytestream.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bf {

// Extensions that always mean binary / always mean text (lower case, with
// the leading dot), in declaration order.
extern const std::array<std::string_view, 45> BINARY_EXTENSIONS;
extern const std::array<std::string_view, 63> TEXT_EXTENSIONS;

// Bytes read from the start of the content for the NUL test.
inline constexpr std::size_t MAGIC_SCAN_SIZE = 8192;

// Extension of a file name: "/" is the only separator; a leading dot alone
// does not start an extension; extension-less well-known names (Makefile,
// .gitignore ...) get theirs from a fixed table.
std::string _get_extension(std::string_view filename);

// At most MAGIC_SCAN_SIZE bytes from the start of the file, or no value
// (with a warning) when it cannot be read.
std::optional<std::string> _read_magic_bytes(const std::string& path);
// The same from the stream's current position; the position is restored.
std::optional<std::string> _read_magic_bytes(ByteStream& stream);

// `filename` replaces the path's own name for the extension test (and names
// a stream in the warning). Unreadable content counts as binary so that it
// is transferred untouched.
bool is_binary(const std::string& path, const std::string& filename = "");
bool is_binary(ByteStream& stream, const std::string& filename = "");

}  // namespace bf
