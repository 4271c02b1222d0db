#pragma once
// Named loggers ("brackenfold.<module>") with pluggable handlers.
//
// With no handler installed, records of WARNING and above reach standard
// error as the bare message: the behaviour of the command-line programs.
// The daemon installs formatted file and stream handlers.
#include "core/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace bf {

enum LogLevel : int { LOG_NOTSET = 0, LOG_DEBUG = 10, LOG_INFO = 20, LOG_WARNING = 30, LOG_ERROR = 40, LOG_CRITICAL = 50 };

const char* level_name(int level);

struct LogRecord {
    LogRecord() = default;
    LogRecord(std::string name, int level, std::string message, std::chrono::system_clock::time_point time,
              std::string detail = {})
        : name(std::move(name)), level(level), message(std::move(message)), time(time), detail(std::move(detail)) {}
    std::string name;
    int level = LOG_INFO;
    std::string message;
    std::chrono::system_clock::time_point time;
    // Description of the failure logged with the record; empty when none.
    std::string detail;
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void emit(const LogRecord& rec) = 0;
    int level = LOG_NOTSET;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    bool enabled_for(int level) const;
    void log(int level, const std::string& msg) const;
    void debug(const std::string& msg) const { log(LOG_DEBUG, msg); }
    void info(const std::string& msg) const { log(LOG_INFO, msg); }
    void warning(const std::string& msg) const { log(LOG_WARNING, msg); }
    void error(const std::string& msg) const { log(LOG_ERROR, msg); }
    void critical(const std::string& msg) const { log(LOG_CRITICAL, msg); }
    // Logs `msg` followed by the description of the exception in flight.
    void exception(int level, const std::string& msg, std::exception_ptr ep = std::current_exception()) const;

private:
    void emit(int level, const std::string& msg, std::string detail) const;
    std::string name_;
};

// The process-wide logger of that name (created on first use, never freed).
Logger& get_logger(const std::string& name);

namespace logging {
// Records below the root level are dropped before any handler sees them.
void set_root_level(int level);
int root_level();
void add_handler(std::shared_ptr<LogHandler> h);
void remove_handler(const std::shared_ptr<LogHandler>& h);
void clear_handlers();
}  // namespace logging

// Control characters (and bytes that are not UTF-8) written as \n, \t,
// \x00, \u2028 ..., so that text from outside can never start a line of
// its own in a log.
std::string escape_controls(std::string_view text);
// The same for one line shown on a terminal, with a backslash written as
// \\ too: a stored or remote text can never retitle, recolour or overwrite
// the user's terminal, start a line of its own, or pass for an escape.
std::string escape_terminal_controls(std::string_view text);
// For text of many lines that escapes its own contents (indented JSON):
// line feeds and tabs stay, backslashes too, other controls are written out.
std::string escape_terminal_block(std::string_view text);

// "2026-01-02T03:04:05  INFO      brackenfold.ipc  message" in local time,
// the failure's description on the next line. Both parts go through
// escape_controls: one record is one line (two with a failure), whatever
// the values in its message hold.
std::string format_record(const LogRecord& rec);

class StreamHandler : public LogHandler {
public:
    explicit StreamHandler(int fd = 2) : fd_(fd) {}
    void emit(const LogRecord& rec) override;

private:
    int fd_;
};

// Size-rotated log file: when the next record would reach max_bytes, the
// file becomes .1, .1 becomes .2 ... up to backup_count backups. Throws
// std::system_error when the file cannot be opened.
class RotatingFileHandler : public LogHandler {
public:
    RotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);
    void emit(const LogRecord& rec) override;

private:
    // Opens the log; the reason when it cannot (fd_ then stays -1).
    std::error_code open_file();
    void rollover();
    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backup_count_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

}  // namespace bf
