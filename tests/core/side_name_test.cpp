#include "core/side_name.hpp"
#include "core/pattern.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace bf {
namespace {

// The documented shape, written out: ".<name>.<check>[-<tag>].brkpart",
// a name over 200 bytes cut to its first 160, "~" and 16 hex digits.
TEST(SideName, NamesHaveTheDocumentedShape) {
    const std::string tag = new_side_tag();
    const auto shape = [](const std::string& pattern) {
        auto p = CompiledPattern::compile("\\A" + pattern + "\\z");
        EXPECT_TRUE(p) << pattern;
        return p;
    };
    EXPECT_TRUE(shape("[0-9a-f]{30}")->search(tag)) << tag;
    struct Case {
        std::string name, tag, pattern;
    };
    const std::string cut = std::string(160, 'n') + "~[0-9a-f]{16}";
    const Case cases[] = {
        {"f.bin", "", "\\.f\\.bin\\.[0-9a-f]{8}\\.brkpart"},
        {"f.bin", tag, "\\.f\\.bin\\.[0-9a-f]{8}-" + tag + "\\.brkpart"},
        {"f.bin", "0123456789abcdef", "\\.f\\.bin\\.[0-9a-f]{8}-0123456789abcdef\\.brkpart"},
        {"caf\u00e9 it's", "", "\\.caf\u00e9 it's\\.[0-9a-f]{8}\\.brkpart"},
        {std::string(200, 'n'), "", "\\.n{200}\\.[0-9a-f]{8}\\.brkpart"},
        {std::string(201, 'n'), "", "\\." + cut + "\\.[0-9a-f]{8}\\.brkpart"},
        {std::string(300, 'n'), tag, "\\." + cut + "\\.[0-9a-f]{8}-" + tag + "\\.brkpart"},
    };
    for (const auto& c : cases) {
        const std::string name = side_file_name(c.name, c.tag);
        auto p = shape(c.pattern);
        EXPECT_TRUE(p && p->search(name)) << name;
    }
}

TEST(SideName, OursAreKnownByTheirCheckAndUsersNamesAreNot) {
    const std::string tag = new_side_tag();
    ASSERT_EQ(tag.size(), 30u);
    struct Case {
        std::string name;
        bool ours;
    };
    const Case cases[] = {
        {side_file_name("f.bin"), true},
        {side_file_name("f.bin", tag), true},
        {side_file_name("caf\xe9 it's.txt"), true},
        {side_file_name(std::string(300, 'n')), true},
        {side_file_name(std::string(300, 'n'), tag), true},
        // A tag of the earlier, shorter form.
        {side_file_name("f.bin", "0123456789abcdef"), true},
        // A user's own names, of the forms side files once had.
        {".notes.brkpart", false},
        {".x.txt.brkpart", false},
        {".f.bin.brkpart", false},
        {".f.bin.brkpart-0123456789ab", false},
        {".f.bin.0123abcd.brkpart", false},
        // One of ours for another name, renamed: its check fails.
        {"." + side_file_name("f.bin").substr(1).replace(0, 1, "g"), false},
        {"", false},
        {".brkpart", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_side_file_name(c.name), c.ours) << c.name;
    EXPECT_NE(side_file_name("f.bin"), side_file_name("f.bin", tag));
    EXPECT_NE(new_side_tag(), tag);
    EXPECT_LE(side_file_name(std::string(255, 'n'), tag).size(), 255u);
    EXPECT_NE(side_file_name(std::string(300, 'a')), side_file_name(std::string(300, 'a') + "b"));
    EXPECT_EQ(side_file_path("/srv/app/f.bin", tag), "/srv/app/" + side_file_name("f.bin", tag));
    EXPECT_EQ(side_file_path("f.bin"), side_file_name("f.bin"));
}

TEST(SideName, OnlyTheCopiesOfAnEndedWriterOfThisMachineAreLeftovers) {
    // This process: a tag held is in use, one given back (a transfer that
    // ended, a cut one too) or never held is not.
    std::string released;
    {
        const SideTag held;
        EXPECT_FALSE(side_file_writer_gone(side_file_name("f", held.str())));
        {
            const SideTag twice;  // two transfers at once, each its own
            EXPECT_NE(twice.str(), held.str());
            EXPECT_FALSE(side_file_writer_gone(side_file_name("f", twice.str())));
            released = twice.str();
        }
        EXPECT_TRUE(side_file_writer_gone(side_file_name("f", released)));
        EXPECT_FALSE(side_file_writer_gone(side_file_name("f", held.str())));
        released = held.str();
    }
    EXPECT_TRUE(side_file_writer_gone(side_file_name("f", released)));
    EXPECT_TRUE(side_file_writer_gone(side_file_name("f", new_side_tag())));
    // The fixed name says nothing of its writer.
    EXPECT_FALSE(side_file_writer_gone(side_file_name("f")));
    EXPECT_FALSE(side_file_writer_gone(".f.brkpart"));
    // A child that has ended (and been reaped).
    const std::string child_tag = testing::ended_process_side_tag();
    ASSERT_EQ(child_tag.size(), 30u);
    EXPECT_TRUE(side_file_writer_gone(side_file_name("f", child_tag)));
    // The same process id on another machine: not known to have ended.
    std::string other = child_tag;
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_FALSE(side_file_writer_gone(side_file_name("f", other)));
    // A running process of this machine (the parent of this one) may be
    // writing under any tag of its id and start; a tag of its id with
    // another start was a process before it that had that id.
    std::string parent = child_tag;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(::getppid()) & 0xffffffu);
    parent.replace(10, 6, hex);
    std::ifstream stat("/proc/" + std::to_string(::getppid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    std::snprintf(hex, sizeof hex, "%08llx", std::stoull(field) & 0xffffffffull);
    parent.replace(16, 8, hex);
    EXPECT_FALSE(side_file_writer_gone(side_file_name("f", parent)));
    std::string reused = parent;
    reused[23] = reused[23] == '0' ? '1' : '0';
    EXPECT_TRUE(side_file_writer_gone(side_file_name("f", reused)));
    // Another pid namespace of this machine (a container) or a clone of it:
    // the same process id there is not known to have ended.
    std::string other_namespace = child_tag;
    other_namespace[9] = other_namespace[9] == '0' ? '1' : '0';
    EXPECT_FALSE(side_file_writer_gone(side_file_name("f", other_namespace)));
}

// Two writers of one machine id in two pid namespaces (containers without
// their own machine id) may have the same process id: a copy of the one in
// the other namespace is never taken for a leftover here, even when its
// process id is that of no process here or of another process.
TEST(SideName, AWriterInAnotherPidNamespaceIsNeverTakenForEnded) {
    const std::optional<std::string> tag = testing::ended_namespace_side_tag();
    if (!tag) GTEST_SKIP() << "making a pid namespace needs root";
    const std::string& theirs = *tag;
    ASSERT_EQ(theirs.size(), 30u);
    EXPECT_EQ(theirs.substr(10, 6), "000001");
    EXPECT_NE(theirs.substr(0, 10), new_side_tag().substr(0, 10));
    // Its writer has ended by now, and process 1 here is another: neither
    // is known from here.
    EXPECT_FALSE(side_file_writer_gone(side_file_name("f", theirs)));
    // Its copy is a leftover all the same once unchanged for a day.
    EXPECT_EQ(leftover_age_bound(side_file_name("f", theirs)), LEFTOVER_UNASKED_AGE_SECONDS);
}

// How long a copy must stay unchanged to be a leftover, by what can be
// told of its writer from here.
TEST(SideName, ACopyIsALeftoverAfterTheBoundItsWriterGives) {
    const SideTag held;
    std::string released;
    {
        const SideTag cut;
        released = cut.str();
    }
    const std::string ended = testing::ended_process_side_tag();
    std::string elsewhere = ended, other_namespace = ended;
    elsewhere[0] = elsewhere[0] == '0' ? '1' : '0';
    other_namespace[9] = other_namespace[9] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string name;
        std::optional<int> bound;
    };
    const std::vector<Case> cases = {
        {"a tag held here", side_file_name("f", held.str()), std::nullopt},
        {"a tag given back here", side_file_name("f", released), LEFTOVER_MIN_AGE_SECONDS},
        {"an ended process of this machine", side_file_name("f", ended), LEFTOVER_MIN_AGE_SECONDS},
        {"another machine", side_file_name("f", elsewhere), LEFTOVER_UNASKED_AGE_SECONDS},
        {"another pid namespace", side_file_name("f", other_namespace), LEFTOVER_UNASKED_AGE_SECONDS},
        {"the fixed name, kept for a resume until it expires", side_file_name("f"), RESUMABLE_COPY_AGE_SECONDS},
        {"a user's name", ".f.brkpart", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(leftover_age_bound(c.name), c.bound) << c.what;
}

}  // namespace
}  // namespace bf
