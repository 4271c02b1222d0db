#pragma once
// Names of the side files a transfer writes beside its destination (the
// content in flight, put in place once verified). One scheme for local and
// remote ones:
//
//   .<name>.<check>.brkpart          the fixed name: a resume finds it
//   .<name>.<check>-<tag>.brkpart    a name of one transfer alone
//
// <check> is 8 hex digits derived from <name>, so a user's own
// ".notes.brkpart" or ".x.txt.brkpart" is never taken for one of ours.
// <tag> is 16 hex digits: 4 of this machine, 6 of the writing process's
// id and 6 random ones, so the leftover of a process that ended can be told
// from the copy of one still writing. A name is only a first sign: what is
// removed is also checked for being a file of ours (owner, links, mode).
#include <optional>
#include <string>
#include <string_view>

namespace bf {

// The side file name for `name` (a name within a folder); the fixed one
// without a tag. Within the 255 bytes a name may have, for any `name`.
std::string side_file_name(std::string_view name, std::string_view tag = {});
// `path` with its last component replaced by side_file_name of it.
std::string side_file_path(const std::string& path, std::string_view tag = {});
// A fresh tag of this process (see above).
std::string new_side_tag();
// Whether `name` has the form of a side file name, its check matching.
bool is_side_file_name(std::string_view name);
// Whether `name` is a side file name with a tag of this machine whose
// process has ended (a process of this id that is running, this one
// included, may still be writing it).
bool side_file_writer_gone(std::string_view name);

}  // namespace bf
