#pragma once
// Names of the side files a transfer writes beside its destination (the
// content in flight, put in place once verified). One scheme for local and
// remote ones:
//
//   .<name>.<check>.brkpart          the fixed name: a resume finds it
//   .<name>.<check>-<tag>.brkpart    a name of one transfer alone
//
// A <name> over 200 bytes stands as its first 160, "~" and 16 hex digits
// of the whole. <check> is 8 hex digits derived from <name>, so a user's own
// ".notes.brkpart" or ".x.txt.brkpart" is never taken for one of ours.
// <tag> is 30 hex digits: 10 of this machine and its pid namespace, 6 of
// the writing process's id, 8 of its start time and 6 random ones, so the
// leftover of a process that ended can be told from the copy of one still
// writing (tags of 16 digits, of an earlier form, are still known). Within this process a tag is in use
// while a SideTag holds it: a copy under a tag given back is a leftover too
// (a transfer cut with its connection). A name is only a first sign: what
// is removed is also checked for being a file of ours (owner, links, mode).
#include <optional>
#include <string>
#include <string_view>

namespace bf {

// The side file name for `name` (a name within a folder); the fixed one
// without a tag. Within the 255 bytes a name may have, for any `name`.
std::string side_file_name(std::string_view name, std::string_view tag = {});
// `path` with its last component replaced by side_file_name of it.
std::string side_file_path(const std::string& path, std::string_view tag = {});
// A fresh tag of this process (see above), held by nobody: for copies
// whose staleness is told otherwise (a lock on a local one).
std::string new_side_tag();

// A fresh tag, in use from construction until destruction: a transfer holds
// it while it writes under it, and gives it back however it ends.
class SideTag {
public:
    SideTag();
    ~SideTag();
    SideTag(const SideTag&) = delete;
    SideTag& operator=(const SideTag&) = delete;
    const std::string& str() const { return tag_; }

private:
    std::string tag_;
};

// A leftover is removed only once it has not changed for this long by the
// server's clock: a writer's copy changes while it writes, so this guards
// a live copy whose writer's identity could be mistaken.
inline constexpr int LEFTOVER_MIN_AGE_SECONDS = 120;
// The same for a copy whose writer cannot be asked (another machine,
// another pid namespace, one whose process cannot be read): a writer
// changes its copy all along, so a day without a change is no live one.
inline constexpr int LEFTOVER_UNASKED_AGE_SECONDS = 24 * 3600;
// The copy a cut single upload leaves for a resume (the fixed name)
// expires once unchanged for this long by the server's clock.
inline constexpr int RESUMABLE_COPY_AGE_SECONDS = 24 * 3600;

// Whether `name` has the form of a side file name, its check matching.
bool is_side_file_name(std::string_view name);
// Whether it is the fixed one (without a tag), a resumable copy.
bool is_resumable_copy_name(std::string_view name);
// Whether `name` is a side file name with a tag of this machine whose
// writer has ended: a process that is no longer running, or this process
// when no SideTag holds the tag (another running process of that id may
// still be writing it).
bool side_file_writer_gone(std::string_view name);
// How long the copy at `name` must have been unchanged by the server's
// clock to be a leftover: LEFTOVER_MIN_AGE_SECONDS when its writer has
// ended, LEFTOVER_UNASKED_AGE_SECONDS when its writer cannot be asked from
// here, RESUMABLE_COPY_AGE_SECONDS for the fixed name (kept for a resume
// until then); none for a writer still running and any other name.
std::optional<int> leftover_age_bound(std::string_view name);

}  // namespace bf
