/*
 * Sets up the daemon's log outputs, writes audit records as JSON lines and limits how many records
 * unauthenticated clients can cause. Two process-wide LogBudget objects, one for failed
 * authentications and one for other unauthenticated lines, each keep their counts under their own
 * mutex. A caller asks its budget for a place, reports what a finished window left over, and
 * writes its own record if a place was free. The flush brings out counts that no later record has
 * reported.
 */
#include "daemon/audit.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace bf {

namespace {

// Standard error of a detached daemon is the start log that start-daemon
// deletes once the start is confirmed: from then on whatever reached it
// would fill the disk where nobody can see it. Once the file is gone,
// standard error goes to the null device (the log file has every record).
class ConsoleHandler : public StreamHandler {
public:
    ConsoleHandler() : StreamHandler(2) {}
    void emit(const LogRecord& rec) override {
        leave_deleted_file();
        StreamHandler::emit(rec);
    }

private:
    static void leave_deleted_file() {
        struct stat st {};
        // A link count of 0 on a regular file means it was deleted while still open. Terminals,
        // pipes and files that still have a name are left alone.
        if (::fstat(2, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) return;
        UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        // dup2 swaps the target behind descriptor 2 itself, so the handler keeps writing to the
        // same number. If the null device can't be opened, the next record tries again.
        if (null_fd.valid()) ::dup2(null_fd.get(), 2);
    }
};

}  // namespace

int parse_level_name(const std::string& name) {
    std::string up = name;
    // The unsigned char parameter matters: toupper is undefined for negative char values other
    // than EOF.
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (up == "DEBUG") return LOG_DEBUG;
    if (up == "INFO") return LOG_INFO;
    if (up == "WARNING") return LOG_WARNING;
    if (up == "ERROR") return LOG_ERROR;
    if (up == "CRITICAL") return LOG_CRITICAL;
    return LOG_INFO;
}

void _setup_logging(const std::string& level_name, std::uint64_t max_bytes, int backup_count) {
    const int level = parse_level_name(level_name);
    make_dirs(CONFIG_DIR());
    auto file = std::make_shared<RotatingFileHandler>(LOG_FILE(), max_bytes, backup_count);
    auto console = std::make_shared<ConsoleHandler>();
    logging::set_root_level(level);
    logging::add_handler(file);
    logging::add_handler(console);
}

void _audit(const std::string& event, const AuditFields& fields) {
    json obj = json::object();
    for (const auto& [k, v] : fields) obj[k] = v;
    // Set after the caller's fields, so a field named "event" or "ts" can't replace the real one.
    obj["event"] = event;
    auto now = std::chrono::system_clock::now();
    obj["ts"] = utc_stamp(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    static const Logger& audit_log = get_logger("brackenfold.audit");
    audit_log.info(json_line(obj));
}

namespace {

double mono_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

LogBudget& auth_failed_budget() {
    static LogBudget b(AUTH_FAILED_PER_MINUTE, 60.0);
    return b;
}

LogBudget& unauthenticated_budget() {
    static LogBudget b(UNAUTHENTICATED_LINES_PER_MINUTE, 60.0);
    return b;
}

void report_auth_failed(const LogBudget::Overdue& o) {
    if (o.count > 0) _audit("auth_failed_suppressed", {{"count", o.count}, {"since", utc_stamp(o.since)}});
}

void report_unauthenticated(const LogBudget::Overdue& o) {
    if (o.count > 0)
        get_logger("brackenfold.daemon")
            .warning(std::to_string(o.count) + " more records about connections without the secret since " +
                     utc_stamp(o.since) + " were left out.");
}

}  // namespace

LogBudget::LogBudget(std::size_t per_window, double window_seconds) : per_window_(per_window), window_(window_seconds) {}

// The caller must hold mu_. A window opens at the first roll after the previous one ran out, not
// on a fixed grid: with 60 seconds and a start at 100, a call at 159 changes nothing and one at
// 160 starts afresh.
LogBudget::Overdue LogBudget::roll_locked(double now) {
    Overdue out;
    if (start_ >= 0 && now - start_ < window_) return out;
    if (refused_ > 0) out = Overdue{refused_, start_wall_};
    start_ = now;
    start_wall_ = wall_seconds();
    used_ = 0;
    refused_ = 0;
    return out;
}

bool LogBudget::take(Overdue& overdue) {
    std::lock_guard<std::mutex> g(mu_);
    overdue = roll_locked(mono_seconds());
    if (used_ < per_window_) {
        ++used_;
        return true;
    }
    // With 60 places, the 61st call in a window lands here and is only counted.
    ++refused_;
    return false;
}

LogBudget::Overdue LogBudget::take_overdue(bool all) {
    std::lock_guard<std::mutex> g(mu_);
    // With nothing refused the window isn't rolled here; the next take does that.
    if (refused_ == 0) return {};
    if (all) {
        Overdue out{refused_, start_wall_};
        // Only the refusals are cleared. Start and used places stay, so a full window keeps
        // refusing and counts anew.
        refused_ = 0;
        return out;
    }
    return roll_locked(mono_seconds());
}

void _audit_auth_failed(const std::string& client_addr, bool has_auth) {
    LogBudget::Overdue overdue;
    const bool write = auth_failed_budget().take(overdue);
    // Comes before the new record, so the log shows the old window's sum first. The budget's mutex
    // is already released, so no logging happens under it.
    report_auth_failed(overdue);
    if (write) _audit("auth_failed", {{"client_addr", client_addr}, {"has_auth", has_auth}});
}

bool _unauthenticated_line_allowed() {
    LogBudget::Overdue overdue;
    const bool write = unauthenticated_budget().take(overdue);
    report_unauthenticated(overdue);
    return write;
}

void _flush_suppressed_records(bool all) {
    report_auth_failed(auth_failed_budget().take_overdue(all));
    report_unauthenticated(unauthenticated_budget().take_overdue(all));
}

}  // namespace bf
