/*
 * Builds shell commands that hash files in batches, and reads the digests back out of their
 * output. Each command enters the root, sets the file names as positional parameters and runs
 * whichever checksum tool is found. Results are matched by name, not by position, so a file the
 * tool skipped does not shift the others. For that, both halves must pass paths through the same
 * checksum_operand.
 */
#include "sync/remote_digests.hpp"

#include "core/shellword.hpp"
#include "transfer/hostflavor.hpp"

#include <cctype>
#include <unordered_map>

namespace bf {

namespace {

// The names go in as the positional parameters, so each appears once in
// the command; "--" keeps a name starting with "-" from being an option.
// Errors (a file gone or unreadable) leave its line out.
std::string command_head(const std::string& root) {
    // Without the exit, a failed cd would leave the relative names to be hashed in whatever
    // directory the shell started in.
    return "cd -- " + shell_quote(root) + " || exit " + std::to_string(DIGEST_NO_ROOT) + "; set --";
}
const std::string COMMAND_TAIL = "; if command -v sha256sum >/dev/null 2>&1; then sha256sum -- \"$@\";"
                                 " elif command -v shasum >/dev/null 2>&1; then shasum -a 256 -- \"$@\";"
                                 " else exit " + std::to_string(DIGEST_NO_TOOL) + "; fi 2>/dev/null";

// A name as both tools print it after a leading backslash.
std::string unescape(std::string_view s) {
    // Each backslash is consumed with the character after it, so an escaped backslash followed by
    // n gives a backslash and an n, not a newline. A lone one at the end is kept.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

bool hex64(std::string_view s) {
    if (s.size() < 64) return false;
    for (std::size_t i = 0; i < 64; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

std::vector<DigestBatch> digest_batches(const std::string& root, const std::vector<RelPath>& rel_paths,
                                        std::size_t max_command_bytes) {
    std::vector<DigestBatch> out;
    const std::string head = command_head(root);
    DigestBatch cur;
    PathText text;
    for (std::size_t i = 0; i < rel_paths.size(); ++i) {
        const std::string operand = checksum_operand(text.of(rel_paths[i]));
        const std::string word = " " + shell_quote(operand);
        // Until a batch is closed, its command holds only the words, so head and tail are added
        // here. With 300 bytes for those, a limit of 1000 and words of 400, the second word would
        // make 1100 and starts a new batch.
        if (cur.count > 0 && head.size() + cur.command.size() + word.size() + COMMAND_TAIL.size() > max_command_bytes) {
            cur.command = head + cur.command + COMMAND_TAIL;
            out.push_back(std::move(cur));
            cur = DigestBatch{};
        }
        if (cur.count == 0) cur.first = i;
        cur.command += word;
        // A backslash, the digest, two characters, the name escaped, the end of line.
        cur.output_most += 1 + 64 + 2 + 2 * operand.size() + 1;
        ++cur.count;
    }
    if (cur.count > 0) {
        cur.command = head + cur.command + COMMAND_TAIL;
        out.push_back(std::move(cur));
    }
    return out;
}

std::vector<std::optional<std::string>> parse_digest_lines(const std::string& output,
                                                           const std::vector<std::string>& rel_paths) {
    std::unordered_map<std::string, std::string> by_name;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t nl = output.find('\n', pos);
        std::string_view line(output.data() + pos, (nl == std::string::npos ? output.size() : nl) - pos);
        pos = nl == std::string::npos ? output.size() : nl + 1;
        const bool escaped = !line.empty() && line[0] == '\\';
        // The mark stands before the digest, so it must go before the fixed offsets below apply.
        if (escaped) line.remove_prefix(1);
        // "<64 hex> <' ' or '*'><name>"
        if (!hex64(line) || line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) continue;
        std::string digest(line.substr(0, 64));
        for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view name = line.substr(66);
        // Unmarked names are taken literally, since a backslash in them is no escape. A repeated
        // name keeps its last digest.
        by_name[escaped ? unescape(name) : std::string(name)] = std::move(digest);
    }
    std::vector<std::optional<std::string>> out(rel_paths.size());
    for (std::size_t i = 0; i < rel_paths.size(); ++i) {
        auto it = by_name.find(checksum_operand(rel_paths[i]));
        // Copied, not moved, so a path listed twice gets its digest both times.
        if (it != by_name.end()) out[i] = it->second;
    }
    return out;
}

}  // namespace bf
