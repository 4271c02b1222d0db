// The daemon's log set-up: the level by name and a log file that cannot be
// opened.
#include "daemon/audit.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

// _setup_logging changes the process-wide log set-up: each case gets a
// private configuration directory and the previous set-up back afterwards.
class LogSetup : public ::testing::Test {
protected:
    void TearDown() override {
        logging::clear_handlers();
        logging::set_root_level(old_level_);
    }
    std::string log_text() const { return read_all(LOG_FILE()); }

    ScopedConfigDir cfg_;
    int old_level_ = logging::root_level();
};

struct LevelCase {
    const char* name;
    const char* level_name;
    int level;
};

class LogLevelNames : public LogSetup, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelNames, RootLevelDecidesWhatReachesTheLog) {
    const LevelCase& c = GetParam();
    _setup_logging(c.level_name);
    EXPECT_EQ(logging::root_level(), c.level);
    get_logger("brackenfold.daemon").debug("debug record");
    _audit("disconnect", {{"client_id", "me"}, {"server", "web"}});
    get_logger("brackenfold.daemon").warning("warning record");
    const std::string text = log_text();
    EXPECT_EQ(text.find("debug record") != std::string::npos, c.level <= LOG_DEBUG) << text;
    // The audit trail is INFO records: written only at INFO or below.
    EXPECT_EQ(text.find("\"event\": \"disconnect\"") != std::string::npos, c.level <= LOG_INFO) << text;
    EXPECT_EQ(text.find("warning record") != std::string::npos, c.level <= LOG_WARNING) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, LogLevelNames,
    ::testing::Values(LevelCase{"debug", "DEBUG", LOG_DEBUG}, LevelCase{"info", "INFO", LOG_INFO},
                      LevelCase{"lower_case_warning", "warning", LOG_WARNING},
                      LevelCase{"mixed_case_error", "Error", LOG_ERROR}, LevelCase{"critical", "CRITICAL", LOG_CRITICAL},
                      LevelCase{"unknown_name_is_info", "verbose", LOG_INFO},
                      LevelCase{"empty_name_is_info", "", LOG_INFO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSetup, UnopenableLogFileFailsTheSetUp) {
    fs::create_directories(LOG_FILE());  // a directory where the file belongs
    EXPECT_THROW(_setup_logging("INFO"), std::system_error);
    // Nothing half installed: records still take the command-line path.
    EXPECT_FALSE(get_logger("brackenfold.daemon").enabled_for(LOG_INFO));
}

}  // namespace
