/*
 * Decides whether content is binary, by name first and by content only when the name settles
 * nothing. Both is_binary overloads give decide a name and a deferred reader; decide tries the
 * binary table, then the text table, and calls the reader only for an extension in neither. A NUL
 * among the bytes read means binary, and so does a reader that returns no value.
 */
#include "transfer/binary_detect.hpp"

#include "core/log.hpp"
#include "core/oserror.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace bf {

// The size is repeated in the header's declaration, so both change with the number of entries. A
// size too large would leave empty entries at the end, which would match a name without an
// extension and make it binary.
const std::array<std::string_view, 45> BINARY_EXTENSIONS = {
    ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".pdf", ".zip", ".tar", ".gz", ".bz2", ".xz",
    ".7z", ".rar", ".exe", ".dll", ".so", ".dylib", ".o", ".a", ".pyc", ".pyo", ".whl", ".egg",
    ".bin", ".dat", ".db", ".sqlite", ".sqlite3", ".mp3", ".mp4", ".avi", ".mkv", ".wav", ".flac",
    ".ttf", ".otf", ".woff", ".woff2", ".class", ".jar", ".war", ".wasm", ".pak", ".asar",
};

// A match here ends the decision without looking at the content, so a .txt file holding NUL bytes
// still counts as text.
const std::array<std::string_view, 63> TEXT_EXTENSIONS = {
    ".py", ".js", ".ts", ".tsx", ".jsx", ".json", ".yaml", ".yml", ".md", ".txt", ".html",
    ".htm", ".css", ".xml", ".svg", ".sh", ".bash", ".bat", ".cmd", ".ps1", ".cfg", ".ini",
    ".conf", ".env", ".toml", ".sql", ".csv", ".log", ".rst", ".tex", ".r", ".rb", ".go",
    ".java", ".c", ".cpp", ".h", ".hpp", ".cs", ".rs", ".swift", ".kt", ".scala", ".pl",
    ".lua", ".vim", ".el", ".diff", ".patch", ".makefile", ".dockerfile", ".gitignore",
    ".gitattributes", ".editorconfig", ".prettierrc", ".eslintrc", ".map", ".graphql", ".proto",
    ".tf", ".hcl", ".j2", ".jinja2",
};

namespace {

const Logger& log() { return get_logger("brackenfold.linefold"); }

// Keys are compared with a lower-cased name, so they must be lower case themselves. An extension
// given here decides only if one of the two tables lists it: .jenkinsfile and .vagrantfile are in
// neither, so for those the content is read.
constexpr std::pair<std::string_view, std::string_view> special_names[] = {
    {"makefile", ".makefile"},
    {"dockerfile", ".dockerfile"},
    {"jenkinsfile", ".jenkinsfile"},
    {"vagrantfile", ".vagrantfile"},
    {".gitignore", ".gitignore"},
    {".gitattributes", ".gitattributes"},
    {".editorconfig", ".editorconfig"},
    {".prettierrc", ".prettierrc"},
    {".eslintrc", ".eslintrc"},
};

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view ext) {
    return std::find(set.begin(), set.end(), ext) != set.end();
}


}  // namespace

// Only the last dot counts: "a/B.TAR.GZ" gives ".gz". A name with no dot after its first character
// is looked up whole, so "src/Makefile" gives ".makefile", while ".bashrc" is not in the table and
// gives an empty string.
std::string _get_extension(std::string_view filename) {
    auto slash = filename.rfind('/');
    std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot != std::string_view::npos && dot > 0) return ascii_lower(base.substr(dot));
    std::string lowered = ascii_lower(base);
    for (const auto& [name, ext] : special_names)
        if (lowered == name) return std::string(ext);
    return {};
}

std::optional<std::string> _read_magic_bytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log().warning("Cannot read file for binary detection: " + path + ": " + errno_text(errno));
        return std::nullopt;
    }
    std::string buf(MAGIC_SCAN_SIZE, '\0');
    std::size_t have = 0;
    int err = 0;
    // One read may return less than asked, so it goes on until the window is full or the file
    // ends.
    while (have < MAGIC_SCAN_SIZE) {
        ssize_t n = ::read(fd, buf.data() + have, MAGIC_SCAN_SIZE - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, because the close below may overwrite errno.
            err = errno;
            break;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // A close error is kept only when the read had none, so the first cause is the one logged.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) {
        log().warning("Cannot read file for binary detection: " + path + ": " + errno_text(err));
        return std::nullopt;
    }
    // Cuts off the unused zero bytes. Without this, any file shorter than the window would seem to
    // contain NULs and count as binary.
    buf.resize(have);
    return buf;
}

std::optional<std::string> _read_magic_bytes(ByteStream& stream) {
    try {
        // Asked before anything is read, so a stream that cannot tell its position fails here with
        // no byte consumed.
        std::int64_t pos = stream.tell();
        // A stream may hand out less than asked; keep reading up to the
        // window so the verdict does not depend on how it chunks its data.
        std::string buf;
        while (buf.size() < MAGIC_SCAN_SIZE) {
            std::string part = stream.read(MAGIC_SCAN_SIZE - buf.size());
            if (part.empty()) break;
            buf += part;
        }
        // Puts the stream back so that the caller can still read the content from where it stood.
        stream.seek(pos);
        return buf;
    } catch (const std::system_error& e) {
        log().warning(std::string("Cannot read stream for binary detection: ") + e.what());
    } catch (const UnsupportedOperation& e) {
        log().warning(std::string("Cannot read stream for binary detection: ") + e.what());
    }
    return std::nullopt;
}

namespace {

// Steps 2..7 of the decision once the file name is settled; `header` is
// only called for extensions that neither set decides.
template <typename ReadHeader>
bool decide(const std::string& name, ReadHeader&& header) {
    // A stream without a name gets an empty extension, which is in neither table, so its content
    // decides.
    std::string ext = name.empty() ? std::string() : _get_extension(name);
    if (member(BINARY_EXTENSIONS, ext)) return true;
    if (member(TEXT_EXTENSIONS, ext)) return false;
    std::optional<std::string> head = header();
    if (!head) return true;
    // Empty content has no NUL and falls through to text, with the warning below.
    if (head->find('\0') != std::string::npos) return true;
    if (!name.empty())
        log().warning("File " + name + " has unknown extension, treating as text for EOL conversion");
    else
        log().warning("File with unknown extension, treating as text for EOL conversion");
    return false;
}

}  // namespace

bool is_binary(const std::string& path, const std::string& filename) {
    const std::string& name = filename.empty() ? path : filename;
    return decide(name, [&] { return _read_magic_bytes(path); });
}

bool is_binary(ByteStream& stream, const std::string& filename) {
    return decide(filename, [&] { return _read_magic_bytes(stream); });
}

}  // namespace bf
