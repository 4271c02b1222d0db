/*
 * Checks the logging layer from logger to output: which records are enabled, how a record is laid
 * out as text, how control characters are escaped, and how a log file rolls over. Handlers are
 * shared by the whole process, so tests that read the bare stderr output clear them first, while
 * tests that look at records install a capture handler before logging. The layout and rotation
 * tests skip the loggers and pass hand-built records straight to format_record or a handler. Their
 * times come from local_time, so the expected text does not depend on the machine's time zone.
 */
#include "core/log.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace bf {
namespace {

TEST(Log, WithoutHandlerWarningsReachStderrBare) {
    // A handler left installed would silence the stderr fallback this test reads.
    logging::clear_handlers();
    struct Case {
        int level;
        const char* msg;
        const char* stderr_text;
    };
    const Case cases[] = {
        {LOG_DEBUG, "debug text", ""},
        {LOG_INFO, "info text", ""},
        {LOG_WARNING, "warn text", "warn text\n"},
        {LOG_ERROR, "error text", "error text\n"},
        {LOG_CRITICAL, "critical text", "critical text\n"},
    };
    Logger& log = get_logger("brackenfold.test");
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        log.log(c.level, c.msg);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << level_name(c.level);
        // With no handler installed, enabled_for draws the same line as the output: LOG_INFO is
        // off, LOG_WARNING is on.
        EXPECT_EQ(log.enabled_for(c.level), c.level >= LOG_WARNING);
    }
}

TEST(Log, ExceptionAppendsTheDescription) {
    logging::clear_handlers();
    ::testing::internal::CaptureStderr();
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        // exception() is not handed the exception, so it must be called inside the catch block,
        // while that exception is still the current one.
        get_logger("brackenfold.test").exception(LOG_ERROR, "Save failed");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Save failed\ndisk full\n");
}

TEST(Log, HandlersSeeRecordsAtOrAboveTheirLevels) {
    testing::ScopedLogCapture cap;
    ::testing::internal::CaptureStderr();
    get_logger("brackenfold.mod").debug("d");
    get_logger("brackenfold.mod").warning("w");
    // With a handler installed nothing goes to the bare stderr fallback.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto recs = cap->snapshot();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, "brackenfold.mod");
    EXPECT_EQ(recs[0].level, LOG_DEBUG);
    EXPECT_EQ(recs[1].message, "w");
    // Compares addresses: asking twice for one name must give the same Logger object, not an equal
    // copy.
    EXPECT_EQ(&get_logger("brackenfold.mod"), &get_logger("brackenfold.mod"));
}

// Turns a local wall-clock time into a time_point. struct tm counts years from 1900 and months
// from 0, so January 2026 becomes 126 and 0.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime work out whether daylight saving applies; 0 would claim
    // standard time and could shift the result by an hour in some zones.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Log, FormatRecordLayout) {
    // The 678 ms must vanish from the text by being cut off, not rounded: the seconds stay 05.
    const auto t = local_time(2026, 1, 2, 3, 4, 5) + std::chrono::milliseconds(678);
    struct Case {
        int level;
        const char* want;
    };
    // The level is padded to eight characters, the length of CRITICAL, and two spaces follow, so
    // the logger names line up.
    const Case cases[] = {
        {LOG_DEBUG, "2026-01-02T03:04:05  DEBUG     brackenfold.x  msg"},
        {LOG_INFO, "2026-01-02T03:04:05  INFO      brackenfold.x  msg"},
        {LOG_WARNING, "2026-01-02T03:04:05  WARNING   brackenfold.x  msg"},
        {LOG_ERROR, "2026-01-02T03:04:05  ERROR     brackenfold.x  msg"},
        {LOG_CRITICAL, "2026-01-02T03:04:05  CRITICAL  brackenfold.x  msg"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_record(LogRecord{"brackenfold.x", c.level, "msg", t}), c.want);
}

TEST(Log, ValuesFromOutsideCannotStartALineOfTheirOwn) {
    struct Case {
        const char* name;
        std::string message;
        std::string want;
    };
    const std::string forged = "2026-01-02T03:04:05  INFO      brackenfold.audit  {\"event\": \"exec\"}";
    const Case cases[] = {
        {"plain text stays", "Server profile 'web' saved", "Server profile 'web' saved"},
        {"non-ASCII stays", "Server profile 'm\u00fcller' \u2192 ok", "Server profile 'm\u00fcller' \u2192 ok"},
        {"line feed", "client [a\n" + forged + "]", "client [a\\n" + forged + "]"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"NUL and other C0", std::string("a\0b\x1b[2Jc", 8), "a\\x00b\\x1b[2Jc"},
        {"DEL and C1", "a\x7f b\u0085c\u009b", "a\\u007f b\\u0085c\\u009b"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"bytes that are not UTF-8", "a\xff\xc3" "b", "a\\xff\\xc3b"},
    };
    const auto t = local_time(2026, 1, 2, 3, 4, 5);
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.message), c.want) << c.name;
        // The raw message goes in here, so format_record has to do the escaping itself.
        const std::string line = format_record(LogRecord{"brackenfold.daemon", LOG_WARNING, c.message, t});
        EXPECT_EQ(line, "2026-01-02T03:04:05  WARNING   brackenfold.daemon  " + c.want) << c.name;
    }
    // A failure's description follows on one line of its own, escaped too.
    EXPECT_EQ(format_record(LogRecord{"brackenfold.x", LOG_ERROR, "Save failed", t, "disk\nfull"}),
              "2026-01-02T03:04:05  ERROR     brackenfold.x  Save failed\ndisk\\nfull");
}

// One line on a terminal stays one line, and an escape shown is never the
// text's own spelling of one (a backslash that would read as one is doubled,
// any other shows as it is); a block of JSON keeps its lines and escapes.
TEST(Log, TerminalTextIsEscapedAsOneLineOrAsABlock) {
    // For a line, a backslash is doubled before n, r, t, u, x or another backslash. In a\\b the
    // first is followed by a backslash and doubled, the second by b and kept, which gives three. A
    // block keeps line feeds and tabs, still escapes a carriage return, and doubles no backslash.
    const struct {
        std::string text, line, block;
    } cases[] = {
        {"plain text", "plain text", "plain text"},
        {"a\nb", "a\\nb", "a\nb"},
        {"a\r\tb", "a\\r\\tb", "a\\r\tb"},
        {"lat\\xe9", "lat\\\\xe9", "lat\\xe9"},
        {"CORP\\alice", "CORP\\alice", "CORP\\alice"},
        {"a\\\\b", "a\\\\\\b", "a\\\\b"},
        {"end\\", "end\\", "end\\"},
        {"\\n \\t \\u \\r", "\\\\n \\\\t \\\\u \\\\r", "\\n \\t \\u \\r"},
        {"\\\n", "\\\\\\n", "\\\n"},
        {"\\\xc3\xa9", "\\\xc3\xa9", "\\\xc3\xa9"},
        {"lat\xe9", "lat\\xe9", "lat\\xe9"},
        {"esc\x1b[2J", "esc\\x1b[2J", "esc\\x1b[2J"},
        {"c1\xc2\x9b", "c1\\u009b", "c1\\u009b"},
        {"\xc3\xa9\xe2\x80\xa8", "\xc3\xa9\\u2028", "\xc3\xa9\\u2028"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_terminal_controls(c.text), c.line) << c.text;
        EXPECT_EQ(escape_terminal_block(c.text), c.block) << c.text;
    }
}

TEST(Log, ExceptionDescriptionReachesHandlersApart) {
    testing::ScopedLogCapture cap;
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        get_logger("brackenfold.test").exception(LOG_ERROR, "Save failed");
    }
    auto recs = cap->snapshot();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "Save failed");
    // The description stays out of the message and travels in its own field; joining the two is
    // left to the output.
    EXPECT_EQ(recs[0].detail, "disk full");
}

TEST(Log, RotatingFileHandlerKeepsAtMostNBackups) {
    testing::TempDir tmp;
    const auto path = tmp / "daemon.log";
    const std::uint64_t max_bytes = 200;
    const int backups = 3;
    RotatingFileHandler h(path, max_bytes, backups);
    const auto t = local_time(2026, 1, 2, 3, 4, 5);
    // Each line is 56 bytes: three fit below 200, the fourth rolls over.
    for (int i = 0; i < 40; ++i) {
        char msg[16];
        std::snprintf(msg, sizeof msg, "record %02d", i);
        h.emit(LogRecord{"brackenfold.t", LOG_INFO, msg, t});
    }
    for (int i = 1; i <= backups; ++i) {
        auto p = tmp / ("daemon.log." + std::to_string(i));
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_LT(fs::file_size(p), max_bytes) << p;
    }
    EXPECT_FALSE(fs::exists(tmp / "daemon.log.4"));
    EXPECT_LT(fs::file_size(path), max_bytes);
    // Newest records in the live file, the ones before them in .1, .2 ...
    EXPECT_NE(testing::read_all(path).find("record 39"), std::string::npos);
    EXPECT_NE(testing::read_all(tmp / "daemon.log.1").find("record 36"), std::string::npos);
    EXPECT_NE(testing::read_all(tmp / "daemon.log.3").find("record 30"), std::string::npos);
    EXPECT_EQ(testing::read_all(tmp / "daemon.log.1"),
              "2026-01-02T03:04:05  INFO      brackenfold.t  record 36\n"
              "2026-01-02T03:04:05  INFO      brackenfold.t  record 37\n"
              "2026-01-02T03:04:05  INFO      brackenfold.t  record 38\n");
}

TEST(Log, RotatingFileHandlerAppendsToAnExistingFile) {
    testing::TempDir tmp;
    const auto path = tmp / "daemon.log";
    testing::write_all(path, "earlier\n");
    {
        RotatingFileHandler h(path, 1 << 20, 2);
        h.emit(LogRecord{"brackenfold.t", LOG_ERROR, "later", std::chrono::system_clock::now()});
    }
    auto text = testing::read_all(path);
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    EXPECT_NE(text.find("ERROR     brackenfold.t  later\n"), std::string::npos);
}

}  // namespace
}  // namespace bf
