// The daemon's command line, agent help and the start-up values derived
// from options and configuration.
#include "daemon/cli.hpp"
#include "daemon/daemon_main.hpp"
#include "daemon/handler.hpp"

#include "core/exit.hpp"
#include "core/version.hpp"
#include "ipc/wirecaller.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdlib.h>

namespace bf {
namespace {

// Either opts is set, or the parse threw ProgramExit and status holds its code; -1 means no exit
// took place.
struct Outcome {
    std::optional<DaemonOptions> opts;
    int status = -1;  // exit status when the parse ended the program
    std::string out, err;
};

// Runs the parser with string streams in place of the terminal and turns its exit exception into a
// plain result. The streams are copied after the catch, so text written before an exit is kept as
// well.
Outcome parse(const std::vector<std::string>& args) {
    Outcome o;
    std::ostringstream out, err;
    try {
        o.opts = _parse_args(args, out, err);
    } catch (const ProgramExit& e) {
        o.status = e.status;
    }
    o.out = out.str();
    o.err = err.str();
    return o;
}

// Options not given stay empty rather than taking a value, so later steps such as
// effective_socket_path can tell them from given ones and turn to the configuration.
TEST(DaemonCli, Defaults) {
    auto o = parse({});
    ASSERT_TRUE(o.opts);
    EXPECT_EQ(o.opts->port, 19222);
    EXPECT_EQ(o.opts->log_level, "INFO");
    EXPECT_FALSE(o.opts->help_ai);
    EXPECT_FALSE(o.opts->socket_path);
    EXPECT_FALSE(o.opts->inactivity_timeout);
    EXPECT_FALSE(o.opts->max_sessions);
    EXPECT_FALSE(o.opts->pty_term);
}

// Zero and negative numbers pass the parser, and "-5" after its option is read as a value, not as
// another option. Their meaning is settled later: effective_port takes 0 as "not chosen", and
// inactivity_limit_text shows -5 as "disabled".
TEST(DaemonCli, AcceptedOptions) {
    auto o = parse({"--port", "0", "--socket-path", "/tmp/x.sock", "--log-level", "DEBUG", "--inactivity-timeout",
                    "-5", "--max-sessions", "0", "--term", "xterm-256color"});
    ASSERT_TRUE(o.opts);
    EXPECT_EQ(o.opts->port, 0);
    EXPECT_EQ(o.opts->socket_path, "/tmp/x.sock");
    EXPECT_EQ(o.opts->log_level, "DEBUG");
    EXPECT_EQ(o.opts->inactivity_timeout, -5);
    EXPECT_EQ(o.opts->max_sessions, 0);
    EXPECT_EQ(o.opts->pty_term, "xterm-256color");
    // These two flags only set help_ai and the parse returns normally, unlike --help and
    // --version, which end it with status 0.
    for (const char* flag : {"-?", "--help-ai"}) {
        auto h = parse({flag});
        ASSERT_TRUE(h.opts);
        EXPECT_TRUE(h.opts->help_ai);
    }
}

// Level names must be upper case here, so "debug" is refused. 99999999999 is a number but does not
// fit a 32-bit int, and "-?" after an unknown option does not turn the error into help.
TEST(DaemonCli, UsageErrorsEndWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    } cases[] = {
        {{"--log-level", "debug"}, "--log-level"},
        {{"--inactivity-timeout", "1.5"}, "--inactivity-timeout"},
        {{"--port", "abc"}, "--port"},
        {{"--port"}, "--port"},
        {{"--port", "99999999999"}, "--port"},
        {{"--bogus", "-?"}, "--bogus"},
        {{"extra"}, "extra"},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        EXPECT_EQ(o.status, 2) << c.args[0];
        EXPECT_NE(o.err.find("usage: daemon"), std::string::npos);
        EXPECT_NE(o.err.find(c.mentions), std::string::npos) << o.err;
    }
}

TEST(DaemonCli, VersionAndHelp) {
    auto v = parse({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("Brackenfold ") + VERSION + "\n");
    auto h = parse({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Brackenfold daemon v" + std::string(VERSION) + " \u2014 persistent SSH session manager."),
              std::string::npos);
    EXPECT_NE(h.out.find("TCP port (default: 19222)"), std::string::npos);
}

// The first line is compared whole and the sections by their exact text, line breaks included, so
// rewording a heading means changing this test too.
TEST(DaemonCli, AgentHelpText) {
    const std::string& t = _AI_HELP();
    EXPECT_EQ(t.substr(0, t.find('\n')), "=== Brackenfold daemon v" + std::string(VERSION) + " - AI Help ===");
    for (const char* section : {"\nMULTI-SERVER:\n", "\nCLIENT IDENTIFICATION:\n", "\nPROTOCOL:\n", "\nOPTIONS:\n",
                                "  All messages are newline-terminated JSON (NDJSON).\n",
                                "'dumb' prevents pager activation in all remote tools.\n"})
        EXPECT_NE(t.find(section), std::string::npos) << section;
    EXPECT_EQ(t.back(), '\n');
    // This matches any word containing "auth", so even "authenticated" in the help text would fail
    // here.
    EXPECT_EQ(t.find("auth"), std::string::npos);
}

// The port is taken from the option, then the configuration, then 19222, with 0 meaning "not set"
// at both steps: option 0 with configured 6000 gives 6000, and 0 with 0 gives 19222.
TEST(DaemonStartValues, PortSocketAndLimit) {
    AppConfig c;
    c.daemon.tcp_port = 0;
    EXPECT_EQ(effective_port(5000, c), 5000);
    EXPECT_EQ(effective_port(0, c), 19222);
    c.daemon.tcp_port = 6000;
    EXPECT_EQ(effective_port(0, c), 6000);
    EXPECT_EQ(effective_port(19222, c), 19222);  // the option always wins unless 0

    bf::testing::ScopedConfigDir cfg;
    AppConfig d;
    // An empty option string counts as no option, so it falls through to the configured path and,
    // without one, to the default.
    EXPECT_EQ(effective_socket_path(std::nullopt, d), DEFAULT_SOCKET_PATH().string());
    EXPECT_EQ(effective_socket_path(std::string(""), d), DEFAULT_SOCKET_PATH().string());
    d.daemon.socket_path = "/tmp/conf.sock";
    EXPECT_EQ(effective_socket_path(std::nullopt, d), "/tmp/conf.sock");
    EXPECT_EQ(effective_socket_path(std::string("/tmp/opt.sock"), d), "/tmp/opt.sock");

    EXPECT_EQ(inactivity_limit_text(1800), "1800s");
    EXPECT_EQ(inactivity_limit_text(0), "disabled");
    EXPECT_EQ(inactivity_limit_text(-5), "disabled");
}

// The limits for connections that proved nothing may be shortened through
// the environment, never lengthened: anything else leaves both as they are.
TEST(DaemonStartValues, PreauthLimitsAreOnlyEverShortened) {
    struct Case {
        const char* text;
        double first_line, idle;
        bool warned;
    };
    const double F = FIRST_LINE_TIMEOUT.count(), I = PREAUTH_IDLE_TIMEOUT.count();
    // Both parts must be above zero and at most their limit; "30,5" equals the limits and passes
    // without a warning. One bad part discards the pair: "2,5.5" does not shorten the first limit
    // to 2. Trailing text, NaN and infinity are refused too, while an unset or empty variable is
    // no mistake and gives no warning.
    const Case cases[] = {
        {nullptr, F, I, false}, {"", F, I, false},        {"2,0.5", 2, 0.5, false}, {"30,5", F, I, false},
        {"31,1", F, I, true},   {"2,5.5", F, I, true},    {"0,1", F, I, true},      {"2,-1", F, I, true},
        {"2", F, I, true},      {"2,1s", F, I, true},     {"nan,1", F, I, true},    {"2,inf", F, I, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        // The environment belongs to the whole process, so each case sets or removes the variable
        // itself and does not inherit the text of the case before.
        if (c.text)
            ::setenv("BRACKENFOLD_PREAUTH_LIMITS", c.text, 1);
        else
            ::unsetenv("BRACKENFOLD_PREAUTH_LIMITS");
        // A fresh capture and context for each case keep an earlier warning or shortened limit
        // from deciding this one.
        bf::testing::ScopedLogCapture logs;
        DaemonContext ctx;
        apply_preauth_setting(ctx, get_logger("brackenfold.daemon"));
        EXPECT_EQ(ctx.first_line_timeout, Seconds(c.first_line));
        EXPECT_EQ(ctx.preauth_idle_timeout, Seconds(c.idle));
        EXPECT_EQ(logs->contains("BRACKENFOLD_PREAUTH_LIMITS is not"), c.warned);
    }
    ::unsetenv("BRACKENFOLD_PREAUTH_LIMITS");
}

// Ownership is judged by content: a file goes only if it still holds what this process wrote, so a
// daemon on its way out leaves its successor's files alone.
TEST(DaemonExitFiles, RemovedOnlyWhileStillOurs) {
    bf::testing::ScopedConfigDir cfg;
    std::filesystem::create_directories(cfg.dir());
    const auto f = cfg.dir() / "ipc_secret";
    bf::testing::write_all(f, "ours");
    remove_if_holds(f, "ours");
    EXPECT_FALSE(std::filesystem::exists(f));
    bf::testing::write_all(f, "theirs");  // another daemon wrote it since
    remove_if_holds(f, "ours");
    EXPECT_EQ(bf::testing::read_all(f), "theirs");
    // A file that is already gone must not make the call throw.
    remove_if_holds(cfg.dir() / "missing", "x");

    // The test process does not have the id 1, so this PID file counts as another's and stays;
    // with its own id written, the same call removes it.
    bf::testing::write_all(PID_FILE(), "1");
    clear_own_pid();
    EXPECT_TRUE(std::filesystem::exists(PID_FILE()));
    bf::testing::write_all(PID_FILE(), std::to_string(::getpid()));
    clear_own_pid();
    EXPECT_FALSE(std::filesystem::exists(PID_FILE()));

    // Actions run last added first, and one that throws does not stop the rest: 3 is recorded, the
    // second throws, then 1 is recorded. The second run adds nothing, so the result stays {3, 1}.
    std::vector<int> order;
    ExitActions actions;
    actions.add([&] { order.push_back(1); });
    actions.add([&] { throw std::runtime_error("x"); });
    actions.add([&] { order.push_back(3); });
    actions.run();
    actions.run();  // once only
    EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace bf
