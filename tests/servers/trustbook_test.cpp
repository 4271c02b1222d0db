/*
 * Drives the trustbook, a JSON object on disk that maps "host:port" to a host key string, through
 * its lookup, store, remove and list functions. The tests mostly compare the file's exact text, so
 * key order, indentation and the final newline count as behaviour. All of them work in the
 * fixture's configuration folder, which some first remove or create themselves. Later tests put
 * damaged content in the file directly, then change it from several threads and processes at once.
 */
#include "fixture.hpp"
#include "core/fileio.hpp"
#include "servers/trustbook.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bf::testing {
namespace {

using TrustbookTest = StoreTest;

TEST_F(TrustbookTest, MissingStoreIsEmptyAndFirstStoreCreatesIt) {
    fs::remove_all(cfg.dir());
    EXPECT_FALSE(lookup_host_key("h", 22).has_value());
    EXPECT_TRUE(list_trustbook().empty());
    EXPECT_FALSE(remove_host_key("h", 22));
    // Looking up, listing and removing must not create the folder as a side effect; only the store
    // below does.
    EXPECT_FALSE(fs::exists(cfg.dir()));

    store_host_key("h", 22, "SHA256:one");
    EXPECT_EQ(read_all(trustbook_file()), "{\n  \"h:22\": \"SHA256:one\"\n}\n");
    EXPECT_EQ(file_mode(trustbook_file()), 0600u);
}

TEST_F(TrustbookTest, EntriesKeepTheirPlaceAndPortsAreIndependent) {
    store_host_key("a", 22, "fa");
    store_host_key("a", 2222, "fa2");
    // An IPv6 address gets no brackets: the port simply follows one more colon, giving
    // "fe80::1:22".
    store_host_key("fe80::1", 22, "f6");
    store_host_key("a", 22, "fa-new");  // replaced in place
    EXPECT_EQ(lookup_host_key("a", 22), "fa-new");
    EXPECT_EQ(read_all(trustbook_file()),
              "{\n  \"a:22\": \"fa-new\",\n  \"a:2222\": \"fa2\",\n  \"fe80::1:22\": \"f6\"\n}\n");

    EXPECT_TRUE(remove_host_key("a", 2222));
    EXPECT_FALSE(remove_host_key("a", 2222));
    EXPECT_EQ(lookup_host_key("a", 22), "fa-new");
    EXPECT_EQ(lookup_host_key("fe80::1", 22), "f6");
    EXPECT_TRUE(remove_host_key("a", 22));
    EXPECT_TRUE(remove_host_key("fe80::1", 22));
    // Removing the last entry leaves an empty object in the file rather than deleting it.
    EXPECT_EQ(read_all(trustbook_file()), "{}\n");
}

TEST_F(TrustbookTest, NonAsciiHostRoundTrips) {
    store_host_key("bücher.例え.jp", 22, "SHA256:ü");
    EXPECT_EQ(read_all(trustbook_file()), "{\n  \"bücher.例え.jp:22\": \"SHA256:ü\"\n}\n");
    EXPECT_EQ(lookup_host_key("bücher.例え.jp", 22), "SHA256:ü");
    json all = list_trustbook();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin().key(), "bücher.例え.jp:22");
}

TEST_F(TrustbookTest, NonStringValueReadsAsItsText) {
    make_dirs(cfg.dir());
    write_all(trustbook_file(), "{\"h:22\": 42}");
    EXPECT_EQ(lookup_host_key("h", 22), "42");
}

TEST_F(TrustbookTest, DamagedStoreWarnsReadsEmptyAndIsNeverReplaced) {
    struct Case {
        std::string content;
        std::string warning;
    };
    // In order: valid JSON of the wrong type, an empty file, an object cut off before its brace,
    // and a byte that is not valid UTF-8.
    const std::vector<Case> cases = {
        {"[]", "trustbook file is not a JSON object \u2014 ignoring."},
        {"", "Failed to read trustbook: "},
        {"{\"h:22\": \"SHA256:x\"", "Failed to read trustbook: "},
        {"{\"h:22\": \"\xff\"}", "Failed to read trustbook: "},
    };
    make_dirs(cfg.dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_all(trustbook_file(), c.content);
        // A new capture per row, so a warning from an earlier row cannot satisfy this one.
        ScopedLogCapture logs;
        EXPECT_FALSE(lookup_host_key("h", 22).has_value());
        EXPECT_TRUE(logs->contains(c.warning));
        EXPECT_TRUE(list_trustbook().empty());
        EXPECT_TRUE(trustbook_damage().has_value());
        // Pinning must not silently restart from an empty store.
        EXPECT_THROW(store_host_key("h", 22, "SHA256:attacker"), TrustbookError);
        EXPECT_FALSE(remove_host_key("h", 22));
        EXPECT_EQ(read_all(trustbook_file()), c.content);
    }
    // An absent file is an empty store, not a damaged one.
    fs::remove(trustbook_file());
    EXPECT_FALSE(trustbook_damage().has_value());
}

TEST_F(TrustbookTest, ConcurrentChangesAreNotLost) {
    constexpr int kThreads = 6, kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Host names differ by thread and ports by step, so no two keys collide: 6 * 15 = 90
            // entries, and a smaller count means an update was overwritten.
            for (int i = 0; i < kEach; ++i) store_host_key("t" + std::to_string(t), i, "f");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(list_trustbook().size(), static_cast<std::size_t>(kThreads * kEach));

    // Two processes (daemon and a command, say) writing at once.
    std::vector<pid_t> kids;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must end in this block through _exit, or it would carry on running the
            // parent's tests.
            try {
                for (int i = 0; i < kEach; ++i) store_host_key("p" + std::to_string(p), i, "f");
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 90 entries from the threads plus 2 * 15 from the children makes 120.
    EXPECT_EQ(list_trustbook().size(), static_cast<std::size_t>(kThreads * kEach + 2 * kEach));
}

}  // namespace
}  // namespace bf::testing
