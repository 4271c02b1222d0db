// The state file's building blocks: depth limit, member coercion, entry
// model, name and key patterns, the atomic write and the state lock.
#include "snapkeeper/snapkeeper.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace bf;
using namespace bf::snapkeeper;
using namespace bf::testing;

namespace {

// A scalar inside `levels` nested arrays under the top-level object.
json nested(int levels) {
    // The top-level object counts as the first level, so only levels - 1 arrays are added:
    // nested(1) is {"x": 1} and nested(3) is {"x": [[1]]}.
    json v = 1;
    for (int i = 0; i < levels - 1; ++i) v = json::array({v});
    return json{{"x", v}};
}

// The count n is in copies of s, not bytes, so 600 copies of a two-byte character give 1200 bytes.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(StateFile, DepthLimitCountsEveryNestingLevel) {
    // Inside 16 containers (the top-level object and 15 arrays) passes.
    EXPECT_NO_THROW(_check_depth(nested(16)));
    // A try block rather than EXPECT_THROW, because the exact message is checked too. FAIL()
    // leaves the test at once, so the deep case below does not run if 17 levels pass.
    try {
        _check_depth(nested(17));
        FAIL() << "17 levels passed";
    } catch (const StateValueError& e) {
        EXPECT_STREQ(e.what(), "State file JSON nesting exceeds maximum depth (16)");
    }
    // Deep nesting far past the limit is refused without recursing.
    json deep = 0;
    // Moving hands the nest built so far to the new array. A copy would duplicate the whole nest
    // on each of the 100000 passes.
    for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
    EXPECT_THROW(_check_depth(deep), StateValueError);
}

TEST(StateFile, GroupMembersAreTextCutTo512Characters) {
    // A number in the list is turned into text, not refused: 7 becomes "7". The server entry is
    // stricter and refuses a port given as text.
    EXPECT_EQ(validate_group_entry(json::array({"web1", 7})), (std::vector<std::string>{"web1", "7"}));
    // Cut by characters, not bytes: 600 two-byte characters keep 512 of them.
    const auto cut = validate_group_entry(json::array({repeat("\u00e9", 600)}));
    // The kept 512 characters take 1024 bytes; a cut at 512 bytes would leave only 256 of them.
    EXPECT_EQ(cut.at(0), repeat("\u00e9", 512));
    try {
        validate_group_entry("web1");
        FAIL() << "a text was taken as a list";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.first().msg, "group members must be a list");
    }
}

TEST(StateFile, ServerEntryModel) {
    struct Case {
        const char* what;
        json entry;
        bool ok;
    };
    // Each refused entry has a single defect, since a host alone is enough to pass. The limits are
    // tested on both sides: port 65535 passes and 65536 does not, a host of 512 characters passes
    // and 513 does not.
    const std::vector<Case> cases = {
        {"port 0", {{"host", "h"}, {"port", 0}}, false},
        {"port 65536", {{"host", "h"}, {"port", 65536}}, false},
        {"port 65535", {{"host", "h"}, {"port", 65535}}, true},
        {"host of 513 characters", {{"host", std::string(513, 'h')}}, false},
        {"host of 512 characters", {{"host", std::string(512, 'h')}}, true},
        {"undeclared password", {{"host", "h"}, {"password", "pw"}}, false},
        {"port as text", {{"host", "h"}, {"port", "22"}}, false},
        {"agent_forwarding as number", {{"host", "h"}, {"agent_forwarding", 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ok)
            EXPECT_NO_THROW(StateServerEntry.validate(c.entry));
        else
            EXPECT_THROW(StateServerEntry.validate(c.entry), ValidationError);
    }
    // Comparing the whole record pins every default, so a new member or a changed default has to
    // be entered here as well.
    const RequestRecord r = StateServerEntry.validate(json{{"host", "h"}});
    EXPECT_EQ(r.data(), json::parse(R"({"name": "", "host": "h", "port": 22, "username": "",
        "hostkey_fingerprint": "", "identity_file": "", "agent_forwarding": false})"));
}

TEST(StateFile, Patterns) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The pattern must cover the whole text, so a trailing newline or a further suffix is refused.
    // The extension is case-sensitive and needs a name before it.
    const std::vector<Case> names = {
        {"web-01.json", true}, {"a.b_c.json", true},     {"web.JSON", false},
        {"web json.json", false}, {"../x.json", false},  {"web.json.bak", false},
        {"web.json\n", false},  {".json", false},         {"sub/x.json", false},
    };
    for (const Case& c : names) EXPECT_EQ(_SAFE_POLICY_NAME.full_match(c.text), c.ok) << quote_text(c.text);

    // The trailing comment is optional, may hold spaces and non-ASCII letters but no tab, and ends
    // at 256 characters.
    const std::vector<Case> keys = {
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO+/x= ops@ca", true},
        {"ssh-rsa AAAAB3NzaC1yc2E=", true},
        {"ssh-ecdsa-nistp256 AAAA", true},
        {"ssh-dss AAAAB3NzaC1kc3M=", false},
        {"ecdsa-sha2-nistp256 AAAA", false},
        {"ssh-ed25519 AAAA " + std::string(256, 'c'), true},
        {"ssh-ed25519 AAAA " + std::string(257, 'c'), false},
        {"ssh-ed25519 AAAA with\ttab", false},
        {"ssh-ed25519 AAAA comment \u00e9t\u00e9", true},
    };
    for (const Case& c : keys) EXPECT_EQ(_CA_KEY_RE.full_match(c.text), c.ok) << quote_text(c.text);
}

// The result is the first 16 hex digits of the SHA-256 digest, 8 of its 32 bytes.
TEST(StateFile, ShortFingerprint) { EXPECT_EQ(_sha256_of_text("abc"), "ba7816bf8f01cfea"); }

TEST(StateFile, AtomicWriteIsPrivateAndDoesNotFollowAPlantedTemporaryFile) {
    TempDir tmp;
    const fs::path dest = tmp / "backup.json";
    // The link planted below sits at the destination name plus ".tmp". A write that followed it
    // would replace "keep" with the new text.
    const fs::path victim = tmp / "victim";
    write_all(victim, "keep");
    ::symlink(victim.c_str(), (tmp / "backup.json.tmp").c_str());

    _atomic_write_text(dest, "new\n");
    EXPECT_EQ(read_all(dest), "new\n");
    EXPECT_EQ(file_mode(dest), 0600u);
    EXPECT_EQ(read_all(victim), "keep");
    // fs::exists follows links and the victim still exists, so this catches a leftover link as
    // well as a leftover temporary file.
    EXPECT_FALSE(fs::exists(tmp / "backup.json.tmp"));

    // The caller creates the directory; the write does not.
    EXPECT_THROW(_atomic_write_text(tmp / "missing" / "x.json", "x"), std::system_error);
}

TEST(StateFile, StateLockWaitsThenTimesOut) {
    TempDir tmp;
    const fs::path lock_path = tmp / "state.lock";
    {
        // Both takers live in one process, so the lock must conflict between them there too; fcntl
        // record locks, which belong to the process, would not.
        StateLock held(lock_path);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(StateLock(lock_path, std::chrono::milliseconds(300)), StateLockTimeout);
        // Only the lower bound is checked, so a slow machine cannot fail the test.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
    // Let go at scope end: the next taker gets it at once.
    EXPECT_NO_THROW(StateLock(lock_path, std::chrono::milliseconds(0)));
    // Release leaves the lock file in place. Were it deleted, one process could hold the old file
    // while another locks a new one at the same path.
    EXPECT_TRUE(fs::exists(lock_path));
}

TEST(StateFile, StateLockTimeoutNamesTheWaitInSecondsOrMilliseconds) {
    TempDir tmp;
    const fs::path lock_path = tmp / "state.lock";
    StateLock held(lock_path);
    struct Case {
        Seconds wait;
        const char* span;
    };
    // Whole seconds, zero included, are named in seconds and fractions in milliseconds, with no
    // singular form for 1. Every wait runs in full, so the cases take about 1.34 seconds together.
    const Case cases[] = {
        {Seconds(0), "within 0 seconds "},
        {std::chrono::milliseconds(40), "within 40 milliseconds "},
        {Seconds(0.3), "within 300 milliseconds "},
        {Seconds(1), "within 1 seconds "},
    };
    for (const auto& c : cases) {
        try {
            StateLock again(lock_path, c.wait);
            // Unlike FAIL(), this records the failure and lets the remaining cases run.
            ADD_FAILURE() << c.span << ": taken while held";
        } catch (const StateLockTimeout& e) {
            EXPECT_NE(std::string(e.what()).find(c.span), std::string::npos) << e.what();
        }
    }
}
