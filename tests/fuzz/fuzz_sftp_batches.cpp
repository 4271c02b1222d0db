// What an SFTP server answers to the batched work: the listing, link,
// folder and download batches run against the in-memory server, whose
// replies the input retypes, cuts short, pads, answers out of order or cuts
// off with the connection. Whatever comes, each batch must keep its
// promises:
//   - a folder listed without an error was read to its end (an EOF status
//     answered one of its reads), and holds the server's names when no
//     reply was changed (in whatever order they came);
//   - a link target kept is no longer than LINK_TARGET_MAX, and the bytes
//     counted are those kept;
//   - a file handed over is no longer than its listed size, and none is
//     both handed over and failed;
//   - an upload told done is in place whole, and a batch with no failure
//     leaves no copy of its own beside the files;
//   - every handle the server gave (a HANDLE reply to an open that could be
//     read as one) is closed, or its channel is dropped.
#include "fuzz_support.hpp"
#include "ssh/sftp_folder_batch.hpp"
#include "ssh/sftp_get_batch.hpp"
#include "ssh/sftp_put_batch.hpp"
#include "support/standin_sftp_server.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using bf::testing::StandinNode;
using bf::testing::StandinReply;
using bf::testing::StandinRequest;
using bf::testing::StandinSftpServer;

struct Budget final : bf::ListingBudget {
    std::size_t bytes = 0;
    void count_entry(const std::string&, std::size_t nth, const bf::DirEntry&) override {
        if (nth > 10000) throw bf::SftpStopped("bound");
    }
    void count_bytes(const std::string&, std::size_t n) override { bytes += n; }
};

// A small tree: folders of none, a few and many names, links, files of
// several sizes.
void plant(StandinSftpServer& s, bf::fuzz::Input& in) {
    s.files["/r/empty"] = bf::testing::standin_dir();
    s.files["/r/few"] = bf::testing::standin_dir();
    s.files["/r/many"] = bf::testing::standin_dir();
    for (int i = 0; i < 3; ++i) s.files["/r/few/f" + std::to_string(i)] = StandinNode{std::string(i * 700, 'a' + i)};
    for (int i = 0; i < 40; ++i) s.files["/r/many/n" + std::to_string(i)] = StandinNode{"x"};
    s.files["/r/few/link"] = bf::testing::standin_link("f0");
    s.files["/r/few/far"] = bf::testing::standin_link("/elsewhere/" + std::string(60, 'z'));
    s.names_per_reply = 1 + in.byte() % 16;
    s.read_most = 1 + static_cast<std::size_t>(in.byte()) * 8;
}

// What went out: the folders whose reads an EOF answered, the handles
// given and those closed.
struct Seen {
    std::set<std::string> ended, given, closed;
    bool changed = false;  // a reply's type or bytes
    bool cut = false;      // the connection went
    // Whether every handle given was closed.
    bool all_closed() const {
        for (const auto& h : given)
            if (!closed.count(h)) return false;
        return true;
    }
};

// What the input does to each reply, and which waiting request is
// answered next.
void steer(StandinSftpServer& s, bf::fuzz::Input& in, Seen& seen) {
    s.pick = [&in](std::size_t waiting) { return in.byte() % 4 == 3 ? in.byte() % waiting : 0; };
    s.tamper = [&in, &seen](const StandinRequest& r, StandinReply& reply) {
        switch (in.byte() % 8) {
            case 4: reply.type = in.byte(), seen.changed = true; break;
            case 5:
                reply.body.resize(reply.body.empty() ? 0 : in.byte() % reply.body.size());
                seen.changed = true;
                break;
            case 6: reply.body.append(in.byte(), static_cast<char>(in.byte())), seen.changed = true; break;
            case 7:
                if (in.byte() % 4 == 0) {
                    seen.cut = true;
                    throw bf::SSHError("CONN_LOST", "SSH connection lost: cut");
                }
                break;
            default: break;
        }
        if (r.type == bf::FXP_READDIR && reply.type == bf::FXP_STATUS && bf::status_code(reply.body) == bf::FX_EOF)
            seen.ended.insert(r.path);
        if ((r.type == bf::FXP_OPEN || r.type == bf::FXP_OPENDIR) && reply.type == bf::FXP_HANDLE)
            if (auto h = bf::handle_in(reply.body)) seen.given.insert(*h);
        if (r.type == bf::FXP_CLOSE)
            if (auto h = bf::handle_in(r.fields)) seen.closed.insert(*h);
    };
}

std::vector<std::string> names_in(const StandinSftpServer& s, const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& [p, n] : s.files)
        if (p.rfind(dir + "/", 0) == 0 && p.find('/', dir.size() + 1) == std::string::npos)
            out.push_back(p.substr(dir.size() + 1));
    return out;
}

void listings(StandinSftpServer& s, const Seen& seen) {
    const std::vector<std::string> dirs = {"/r/empty", "/r/few", "/r/many", "/r/absent"};
    Budget budget;
    bf::FolderListings got;
    try {
        got = bf::list_folders(s, dirs, 4, budget);
    } catch (const bf::SSHError&) {
        return;
    } catch (const bf::SftpStopped&) {
        return;
    }
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (got.listings[i].error) {
            PROMISE(got.listings[i].entries.empty());
            continue;
        }
        PROMISE(seen.ended.count(dirs[i]));
        if (seen.changed) continue;  // a server may say "the end" early
        std::vector<std::string> names;
        for (const auto& e : got.listings[i].entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        PROMISE(names == names_in(s, dirs[i]));
    }
    PROMISE(seen.all_closed() || s.dropped);
}

void links(StandinSftpServer& s) {
    const std::vector<std::string> paths = {"/r/few/link", "/r/few/far", "/r/few/f0", "/r/gone"};
    Budget budget;
    std::vector<bf::LinkRead> got;
    try {
        got = bf::read_links(s, paths, budget);
    } catch (const bf::SSHError&) {
        return;
    }
    PROMISE(got.size() == paths.size());
    std::size_t kept = 0;
    for (const auto& r : got) {
        PROMISE(!(r.target && r.error));
        if (r.target) PROMISE(r.target->size() <= bf::LINK_TARGET_MAX);
        if (r.target) kept += r.target->size();
    }
    PROMISE(kept == budget.bytes);
}

void folders(StandinSftpServer& s) {
    try {
        const auto got = bf::make_folders(s, {"/r/new", "/r/few", "/r/new2"}, 0755);
        PROMISE(got.size() == 3);
    } catch (const bf::SSHError&) {
    }
}

void downloads(StandinSftpServer& s, bf::fuzz::Input& in, const Seen& seen) {
    const std::vector<std::string> paths = {"/r/few/f0", "/r/few/f1", "/r/few/f2", "/r/few/link", "/r/gone"};
    std::vector<std::uint64_t> sizes = {0, 700, 1400, 700, 5};
    sizes[1] -= in.byte() % 3 == 0 ? in.byte() : 0;  // listed smaller than it is now
    std::map<std::size_t, std::size_t> handed;
    const bf::GetBatch::Delivery deliver = [&](std::size_t i, std::string&& content) {
        PROMISE(!handed.count(i));
        handed[i] = content.size();
    };
    bf::GetBatch::Setup setup;
    setup.requests_per_lane = 1 + in.byte() % 64;
    setup.byte_bound = 1 + static_cast<std::size_t>(in.byte()) * 1024;
    setup.handles_per_lane = 1 + in.byte() % 4;
    setup.ask_limits = in.byte() % 2;
    s.announced_handles = 16;
    s.announced_read = static_cast<std::uint64_t>(in.byte()) << 10;
    bf::GetBatch batch(s, paths, sizes, deliver, setup);
    batch.run();
    const auto& out = batch.results();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        PROMISE(handed.count(i) != out[i].has_value());
        if (handed.count(i)) PROMISE(handed[i] <= sizes[i]);
    }
    PROMISE(seen.cut || seen.all_closed() || s.dropped);
}

// What a client's listings showed: /r/old there, /r/new0 absent.
struct Knowledge final : bf::PutKnowledge {
    bool seen_present(const std::string& p) const override { return p == "/r/old"; }
    bool seen_absent(const std::string& p) const override { return p == "/r/new0"; }
    bool single_link(const std::string& p) const override { return p == "/r/old"; }
    void may_exist(const std::string&) override {}
    void note_not_kept(const std::string&) override {}
};

void uploads(StandinSftpServer& s, bf::fuzz::Input& in, const Seen& seen) {
    static const std::vector<std::pair<std::string, std::string>> files = [] {
        const auto& dir = bf::fuzz::setup();
        std::vector<std::pair<std::string, std::string>> out;
        const std::vector<std::pair<std::string, std::string>> planted = {
            {"new0", std::string(3000, 'n')}, {"new1", "one"}, {"old", std::string(900, 'o')}, {"blank", ""}};
        for (const auto& [name, content] : planted) {
            bf::fuzz::write_file(dir / ("up-" + name), content);
            out.emplace_back((dir / ("up-" + name)).string(), "/r/" + name);
        }
        return out;
    }();
    s.files["/r/old"] = StandinNode{"was here", 0100644, bf::testing::STANDIN_LOGIN, 100, 5};
    const std::vector<std::uint32_t> mtimes(files.size(), 1'000'000'000u);
    const std::vector<bf::LocalSource> sources;
    bf::PutBatch::Setup setup;
    setup.posix_rename = in.byte() % 2;
    setup.login_uid = bf::testing::STANDIN_LOGIN;
    setup.requests_per_lane = 1 + in.byte() % 16;
    setup.byte_bound = 1 + static_cast<std::size_t>(in.byte()) * 64;
    setup.handles_per_lane = 1 + in.byte() % 4;
    setup.ask_limits = in.byte() % 2;
    setup.tag = "tag";
    s.announced_handles = 1 + in.byte() % 8;
    Knowledge know;
    bf::PutBatch batch(know, s, files, mtimes, sources, setup);
    batch.run();
    if (seen.cut) return;
    std::set<std::string> ours;
    for (const auto& f : files) ours.insert(f.second);
    bool all_done = batch.left_to_put().empty();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const bool left = std::count(batch.left_to_put().begin(), batch.left_to_put().end(), i) > 0;
        all_done = all_done && !batch.results()[i];
        if (batch.results()[i] || left) continue;
        auto it = s.files.find(files[i].second);
        PROMISE(it != s.files.end());
        PROMISE(it->second.data.size() == (i == 0 ? 3000u : i == 1 ? 3u : i == 2 ? 900u : 0u));
    }
    if (all_done)
        for (const auto& [path, node] : s.files)
            PROMISE(path.rfind("/r/", 0) != 0 || path.find('/', 3) != std::string::npos || ours.count(path) ||
                    node.is_dir());
    PROMISE(seen.all_closed() || s.dropped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::Input in(data, size);
    StandinSftpServer s;
    Seen seen;
    const std::uint8_t which = in.byte() % 5;
    plant(s, in);
    steer(s, in, seen);
    switch (which) {
        case 0: listings(s, seen); break;
        case 1: links(s); break;
        case 2: folders(s); break;
        case 3: downloads(s, in, seen); break;
        default: uploads(s, in, seen); break;
    }
    return 0;
}
