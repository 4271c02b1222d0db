#pragma once
// The lines of an sshd configuration that decide certificate trust, across
// every file sshd reads (the main file and those its Include lines reach,
// in sshd's order), each with the Match block it stands in; and what a
// global TrustedUserCAKeys / AuthorizedPrincipalsFile of ours would change
// for the users those blocks select.
#include <optional>
#include <string>
#include <vector>

namespace bf::ca {

// A shell program for `sh -c PROGRAM sh MAIN_FILE`, run as root: for each
// file it prints "F <path>" as sshd begins it and "E" when it ends, and
// "L<n>:<text>" for each line n that is an Include, a Match or one of the
// two trust directives; "U <path>" for a file it cannot read, "D <path>"
// for one too deep. Relative Include paths are taken from /etc/ssh, as
// sshd takes them. Its last line is "__rc=0".
std::string config_scan_program();

struct ConfigLine {
    std::string file;
    long number = 0;
    std::string text;     // the line, trimmed
    std::string keyword;  // lower case: "trustedusercakeys", "authorizedprincipalsfile", "match"
    std::string value;    // as sshd reads it (quotes removed)
    // The Match line in force ("" at the top level) and where it stands.
    std::string match;
    std::string match_where;
};

struct ConfigScan {
    std::vector<ConfigLine> lines;  // directives and Match lines, in sshd's order
    std::vector<std::string> problems;  // files that could not be read
};
ConfigScan parse_config_scan(const std::string& output);

// "<file> line <n>" as messages name a line.
std::string where(const ConfigLine& l);

// Why adding our trust at the top level would change the certificate trust
// of some user, naming the line, or no value. A top-level directive with
// another value is always one (ours would be overridden, or override it);
// so is a Match block that sets one of the two and not the other, since
// ours would complete it: TrustedUserCAKeys of another CA then meets our
// principals files, and an AuthorizedPrincipalsFile (other than ours) meets
// our CA. A block with TrustedUserCAKeys none trusts no certificate either
// way.
std::optional<std::string> trust_conflict(const ConfigScan& scan, const std::string& ca_pub,
                                          const std::string& principals_pattern);

// The users and groups that Match lines name one by one ("Match User a,b",
// "Match Group ops"); patterns and negations are left out.
struct MatchSubjects {
    std::vector<std::string> users;
    std::vector<std::string> groups;
};
MatchSubjects match_subjects(const ConfigScan& scan);

// The member names of `getent group` lines ("name:x:gid:a,b").
std::vector<std::string> group_members(const std::string& getent_output);
// A command that lists, one a line, the accounts whose primary group is one
// of those `getent group` lines show: the group's line does not name them.
// Empty when the lines show no group id.
std::string primary_members_command(const std::string& getent_output);

}  // namespace bf::ca
