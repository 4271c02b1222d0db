// Ephemeral certificates: TTL texts, issuing with the real ssh-keygen and the
// manager's index.
#include "ca/ephemeral_certs.hpp"

#include "ca/ca.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace bf;
using namespace bf::ca;
using namespace bf::testing;
using ::testing::HasSubstr;

namespace {

// A bare number counts as seconds, and a suffix multiplies it, so "30m" gives 30 * 60 = 1800. The
// refused texts cover empty input, an unknown unit, a negative value, zero and a fraction; each
// must throw std::invalid_argument.
TEST(EphemeralText, TtlAndRemaining) {
    EXPECT_EQ(parse_ttl("30m"), 1800);
    EXPECT_EQ(parse_ttl("1h"), 3600);
    EXPECT_EQ(parse_ttl("90"), 90);
    for (const char* bad : {"", "1x", "-1h", "0m", "1.5h"}) EXPECT_THROW(parse_ttl(bad), std::invalid_argument) << bad;
    // The two largest units are shown and fractions of a second dropped: 183600 = 2 * 86400 + 3 *
    // 3600 gives "2d 3h", and 42.7 gives "42s". Zero already counts as expired.
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{0, "expired"}, {-5, "expired"}, {42.7, "42s"}, {303, "5m 3s"}, {3900, "1h 5m"}, {183600, "2d 3h"}};
    for (auto& c : cases) EXPECT_EQ(format_remaining(c.seconds), c.text) << c.seconds;
}

class Ephemeral : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this is set up before a test body
    // runs and torn down after it. The tests rely on that to start without a CA, which is why more
    // than one can expect ca_init() to answer "created".
    ScopedConfigDir cfg_;
};

TEST_F(Ephemeral, IssueNeedsACaAndAUsableRequest) {
    // Has to come before ca_init(): the missing CA is what this call trips over, although its
    // arguments are usable.
    EXPECT_THROW(issue_ephemeral_cert("ops", "web1", 3600), MissingFileError);
    ASSERT_EQ(ca_init()["status"], "created");
    EXPECT_THROW(issue_ephemeral_cert("", "web1", 3600), std::invalid_argument);
    // ssh-keygen reads principals as a comma-separated list, so "a,root" would otherwise yield a
    // certificate that is also valid for root.
    EXPECT_THROW(issue_ephemeral_cert("a,root", "web1", 3600), std::invalid_argument);
    // One second beyond a day (24 * 3600 = 86400).
    EXPECT_THROW(issue_ephemeral_cert("ops", "web1", 86401), std::invalid_argument);
}

TEST_F(Ephemeral, IssuedCertificatesAreTrackedListedAndRevoked) {
    ASSERT_EQ(ca_init()["status"], "created");
    EphemeralCert a = issue_ephemeral_cert("ops", "web1", 7200);
    EphemeralCert b = issue_ephemeral_cert("ops", "web2", 600);
    EXPECT_NE(a.cert_id, b.cert_id);
    // The mask drops the file type bits and leaves the permissions. ssh refuses a private key that
    // others can read.
    EXPECT_EQ(file_mode(a.key_path) & 0777, 0600u);
    auto info = run_captured({*_find_ssh_keygen(), "-L", "-f", a.cert_path});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("Serial: " + std::to_string(a.serial)));
    // The text includes ssh-keygen's line break and indentation, so "ops" must be the whole first
    // entry of the list, not part of a longer name.
    EXPECT_THAT(info.out, HasSubstr("Principals: \n                ops\n"));
    EXPECT_NEAR(a.remaining_seconds(), 7200, 5);

    {
        // Fills the map directly and saves it, so the manager built after this block can know the
        // records only from the index on disk.
        EphemeralCertManager m;
        m._certs[a.cert_id] = a;
        m._certs[b.cert_id] = b;
        EphemeralCert old = b;
        old.cert_id = "eph-old";
        // Moves the window to end 9940 seconds before b's began (-10000 + 60), so the copy is
        // expired however slowly the test runs. Its key and certificate paths remain b's.
        old.valid_after -= 10000;
        old.valid_before = old.valid_after + 60;
        m._certs[old.cert_id] = old;
        m._save_index();
    }
    EXPECT_EQ(file_mode(EphemeralCertConfig{}.effective_cert_dir() / "index.json") & 0777, 0600u);
    EphemeralCertManager m;
    EXPECT_EQ(m.list_active().size(), 2u);
    json s = m.status_summary();
    EXPECT_EQ(s["total_tracked"], 3);
    EXPECT_EQ(s["active"], 2);
    EXPECT_EQ(s["expired"], 1);
    // The expired record shares b's files: purge deletes them.
    EXPECT_EQ(m.purge_expired(), std::vector<std::string>{"eph-old"});
    // Only b's files went with the expired copy. b's own record stays in the index, and the
    // revoke_server("web2") below still counts it, so revoking does not depend on the files being
    // there.
    EXPECT_FALSE(std::filesystem::exists(b.cert_path));
    EXPECT_TRUE(m.revoke(a.cert_id));
    EXPECT_FALSE(std::filesystem::exists(a.key_path));
    // The first revoke removed the record, so a second finds nothing and returns false.
    EXPECT_FALSE(m.revoke(a.cert_id));
    // A new manager for each check reads the index again, which shows that the earlier changes
    // reached the disk.
    EXPECT_EQ(EphemeralCertManager().revoke_server("web2"), 1);
    EXPECT_TRUE(EphemeralCertManager()._certs.empty());
}

TEST_F(Ephemeral, DamagedIndexIsRefusedNamingTheFileAndTheRecord) {
    auto dir = EphemeralCertConfig{}.effective_cert_dir();
    std::filesystem::create_directories(dir);
    // The fields of a record without its braces, "serial" and "valid_before"; the cases append
    // those two so that just one of them is wrong at a time.
    const std::string good =
        R"("cert_id": "a", "principal": "ops", "server": "s", "key_path": "k", "cert_path": "c", "valid_after": 0)";
    struct Case {
        std::string index;
        std::string says;  // beside the file's name
    } cases[] = {
        {"{broken", "cannot be read"},
        {"[1]", "malformed"},
        {R"({"a": 7})", "record 'a': it is not an object"},
        {R"({"a": {"cert_id": "a"}})", "record 'a': it has no 'principal'"},
        {R"({"a": {)" + good + R"(, "serial": "1", "valid_before": 1}})", "'serial' is not a serial number"},
        // Numbers no serial or time can be (once read as undefined values).
        {R"({"a": {)" + good + R"(, "serial": 1e300, "valid_before": 1}})", "'serial' is not a serial number"},
        {R"({"a": {)" + good + R"(, "serial": 18446744073709551615, "valid_before": 1}})", "serial"},
        {R"({"a": {)" + good + R"(, "serial": 1, "valid_before": 1e300}})", "'valid_before' is not a time"},
        {R"({"a": {)" + good + R"(, "serial": 1, "valid_before": null}})", "'valid_before' is not a time"},
    };
    for (const auto& c : cases) {
        write_all(dir / "index.json", c.index);
        try {
            EphemeralCertManager m;
            // Reached only if the constructor accepted the damaged index. It records a failure
            // without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.index;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr((dir / "index.json").string())) << c.index;
            EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.index;
            // nlohmann::json puts "json.exception" into its own messages; the manager has to
            // report the damage in its own words.
            EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("json.exception"))) << c.index;
        }
    }
    // The counterpart of the refused numbers: 4e9 is written as a floating-point value but is a
    // possible time, in the year 2096, so the record loads and counts as active.
    write_all(dir / "index.json", R"({"a": {)" + good + R"(, "serial": 9, "valid_before": 4e9}})");
    EphemeralCertManager m;
    ASSERT_EQ(m.list_active().size(), 1u);
    EXPECT_EQ(m.list_active()[0].serial, 9);
}

TEST_F(Ephemeral, FilesOutsideTheFolderAreNeverDeleted) {
    TempDir elsewhere;
    write_all(elsewhere.path() / "victim", "x");
    EphemeralCertManager m;
    EphemeralCert c;
    c.cert_id = "eph-x";
    c.server = "s";
    c.key_path = (elsewhere.path() / "victim").string();
    // Both paths name the victim, so deleting either the key or the certificate would show. revoke
    // still returns true, because the record itself is dropped.
    c.cert_path = c.key_path;
    m._certs[c.cert_id] = c;
    m._save_index();
    EXPECT_TRUE(m.revoke("eph-x"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "victim"));
}

// Makes a record without running ssh-keygen; neither file is created. The paths lie inside the
// certificate folder: "eph-a" gets "eph-a_key" and "eph-a_key-cert.pub".
EphemeralCert record(const std::string& id, const std::string& server) {
    EphemeralCert c;
    c.cert_id = id;
    c.principal = "ops";
    c.server = server;
    c.serial = 1;
    c.key_path = (EphemeralCertConfig{}.effective_cert_dir() / (id + "_key")).string();
    c.cert_path = c.key_path + "-cert.pub";
    c.valid_after = 0;
    c.valid_before = 4e9;
    return c;
}

TEST_F(Ephemeral, ConcurrentIssuersLoseNoRecord) {
    constexpr int kEach = 100;
    // The process name goes into both the id and the server, as in "eph-child-0", so the two
    // processes never write the same key and a missing record can only be a lost one.
    ASSERT_TRUE(run_in_two_processes([](const char* who) {
        for (int i = 0; i < kEach; ++i) {
            // Each run builds its manager before the others' records land,
            // as separate issue-cert processes do.
            EphemeralCertManager m;
            m.add(record(std::string("eph-") + who + "-" + std::to_string(i), who));
        }
    }));
    EphemeralCertManager m;
    // If add() wrote back the index as its manager first read it, one process would overwrite the
    // other's records and the count would fall below 200.
    EXPECT_EQ(m._certs.size(), 2u * kEach);
    EXPECT_EQ(m.revoke_server("child"), kEach);
    EXPECT_EQ(EphemeralCertManager()._certs.size(), static_cast<std::size_t>(kEach));
}

TEST_F(Ephemeral, ChangesActOnTheIndexAsItIsNotAsItWasRead) {
    EphemeralCertManager early;  // read before the others were recorded
    {
        EphemeralCertManager m;
        m.add(record("eph-a", "web1"));
        m.add(record("eph-b", "web1"));
        m.add(record("eph-c", "web2"));
    }
    // `early` was built while the index was empty, so it can find eph-a only by reading the index
    // again when it revokes.
    EXPECT_TRUE(early.revoke("eph-a"));
    EXPECT_EQ(EphemeralCertManager()._certs.size(), 2u);
    // web1 had two records, but eph-a is already gone, leaving eph-b to count.
    EXPECT_EQ(early.revoke_server("web1"), 1);
    EphemeralCert old = record("eph-old", "web3");
    // One second after the epoch, hence long expired. It is added through another manager so that
    // `early` has not seen it before purging.
    old.valid_before = 1;
    EphemeralCertManager().add(old);
    EXPECT_EQ(early.purge_expired(), std::vector<std::string>{"eph-old"});
    auto left = EphemeralCertManager()._certs;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, "eph-c");
}

}  // namespace
