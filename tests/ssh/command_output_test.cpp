// The output watch of a running command, slice by slice with the clock in
// the test's hands: what goes out, what the input gets, and when.
#include "ssh/command_output.hpp"

#include "core/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace bf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string PROMPT = "[sudo] password for ann: ";

struct Watch {
    explicit Watch(std::optional<std::string> password, bool realtime = true, std::vector<std::string> own = {},
                   bool pty = true) {
        CommandOutput::Setup setup;
        setup.pty = pty;
        setup.realtime = realtime;
        setup.sudo_password = std::move(password);
        setup.own_patterns = [own] { return own; };
        setup.answered_by = [this](const std::string& p) { answered_by.push_back(p); };
        out = std::make_unique<CommandOutput>(std::move(setup), [this](const json& m) { msgs.push_back(m); }, t0);
    }
    CommandOutput::Input at(milliseconds when, const std::string& stdout_text, const std::string& stderr_text = "",
                            bool done = false) {
        return out->slice(stdout_text, stderr_text, done, t0 + when);
    }
    std::string output(const char* stream = "stdout") const {
        std::string all;
        for (const auto& m : msgs)
            if (m["type"] == "output" && m["stream"] == stream) all += m["data"].get<std::string>();
        return all;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> all;
        for (const auto& m : msgs)
            if (m["type"] == "warning") all.push_back(m["message"].get<std::string>());
        return all;
    }

    CommandOutput::Clock::time_point t0 = CommandOutput::Clock::now();
    std::vector<json> msgs;
    std::vector<std::string> answered_by;
    std::unique_ptr<CommandOutput> out;
};

bool none(const CommandOutput::Input& in) { return !in.password && !in.end; }

TEST(CommandOutput, ASudoPromptGetsThePasswordOnceAndItsEchoIsDropped) {
    Watch w("pw");
    EXPECT_FALSE(w.out->input_ended());
    EXPECT_TRUE(none(w.at(milliseconds(0), "before\n")));
    const auto in = w.at(milliseconds(10), PROMPT);
    EXPECT_TRUE(in.password);
    EXPECT_FALSE(in.end) << "the input ends once the command is silent, not with the password";
    EXPECT_EQ(w.out->password(), "pw");
    ASSERT_EQ(w.answered_by.size(), 1u);
    EXPECT_THAT(w.answered_by[0], HasSubstr("sudo"));
    // The terminal echoes the line end only (echo off), then the command's
    // output; the input ends once it falls silent.
    EXPECT_TRUE(none(w.at(milliseconds(20), "\r\n")));
    EXPECT_TRUE(none(w.at(milliseconds(120), "ann\r\n")));
    EXPECT_TRUE(none(w.at(milliseconds(130), "more\r\n")));
    const auto silent = w.at(milliseconds(3130), "");
    EXPECT_TRUE(silent.end);
    EXPECT_FALSE(silent.password);
    w.out->finish(0);
    EXPECT_EQ(w.output(), "before\nann\nmore\n");
    EXPECT_TRUE(w.warnings().empty());
    EXPECT_EQ(w.msgs.back()["type"], "done");

    // A second prompt: the password was refused, only the end of input goes,
    // also when sudo's refusal was read on its own before it.
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "refusal, then the prompt" : "together");
        Watch twice("pw");
        ASSERT_TRUE(twice.at(milliseconds(0), PROMPT).password);
        EXPECT_TRUE(none(twice.at(milliseconds(10), "\r\n")));
        if (apart) {
            EXPECT_TRUE(none(twice.at(milliseconds(2000), "Sorry, try again.\r\n")));
            EXPECT_TRUE(twice.warnings().empty()) << "not yet known";
        }
        const auto again = twice.at(milliseconds(2010), (apart ? "" : "Sorry, try again.\r\n") + PROMPT);
        EXPECT_FALSE(again.password);
        EXPECT_TRUE(again.end);
        EXPECT_THAT(twice.warnings(), ::testing::ElementsAre("The sudo password was not accepted."));
        EXPECT_THAT(twice.output(), Not(HasSubstr("[sudo]")));
    }

    // The second prompt already answered by the end of input when it is
    // read, sudo's verdict in the same slice: refused all the same.
    Watch over("pw");
    ASSERT_TRUE(over.at(milliseconds(0), PROMPT).password);
    const auto late = over.at(milliseconds(10), "\r\nSorry, try again.\r\n" + PROMPT +
                                                   "\r\nsudo: 1 incorrect password attempt\r\n");
    EXPECT_TRUE(late.end);
    EXPECT_THAT(over.warnings(), ::testing::ElementsAre("The sudo password was not accepted."));
}

TEST(CommandOutput, WithoutAPasswordASudoPromptIsSaidAndTheInputEnds) {
    // Seen while it stands, or only once it is over (the end of input
    // answered it before it was read).
    const std::vector<std::string> cases = {PROMPT, PROMPT + "\nsudo: 1 incorrect password attempt\n"};
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        Watch w(std::nullopt);
        EXPECT_FALSE(w.out->input_ended()) << "on a terminal, not before the command shows it runs";
        EXPECT_TRUE(w.at(milliseconds(0), text).end);
        EXPECT_THAT(w.warnings(), ::testing::ElementsAre("sudo asked for a password, but none was given."));
        EXPECT_TRUE(none(w.at(milliseconds(10), PROMPT))) << "said once";
        EXPECT_TRUE(w.answered_by.empty());
    }
    // A line that only mentions such a prompt is none.
    Watch w(std::nullopt);
    EXPECT_FALSE(w.at(milliseconds(0), "[sudo] password for x: is what sudo asks\n").password);
    EXPECT_TRUE(w.warnings().empty());
}

// The end of input on a terminal waits until the command is three seconds
// silent, never sent in answer to output: sudo's own terminal (use_pty)
// waits for ever when it reads input in the round that sees the command end
// (output and exit come together), and a Ctrl-D that waits in the terminal
// while sudo switches it to pass bytes on reaches the command as a NUL byte.
// Without a terminal the channel's EOF ends the input at once.
TEST(CommandOutput, TheInputEndsOnceTheCommandIsSilent) {
    struct Case {
        const char* name;
        bool pty;
        std::optional<std::string> password;
        std::vector<std::pair<int, std::string>> before;  // slices (ms, text) that end nothing
        std::pair<int, std::string> ends;                  // the slice that ends the input
    };
    const Case cases[] = {
        {"after output", true, std::nullopt, {{100, "root\n"}, {3099, ""}}, {3100, ""}},
        {"silent", true, std::nullopt, {{2999, ""}}, {3000, ""}},
        {"after the password's verdict", true, "pw", {{0, PROMPT}, {10, "\r\n"}, {2000, "Sorry, try again.\r\n"}},
         {5000, ""}},
        {"after the command's output", true, "pw",
         {{0, "lecture\r\n"}, {10, PROMPT}, {20, "\r\n"}, {120, "root\r\n"}, {3119, ""}}, {3120, ""}},
        {"a password and no prompt, silent", true, "pw", {{0, "root\r\n"}, {2999, ""}}, {3000, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w(c.password, true, {}, c.pty);
        EXPECT_FALSE(w.out->input_ended());
        for (const auto& [ms, text] : c.before) EXPECT_FALSE(w.at(milliseconds(ms), text).end) << ms << " ms";
        const auto in = w.at(milliseconds(c.ends.first), c.ends.second);
        EXPECT_TRUE(in.end);
        EXPECT_FALSE(in.password);
        EXPECT_TRUE(w.out->input_ended());
        EXPECT_FALSE(w.at(milliseconds(c.ends.first + 5000), "more\n").end) << "once";
    }
    Watch bare(std::nullopt, true, {}, /*pty=*/false);
    EXPECT_TRUE(bare.out->input_ended()) << "no terminal: at once";

    // Output and the command's end together: nothing goes to the input.
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
        SCOPED_TRACE(password ? "after the password" : "no password");
        Watch w(password);
        if (password) {
            ASSERT_TRUE(w.at(milliseconds(0), PROMPT).password);
        }
        EXPECT_TRUE(none(w.at(milliseconds(50), "{\"ID\":\"c1\"}\r\n")));
        EXPECT_TRUE(none(w.at(milliseconds(51), "", "", /*done=*/true)));
        EXPECT_FALSE(w.out->input_ended());
    }
}

TEST(CommandOutput, TheInputEndsAfterThreeSilentSecondsAndNotBefore) {
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::string text;
        bool warned;  // a prompt that is not sudo's is reported
    };
    const Case cases[] = {
        {"another program's prompt, no password", std::nullopt, "Enter passphrase: ", true},
        {"another program's prompt, a password", "pw", "ann@otherhost's password: ", true},
        {"no prompt, a password", "pw", "working\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w(c.password);
        EXPECT_TRUE(none(w.at(milliseconds(0), c.text)));
        EXPECT_TRUE(none(w.at(milliseconds(2999), "")));
        const auto in = w.at(milliseconds(3000), "");
        EXPECT_FALSE(in.password) << "only sudo's prompt gets the password";
        EXPECT_TRUE(in.end);
        const auto warnings = w.warnings();
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_THAT(warnings[0], HasSubstr("waits for input at a prompt that is not answered"));
        }
        EXPECT_TRUE(none(w.at(milliseconds(9000), ""))) << "once";
        EXPECT_THAT(w.output(), HasSubstr(c.text)) << "the prompt itself is output";
    }
}

TEST(CommandOutput, ASudoPromptAfterTheInputEndedIsShownNotAnswered) {
    Watch w("pw");
    // Silent for three seconds (sudo had the login's credentials, or was
    // not run yet): the input ends.
    EXPECT_TRUE(none(w.at(milliseconds(0), "working\n")));
    EXPECT_TRUE(w.at(milliseconds(3000), "").end);
    // A later sudo cannot get the password: nothing can be written after
    // the end of input.
    const auto in = w.at(milliseconds(5000), PROMPT);
    EXPECT_FALSE(in.password);
    EXPECT_TRUE(w.answered_by.empty());
    EXPECT_TRUE(none(w.at(milliseconds(5100), "\r\nsudo: no password was provided\r\n", "", true)));
    w.out->finish(1);
    EXPECT_EQ(w.output(), "working\n" + PROMPT + "\nsudo: no password was provided\n") << "the prompt is output";
    const auto warnings = w.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("after the command's input had ended"));
    EXPECT_THAT(warnings[0], Not(HasSubstr("pw")));
}

TEST(CommandOutput, AnUnfinishedLineIsHeldWhileItMayBecomeASudoPrompt) {
    Watch w("pw");
    w.at(milliseconds(0), "line\n[sudo] pass");
    EXPECT_EQ(w.output(), "line\n");
    w.at(milliseconds(300), "");
    EXPECT_EQ(w.output(), "line\n") << "not yet";
    w.at(milliseconds(301), "");
    EXPECT_EQ(w.output(), "line\n[sudo] pass") << "let out after a pause";
    // Without a password nothing is held.
    Watch bare(std::nullopt);
    bare.at(milliseconds(0), "[sudo] pass");
    EXPECT_EQ(bare.output(), "[sudo] pass");
}

TEST(CommandOutput, TheEndReleasesEverythingAndAsksNothingOfTheInput) {
    Watch w("pw", /*realtime=*/false);
    EXPECT_TRUE(none(w.at(milliseconds(0), "out\npartial", "err", /*done=*/true)));
    EXPECT_TRUE(none(w.at(milliseconds(5000), "", "", true))) << "a closed channel gets no input";
    w.out->finish(7);
    const json& r = w.msgs.back();
    EXPECT_EQ(r["type"], "result");
    EXPECT_EQ(r["stdout"], "out\npartial");
    EXPECT_EQ(r["stderr"], "err");
    EXPECT_EQ(r["exit_code"], 7);
}

TEST(CommandOutput, CollectedOutputStopsAtWhatOneReplyCarries) {
    Watch w(std::nullopt, /*realtime=*/false);
    const std::string chunk(1 << 20, 'a');
    for (std::size_t sent = 0; sent <= MAX_COLLECTED_OUTPUT_BYTES + chunk.size(); sent += chunk.size())
        w.at(milliseconds(0), chunk, "e");
    w.out->finish(0);
    std::size_t truncated = 0;
    for (const auto& m : w.msgs)
        if (m["type"] == "warning" && m.value("code", "") == WARN_OUTPUT_TRUNCATED) ++truncated;
    EXPECT_EQ(truncated, 1u);
    const json& r = w.msgs.back();
    const std::size_t kept = r["stdout"].get<std::string>().size() + r["stderr"].get<std::string>().size();
    EXPECT_LE(kept, MAX_COLLECTED_OUTPUT_BYTES);
    EXPECT_GT(kept, MAX_COLLECTED_OUTPUT_BYTES - 2 * chunk.size());
}

TEST(CommandOutput, AnInvalidConfiguredPatternLeavesSudosOwn) {
    Watch w("pw", true, {"(unclosed", ""});
    EXPECT_TRUE(w.at(milliseconds(0), PROMPT).password);
    // A configured pattern of its own answers prompts sudo's would not.
    Watch own("pw", true, {"^Kennwort: $"});
    EXPECT_TRUE(own.at(milliseconds(0), "Kennwort: ").password);
    ASSERT_EQ(own.answered_by.size(), 1u);
    EXPECT_EQ(own.answered_by[0], "^Kennwort: $");
}

}  // namespace
}  // namespace bf
