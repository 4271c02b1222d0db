#include "ca/sshd_scan.hpp"

#include "ca/deploy_remote.hpp"
#include "core/textutil.hpp"

#include <algorithm>
#include <map>

namespace bf::ca {

namespace {

const char* const TRUST_CA = "trustedusercakeys";
const char* const TRUST_PRINCIPALS = "authorizedprincipalsfile";

std::vector<std::string> split_on(const std::string& s, const std::string& seps) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = s.find_first_not_of(seps, pos);
        if (start == std::string::npos) break;
        std::size_t end = s.find_first_of(seps, start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        pos = end;
    }
    return out;
}

// The keyword of a configuration line, lower case ("Keyword value" or
// "Keyword=value").
std::string keyword_of(const std::string& text) {
    const std::size_t end = text.find_first_of(" \t=");
    return lower(text.substr(0, end));
}

}  // namespace

std::string config_scan_program() {
    // Each file's lines of interest come from awk, which also splits an
    // Include's arguments; the shell expands their patterns (no word
    // splitting but at line breaks) and goes into each file found, in
    // the order sshd reads them.
    return "scan() {\n"
           "  if [ \"$2\" -gt 16 ]; then printf 'D %s\\n' \"$1\"; return; fi\n"
           "  if [ ! -r \"$1\" ]; then printf 'U %s\\n' \"$1\"; return; fi\n"
           "  printf 'F %s\\n' \"$1\"\n"
           "  awk '{ k = $1; sub(/=.*/, \"\", k); k = tolower(k) }\n"
           "    k == \"include\" || k == \"match\" || k == \"trustedusercakeys\" || k == \"authorizedprincipalsfile\" "
           "{ print \"L\" NR \":\" $0 }\n"
           "    k == \"include\" { s = $0; sub(/^[ \\t]*[^ \\t=]+[ \\t]*=?[ \\t]*/, \"\", s); n = split(s, a, /[ \\t]+/);\n"
           "      for (i = 1; i <= n; i++) { p = a[i]; gsub(/\"/, \"\", p); if (p != \"\") print \"I\" p } }' \"$1\" |\n"
           "  while IFS= read -r l; do\n"
           "    case $l in\n"
           "      I*) p=${l#I}\n"
           "          case $p in /*) ;; *) p=/etc/ssh/$p ;; esac\n"
           "          for g in $p; do [ -f \"$g\" ] && scan \"$g\" $(($2 + 1)); done ;;\n"
           "      *) printf '%s\\n' \"$l\" ;;\n"
           "    esac\n"
           "  done\n"
           "  echo E\n"
           "}\n"
           "IFS='\n'\n"
           "scan \"$1\" 0\n"
           "echo __rc=0\n";
}

ConfigScan parse_config_scan(const std::string& output) {
    struct Frame {
        std::string file, match, match_where;
    };
    ConfigScan scan;
    std::vector<Frame> frames;
    for (const std::string& line : lines_of(output)) {
        if (line.rfind("F ", 0) == 0) {
            Frame f{line.substr(2), "", ""};
            // A file included inside a Match block begins under it.
            if (!frames.empty()) {
                f.match = frames.back().match;
                f.match_where = frames.back().match_where;
            }
            frames.push_back(std::move(f));
        } else if (line == "E") {
            if (!frames.empty()) frames.pop_back();
        } else if (line.rfind("U ", 0) == 0) {
            scan.problems.push_back("cannot read " + line.substr(2));
        } else if (line.rfind("D ", 0) == 0) {
            scan.problems.push_back("Include nested too deeply at " + line.substr(2));
        } else if (line.size() > 1 && line[0] == 'L' && !frames.empty()) {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const auto n = parse_decimal(line.substr(1, colon - 1));
            if (!n) continue;
            Frame& f = frames.back();
            ConfigLine c;
            c.file = f.file;
            c.number = static_cast<long>(*n);
            c.text = strip_ascii_ws(line.substr(colon + 1));
            c.keyword = keyword_of(c.text);
            if (c.keyword != "match" && c.keyword != TRUST_CA && c.keyword != TRUST_PRINCIPALS) continue;
            c.value = directive_value(c.text, c.keyword.size());
            if (c.keyword == "match") {
                f.match = c.text;
                f.match_where = where(c);
            }
            c.match = f.match;
            c.match_where = f.match_where;
            scan.lines.push_back(std::move(c));
        }
    }
    return scan;
}

std::string where(const ConfigLine& l) { return l.file + " line " + std::to_string(l.number); }

std::optional<std::string> trust_conflict(const ConfigScan& scan, const std::string& ca_pub,
                                          const std::string& principals_pattern) {
    struct Block {
        const ConfigLine* ca = nullptr;
        const ConfigLine* principals = nullptr;
    };
    std::vector<std::string> order;
    std::map<std::string, Block> blocks;
    for (const ConfigLine& l : scan.lines) {
        if (l.keyword == "match") continue;
        const bool ca = l.keyword == TRUST_CA;
        if (l.match.empty()) {
            if (l.value != (ca ? ca_pub : principals_pattern))
                return where(l) + " already has \"" + l.text + "\"; certificate logins configured there would change";
            continue;
        }
        if (!blocks.count(l.match_where)) order.push_back(l.match_where);
        Block& b = blocks[l.match_where];
        // Within a block, as everywhere, the first value is the one sshd takes.
        if (ca && !b.ca) b.ca = &l;
        if (!ca && !b.principals) b.principals = &l;
    }
    for (const std::string& at : order) {
        const Block& b = blocks[at];
        if (!b.ca && b.principals->value != principals_pattern)
            return where(*b.principals) + " has \"" + b.principals->text + "\" under \"" + b.principals->match + "\" (" +
                   at + ") and no TrustedUserCAKeys: certificates of this CA would log in through it";
        if (b.ca && !b.principals && lower(b.ca->value) != "none")
            return where(*b.ca) + " has \"" + b.ca->text + "\" under \"" + b.ca->match + "\" (" + at +
                   ") and no AuthorizedPrincipalsFile: ours would decide which of that CA's certificates log in";
    }
    return std::nullopt;
}

MatchSubjects match_subjects(const ConfigScan& scan) {
    MatchSubjects s;
    auto add = [](std::vector<std::string>& to, const std::string& names) {
        for (const std::string& n : split_on(names, ","))
            if (n.find_first_of("*?!") == std::string::npos &&
                std::find(to.begin(), to.end(), n) == to.end())
                to.push_back(n);
    };
    for (const ConfigLine& l : scan.lines) {
        if (l.keyword != "match") continue;
        const std::vector<std::string> words = split_on(l.value, " \t");
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            const std::string criterion = lower(words[i]);
            if (criterion == "user") add(s.users, words[i + 1]);
            if (criterion == "group") add(s.groups, words[i + 1]);
        }
    }
    return s;
}

std::vector<std::string> group_members(const std::string& getent_output) {
    std::vector<std::string> members;
    for (const std::string& line : lines_of(getent_output)) {
        // name:password:gid:members (the member list may be empty).
        if (std::count(line.begin(), line.end(), ':') != 3) continue;
        for (const std::string& m : split_on(line.substr(line.rfind(':') + 1), ","))
            if (std::find(members.begin(), members.end(), m) == members.end()) members.push_back(m);
    }
    return members;
}

std::string primary_members_command(const std::string& getent_output) {
    std::string condition;
    for (const std::string& line : lines_of(getent_output)) {
        if (std::count(line.begin(), line.end(), ':') != 3) continue;
        const std::size_t a = line.find(':', line.find(':') + 1) + 1;
        const std::string gid = line.substr(a, line.find(':', a) - a);
        // Only digits reach the awk program.
        if (gid.empty() || gid.find_first_not_of("0123456789") != std::string::npos) continue;
        condition += (condition.empty() ? "" : " || ") + std::string("$4 == \"") + gid + "\"";
    }
    if (condition.empty()) return "";
    return "getent passwd | awk -F: '" + condition + " { print $1 }'";
}

}  // namespace bf::ca
