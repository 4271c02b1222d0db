#pragma once
// A file of the access stores: {"version": 1, <member>: {...}}, the member
// an object of records, written whole and in place by one rename, 0600.
#include "core/jsonform.hpp"

#include <filesystem>
#include <string>

namespace bf {

// The stored records (none when there is no file). A damaged file is an
// error naming `what` and the file: read as empty it would show nothing,
// and written (`for_write`) it would lose what it holds.
json load_member_store(const std::filesystem::path& path, const char* member, const std::string& what,
                       bool for_write);
void save_member_store(const std::filesystem::path& path, const char* member, const json& records);

}  // namespace bf
