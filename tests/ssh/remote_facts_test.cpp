// The link count of an upload's destination as the server's folder listing
// shows it.
#include "ssh/remote_facts.hpp"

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

}  // namespace
}  // namespace bf::testing
