/*
 * Checks, on plain strings and with no server, how command output is cleaned on its way out.
 * OutputFilter is fed chunks in order and then flushed, since it may hold back bytes until the
 * next read settles what they are. PromptHold keeps the unfinished last line back until it is
 * released or dropped.
 */
#include "ssh/output_filter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bf {
namespace {

// Feeds the chunks one by one, as reads hand them over, then flushes.
std::string run_filter(OutputFilter& f, const std::vector<std::string>& chunks) {
    std::string out;
    for (const auto& c : chunks) out += f.feed(c);
    return out + f.flush();
}

TEST(OutputFilter, OutputHoldingAPasswordsTextPassesUnchanged) {
    // Nothing was answered: every byte is the command's own.
    const std::vector<std::vector<std::string>> cases = {
        {"rootfs"}, {"uid=0(root) gid=0(root)\n"}, {"/nonexistent\n"}, {"ro", "ot", "\n"}, {"\n"},
    };
    for (const auto& chunks : cases) {
        std::string want;
        for (const auto& c : chunks) want += c;
        OutputFilter f(true);
        EXPECT_EQ(run_filter(f, chunks), want) << want;
    }
}

TEST(OutputFilter, OnlyTheEchoOfAnAnswerGoes) {
    const struct {
        const char* what;
        std::vector<std::string> chunks;
        const char* out;
    } cases[] = {
        {"echo off: the prompt line's end", {"\nroot\n"}, "root\n"},
        {"the echo and its line end", {"pw\r\n", "\nuid=0(root)\n"}, "\nuid=0(root)\n"},
        {"the echo split over reads", {"p", "w", "\r", "\nrootfs\n"}, "rootfs\n"},
        {"output that only starts like the echo", {"pwx\n"}, "pwx\n"},
        {"output that is not the echo", {"Sorry, try again.\n"}, "Sorry, try again.\n"},
        {"the end before the line's end", {"pw"}, "pw"},
        {"a second line holding the password", {"\npw\n"}, "pw\n"},
    };
    // Each row needs a fresh filter, as an expected echo is used up once: "\npw\n" loses its first
    // line end, and the "pw" after it stays. A bare "pw" is held until flush gives it back,
    // because no line end confirmed it.
    for (const auto& c : cases) {
        OutputFilter f(true);
        f.expect_echo("pw");
        EXPECT_EQ(run_filter(f, c.chunks), c.out) << c.what;
    }
}

TEST(OutputFilter, TerminalLineEndsAndCharactersAcrossReads) {
    OutputFilter f(true);
    // The "\r" waits for the next read: followed by "\n" it vanishes, at the end flush returns it.
    // The lead byte \xc3 likewise waits for \xa9.
    EXPECT_EQ(f.feed("a\r"), "a");
    EXPECT_EQ(f.feed("\nb\xc3"), "\nb");
    EXPECT_EQ(f.feed("\xa9\r"), "\xc3\xa9");
    EXPECT_EQ(f.flush(), "\r");
    OutputFilter plain(false);
    EXPECT_EQ(plain.feed("a\r\nb"), "a\r\nb");
}

TEST(PromptHold, HoldsOnlyTheTailOfTheLastLine) {
    PromptHold h;
    EXPECT_EQ(h.take("one\ntwo"), "one\n");
    EXPECT_EQ(h.held(), "two");
    // A line with no end goes out but for its last LIMIT bytes.
    const std::string big(PromptHold::LIMIT * 20, 'a');
    std::string out = h.take(big);
    // The 3 is "two", held since the call before.
    EXPECT_EQ(out.size(), 3 + big.size() - PromptHold::LIMIT);
    EXPECT_EQ(h.held().size(), PromptHold::LIMIT);
    EXPECT_EQ(h.release().size(), PromptHold::LIMIT);
    EXPECT_TRUE(h.held().empty());
    // Never cut inside a character.
    std::string wide = "xy";
    for (std::size_t i = 0; i < PromptHold::LIMIT; ++i) wide += "\xc3\xa9";
    out = h.take(wide + "z");  // the cut would fall after a lead byte
    // Of 2 * LIMIT + 3 bytes, the cut moves back from LIMIT + 3 to LIMIT + 2, so LIMIT + 1 stay
    // held.
    EXPECT_EQ(out.size(), PromptHold::LIMIT + 2);
    EXPECT_EQ(static_cast<unsigned char>(h.held()[0]), 0xc3);
    h.drop();
    EXPECT_TRUE(h.held().empty());
}

}  // namespace
}  // namespace bf
