/*
 * Carries log records from named loggers through one process-wide registry to the installed
 * handlers, and writes out control characters so that text from outside cannot forge lines. A
 * logger holds just its name; root level and handler list sit in the registry, behind a mutex that
 * stays held while handlers run. With no handler installed, a record goes straight to standard
 * error instead. Both handlers here format a record with format_record and send it through
 * write_fd, the file handler rotating its file first when the size limit would be reached.
 */
#include "core/log.hpp"

#include "core/fileio.hpp"
#include "core/pyform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace bf {

namespace {

struct Registry {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<Logger>> loggers;
    std::vector<std::shared_ptr<LogHandler>> handlers;
    int root_level = LOG_WARNING;
};

Registry& registry() {
    // Never destroyed: client threads may still log while the process exits.
    static Registry* r = new Registry();
    return *r;
}

// A short write leaves a rest: after 60 of 100 bytes the loop goes on at byte 60 with 40 left. An
// interrupted write is tried again; another error drops the rest.
void write_fd(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // logging never fails the caller
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

const char* level_name(int level) {
    switch (level) {
        case LOG_DEBUG: return "DEBUG";
        case LOG_INFO: return "INFO";
        case LOG_WARNING: return "WARNING";
        case LOG_ERROR: return "ERROR";
        case LOG_CRITICAL: return "CRITICAL";
        default: return "NOTSET";
    }
}

// Answers for the root level alone: a record let through here can still be dropped by a handler's
// own level in emit. With no handler the threshold is WARNING, whatever root_level says.
bool Logger::enabled_for(int level) const {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    if (r.handlers.empty()) return level >= LOG_WARNING;
    return level >= r.root_level;
}

void Logger::log(int level, const std::string& msg) const { emit(level, msg, {}); }

void Logger::emit(int level, const std::string& msg, std::string detail) const {
    auto& r = registry();
    // Stamped before the lock is taken, so under contention records can reach a handler slightly
    // out of time order.
    LogRecord rec{name_, level, msg, std::chrono::system_clock::now(), std::move(detail)};
    // Held through the handlers' emit, which keeps records from mixing and guards handler state
    // such as size_. The mutex is not recursive: a handler that logged from its own emit would
    // deadlock.
    std::lock_guard<std::mutex> g(r.mu);
    if (r.handlers.empty()) {
        // Last resort: bare message, WARNING and above, on a terminal.
        if (level >= LOG_WARNING)
            write_fd(2, escape_terminal_controls(msg) +
                            (rec.detail.empty() ? "" : "\n" + escape_terminal_controls(rec.detail)) + "\n");
        return;
    }
    if (level < r.root_level) return;
    for (auto& h : r.handlers)
        if (level >= h->level) h->emit(rec);
}

void Logger::exception(int level, const std::string& msg, std::exception_ptr ep) const {
    std::string detail;
    if (ep) {
        // Rethrowing is how the exception behind the pointer is reached, and the last catch takes
        // whatever is not a std::exception. A null ep leaves detail empty, so no second line is
        // written.
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            detail = e.what();
        } catch (...) {
            detail = "unknown exception";
        }
    }
    emit(level, msg, std::move(detail));
}

// The reference stays good as the map grows: loggers are held by pointer and not erased here.
Logger& get_logger(const std::string& name) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto& slot = r.loggers[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    return *slot;
}

namespace logging {
void set_root_level(int level) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.root_level = level;
}
int root_level() {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    return r.root_level;
}
void add_handler(std::shared_ptr<LogHandler> h) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.handlers.push_back(std::move(h));
}
// Compares pointers, so a handler added twice is removed entirely. As emit holds the same lock,
// the registry is no longer passing it a record once this returns.
void remove_handler(const std::shared_ptr<LogHandler>& h) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::erase(r.handlers, h);
}
void clear_handlers() {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.handlers.clear();
}
}  // namespace logging

namespace {

enum class Escape {
    LOG,    // every control character
    LINE,   // and a backslash that would read as the start of an escape,
            // doubled: no escape shown can be the text's own
    BLOCK,  // line feeds and tabs kept, for text that escapes itself (JSON)
};

// What follows a backslash of the text in an escape of ours.
bool starts_escape(char32_t cp) {
    return cp == 'n' || cp == 'r' || cp == 't' || cp == 'x' || cp == 'u' || cp == '\\';
}

std::string escaped(std::string_view text, Escape how) {
    const bool keep_lines = how == Escape::BLOCK, backslash = how == Escape::LINE;
    // Printable ASCII is returned as it is, without decoding. Other text, even harmless UTF-8,
    // takes the slower way below, which decides by code point.
    bool plain = true;
    for (std::size_t i = 0; i < text.size() && plain; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        plain = (c >= 0x20 && c < 0x7f) || (keep_lines && (c == '\n' || c == '\t'));
        // A backslash before anything but plain text that opens no escape.
        if (plain && backslash && c == '\\' && i + 1 < text.size()) {
            const unsigned char next = static_cast<unsigned char>(text[i + 1]);
            plain = next >= 0x20 && next < 0x7f && !starts_escape(next);
        }
    }
    if (plain) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    auto hex = [&](const char* prefix, unsigned v, int digits) {
        static const char* d = "0123456789abcdef";
        out += prefix;
        // Highest digit first: 0x1b with 2 digits gives 1 (shift 4), then b (shift 0).
        for (int i = digits - 1; i >= 0; --i) out += d[(v >> (4 * i)) & 0xf];
    };
    const auto cps = decode_utf8(text);
    // Whether `cp` is written as an escape.
    auto escapes = [&](char32_t cp) {
        if (keep_lines && (cp == '\n' || cp == '\t')) return false;
        return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || (cp >= 0xdc80 && cp <= 0xdcff);
    };
    // In LINE mode a backslash is doubled when what follows would make it read as an escape:
    // before the letter n it is, in C:\dir it is not. Before a real ESC character it is doubled
    // too, since that one is written as \x1b.
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (keep_lines && (cp == '\n' || cp == '\t')) out += static_cast<char>(cp);
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (backslash && cp == '\\' && i + 1 < cps.size() && (starts_escape(cps[i + 1]) || escapes(cps[i + 1])))
            out += "\\\\";
        else if (cp < 0x20) hex("\\x", cp, 2);
        // \u keeps an audit record's JSON valid where these stand raw in it.
        else if ((cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) hex("\\u", cp, 4);
        else if (cp >= 0xdc80 && cp <= 0xdcff) hex("\\x", cp - 0xdc00, 2);  // a byte that is not UTF-8
        else append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escaped(text, Escape::LOG); }
std::string escape_terminal_controls(std::string_view text) { return escaped(text, Escape::LINE); }
std::string escape_terminal_block(std::string_view text) { return escaped(text, Escape::BLOCK); }

std::string format_record(const LogRecord& rec) {
    std::time_t t = std::chrono::system_clock::to_time_t(rec.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string lvl = level_name(rec.level);
    // Padded to the width of CRITICAL so that the names line up: INFO gets 4 spaces.
    if (lvl.size() < 8) lvl.append(8 - lvl.size(), ' ');
    std::string line = std::string(ts) + "  " + lvl + "  " + rec.name + "  " + escape_controls(rec.message);
    if (!rec.detail.empty()) line += "\n" + escape_controls(rec.detail);
    return line;
}

void StreamHandler::emit(const LogRecord& rec) { write_fd(fd_, format_record(rec) + "\n"); }

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    // A log that cannot be opened at all is the caller's failure; a later
    // re-open after rotation only loses records.
    if (std::error_code why = open_file(); !fd_.valid())
        throw std::system_error(why, "Cannot open log file " + path_.string());
}

std::error_code RotatingFileHandler::open_file() {
    // Never through a link and never a FIFO (whose open would wait for a
    // reader, and whose writes would block the daemon).
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    size_ = 0;
    if (!fd_.valid()) {
        if (errno == ELOOP) return make_error_code(FileKindError::symlink);
        if (errno == ENXIO) return make_error_code(FileKindError::not_regular);  // a FIFO nobody reads
        return {errno, std::generic_category()};
    }
    struct stat st {};
    // A FIFO that has a reader opens without error, so the type is checked on the open descriptor.
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd_.reset();
        return make_error_code(FileKindError::not_regular);
    }
    ::fcntl(fd_.get(), F_SETFL, O_APPEND);
    // A log left by an earlier run is appended to, and its bytes count towards the limit.
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

void RotatingFileHandler::rollover() {
    fd_.reset();
    if (backup_count_ > 0) {
        // Highest number first, as a rename replaces its target: with backup_count_ 3, .2 becomes
        // .3 (the old .3 is lost), .1 becomes .2, then the live file becomes .1.
        for (int i = backup_count_ - 1; i >= 1; --i) {
            std::string src = path_.string() + "." + std::to_string(i);
            std::string dst = path_.string() + "." + std::to_string(i + 1);
            if (::access(src.c_str(), F_OK) == 0) ::rename(src.c_str(), dst.c_str());
        }
        std::string first = path_.string() + ".1";
        ::rename(path_.c_str(), first.c_str());
    }
    open_file();
}

void RotatingFileHandler::emit(const LogRecord& rec) {
    std::string line = format_record(rec) + "\n";
    // With max_bytes_ 1000 and 900 bytes written, a line of 100 triggers the rollover and one of
    // 99 does not. An empty file is left alone, so a line longer than the limit is still written;
    // a limit of 0 turns rotation off.
    if (max_bytes_ > 0 && size_ + line.size() >= max_bytes_ && size_ > 0) rollover();
    if (!fd_.valid()) return;
    write_fd(fd_.get(), line);
    size_ += line.size();
}

}  // namespace bf
