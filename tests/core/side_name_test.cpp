#include "core/side_name.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace bf {
namespace {

TEST(SideName, OursAreKnownByTheirCheckAndUsersNamesAreNot) {
    const std::string tag = new_side_tag();
    ASSERT_EQ(tag.size(), 16u);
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

TEST(SideName, OnlyTheCopiesOfAnEndedProcessOfThisMachineAreLeftovers) {
    // This process is running; the fixed name says nothing of its writer.
    EXPECT_FALSE(side_file_writer_gone(side_file_name("f", new_side_tag())));
    EXPECT_FALSE(side_file_writer_gone(side_file_name("f")));
    EXPECT_FALSE(side_file_writer_gone(".f.brkpart"));
    // A child that has ended (and been reaped).
    std::string child_tag;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string t = new_side_tag();
        (void)!::write(pipefd[1], t.data(), t.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char buf[32] = {};
    ASSERT_EQ(::read(pipefd[0], buf, sizeof buf), 16);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    child_tag = buf;
    EXPECT_TRUE(side_file_writer_gone(side_file_name("f", child_tag)));
    // The same process id on another machine: not known to have ended.
    std::string other = child_tag;
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_FALSE(side_file_writer_gone(side_file_name("f", other)));
}

}  // namespace
}  // namespace bf
