#pragma once
// Value converters of the command-line options. Each takes the option's text
// and returns the converted value or throws bf::ArgumentTypeError carrying the
// message the parser shows as the usage error of that option. They read no
// configuration, keep no state and do not log.
//
// The *_json forms return the same values as bf::json for parsers that store
// option values generically (a KEY=VALUE pair becomes a two-item array).
#include "core/argerror.hpp"
#include "core/jsonform.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace bf {

inline constexpr int HOSTNAME_MAX = 253;

// "KEY=VALUE" split at the first "="; the key is non-empty and has no white
// space, the value is taken as written.
std::pair<std::string, std::string> kv_pair_type(std::string_view raw);
// An integer 1..65535.
int port_type(std::string_view raw);
// 1..253 characters of A-Z a-z 0-9 . _ : [ ] -; returned unchanged.
std::string hostname_type(std::string_view raw);
// 1..64 characters of A-Z a-z 0-9 _ . -; returned unchanged.
std::string profile_name_type(std::string_view raw);
// An integer > 0 (values beyond 64 bits are refused).
std::int64_t positive_int_type(std::string_view raw);
// An integer >= 0 (values beyond 64 bits are refused).
std::int64_t non_negative_int_type(std::string_view raw);

json kv_pair_type_json(std::string_view raw);
json port_type_json(std::string_view raw);
json hostname_type_json(std::string_view raw);
json profile_name_type_json(std::string_view raw);
json positive_int_type_json(std::string_view raw);
json non_negative_int_type_json(std::string_view raw);

}  // namespace bf
