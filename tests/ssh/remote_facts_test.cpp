// The link count of an upload's destination as the server's folder listing
// shows it.
#include "ssh/remote_facts.hpp"
#include "ssh/remote_replace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bf::testing {
namespace {

struct Entry {
    std::string name, longname;
    bool extended = false;  // attributes with an extended pair
};

// An SSH_FXP_NAME reply's body (after the id), with the attributes OpenSSH
// sends.
std::string listing(const std::vector<Entry>& entries) {
    std::string b;
    put_u32(b, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put_string(b, e.name);
        put_string(b, e.longname);
        std::uint32_t flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
                              SSH_FILEXFER_ATTR_ACMODTIME;
        if (e.extended) flags |= SSH_FILEXFER_ATTR_EXTENDED;
        put_u32(b, flags);
        put_u64(b, 1024);
        put_u32(b, 1000);
        put_u32(b, 1000);
        put_u32(b, 0100644);
        put_u32(b, 1700000000);
        put_u32(b, 1700000000);
        if (e.extended) {
            put_u32(b, 1);
            put_string(b, "x@example.com");
            put_string(b, "v");
        }
    }
    return b;
}

TEST(RemoteFacts, LinkCountOfAnEntryInTheListing) {
    const std::vector<Entry> dir = {
        {".", "drwxr-xr-x    3 1000     1000         4096 Dec 18 00:18 ."},
        {"app.conf", "-rw-r--r--    2 1000     1000         1024 Dec 18 00:18 app.conf", true},
        {"one", "-rw-------    1 1000     1000         1024 Dec 18 00:18 one"},
        {"with space", "-rw-r--r--   12 deploy   staff        1024 Dec 18 00:18 with space"},
        {"sub", "drwxr-xr-x    2 1000     1000         4096 Dec 18 00:18 sub"},
        {"odd", "app.conf 1024"},
        {"acl", "-rw-r--r--+   3 1000     1000         1024 Dec 18 00:18 acl"},
        {"nocount", "-rw-r--r-- x 1000 1000 1024 Dec 18 00:18 nocount"},
    };
    const std::string body = listing(dir);
    struct Case {
        const char* name;
        bool found;
        std::optional<std::uint32_t> links;
    };
    const Case cases[] = {
        {"app.conf", true, 2},          {"one", true, 1},     {"with space", true, 12},
        {"sub", true, std::nullopt},    // not a regular file
        {"odd", true, std::nullopt},    // a long name in another form
        {"acl", true, 3},               {"nocount", true, std::nullopt},
        {"missing", false, std::nullopt}, {"with", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ListedLinks got = links_in_listing(body, c.name);
        EXPECT_EQ(got.found, c.found);
        EXPECT_EQ(got.links, c.links);
    }
}

TEST(RemoteFacts, AMalformedListingIsAnError) {
    const std::string body = listing({{"a", "-rw-r--r--    1 u g 1 Dec 18 00:18 a"}, {"b", "-rw-r--r--    1 u g 1 b"}});
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, body.size() / 2, body.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(links_in_listing(body.substr(0, cut), "b"), SftpIOError);
    }
    // A count larger than what follows.
    std::string more = body;
    more[3] = 9;
    EXPECT_THROW(links_in_listing(more, "zzz"), SftpIOError);
}

// The lines of the facts command, among what a login script may print as
// well: a line that is not the number asked for is nothing known, never an
// error.
TEST(RemoteFacts, FactLinesTakeOnlyTheNumberAskedFor) {
    struct Case {
        const char* line;
        bool fact_line;
        std::optional<std::uint32_t> links, umask;
    };
    const Case cases[] = {
        {"L 1", true, 1, std::nullopt},
        {"L 4294967295", true, 4294967295u, std::nullopt},
        {"L 4294967296", true, std::nullopt, std::nullopt},
        {"L 99999999999999999999", true, std::nullopt, std::nullopt},
        {"L -1", true, std::nullopt, std::nullopt},
        {"L ", true, std::nullopt, std::nullopt},
        {"L 1 ", true, std::nullopt, std::nullopt},
        {"U 0022", true, std::nullopt, 022},
        {"U 7777", true, std::nullopt, 0777},
        {"U 9", true, std::nullopt, std::nullopt},  // a greeting, not a umask
        {"U 08", true, std::nullopt, std::nullopt},
        {"U 00022", true, std::nullopt, std::nullopt},
        {"U u=rwx", true, std::nullopt, std::nullopt},
        {"Welcome", false, std::nullopt, std::nullopt},
        {"X 1", false, std::nullopt, std::nullopt},
        {"U", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RemoteFacts facts;
        EXPECT_EQ(parse_fact_line(c.line, facts), c.fact_line);
        EXPECT_EQ(facts.links, c.links);
        EXPECT_EQ(facts.umask, c.umask);
    }
}

}  // namespace
}  // namespace bf::testing
