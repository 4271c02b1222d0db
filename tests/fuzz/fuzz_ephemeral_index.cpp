// The ephemeral certificate index (index.json) as another hand or a damaged
// disk may leave it, read and acted on as the CA commands do: listed with
// each certificate's time left, summed up, purged, revoked by id or by
// server, or added to. Whatever it holds:
//   - an index that cannot be used is refused with a message that names the
//     file (not the JSON reader's own text), and nothing is deleted;
//   - no file outside the certificate folder is ever deleted, whatever
//     path a record names;
//   - a change keeps every record it does not remove, removes only those
//     it says it removed, and deletes only their files.
#include "ca/ephemeral_certs.hpp"
#include "core/config.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Place {
    fs::path dir;      // the certificate folder
    fs::path outside;  // a folder beside it
};

const Place& place() {
    static const Place p = [] {
        const fs::path& root = bf::fuzz::setup();
        Place q{root / "eph", root / "outside"};
        fs::create_directories(q.dir);
        fs::create_directories(q.outside);
        return q;
    }();
    return p;
}

// Files outside the folder that a record may name (a link in the folder
// points at one of them).
const std::vector<std::string> OUTSIDE = {"victim", "victim.pub", "victim-cert.pub"};

// The folder as each run starts: the planted files (made again only when a
// run removed them) and nothing else. The files outside stay as they are:
// a run that removed one has failed.
void plant(const Place& p) {
    static const std::set<std::string> planted = {"a_key", "a_key.pub", "a_key-cert.pub", "b_key", "b_key.pub",
                                                  "link_key"};
    static const bool outside_made = [&] {
        for (const auto& n : OUTSIDE) bf::fuzz::write_file(p.outside / n, "keep");
        return true;
    }();
    (void)outside_made;
    std::error_code ec;
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(p.dir, ec)) {
        const std::string name = e.path().filename().string();
        if (planted.count(name))
            there.insert(name);
        else
            fs::remove_all(e.path(), ec);
    }
    for (const auto& n : planted) {
        if (there.count(n)) continue;
        if (n == "link_key")
            fs::create_symlink(p.outside / "victim", p.dir / n, ec);
        else
            bf::fuzz::write_file(p.dir / n, "cert");
    }
}

bool outside_kept(const Place& p) {
    for (const auto& n : OUTSIDE)
        if (!fs::exists(p.outside / n)) return false;
    return true;
}

// The folder's files but the index and its lock.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("index.json", 0) != 0) out.insert(name);
    }
    return out;
}

std::set<std::string> ids_of(const bf::ca::EphemeralCertManager& m) {
    std::set<std::string> out;
    for (const auto& [id, c] : m._certs) out.insert(id);
    return out;
}

// As `fleetdeck ca ephemeral list` and `status` show them.
void show(const bf::ca::EphemeralCertManager& m) {
    for (const auto& c : m.list_active()) {
        (void)bf::ca::format_remaining(c.remaining_seconds());
        char pct[64];
        std::snprintf(pct, sizeof pct, "%.0f", c.elapsed_percent());
    }
    (void)bf::json_line(m.status_summary());
}

// The index text with "@D" and "@O" written as the certificate folder and
// the folder beside it (made fresh for each run), so that the seeds' paths
// name them.
std::string with_places(std::string_view text, const Place& p) {
    std::string out(text);
    for (std::size_t at = out.find('@'); at != std::string::npos && at + 1 < out.size(); at = out.find('@', at)) {
        const char c = out[at + 1];
        if (c != 'D' && c != 'O') {
            ++at;
            continue;
        }
        const std::string place = (c == 'D' ? p.dir : p.outside).string();
        out.replace(at, 2, place);
        at += place.size();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Place& p = place();
    bf::fuzz::Input in(data, size);
    const std::uint8_t op = in.byte();
    const std::string pick = in.text();
    plant(p);
    bf::fuzz::write_file(p.dir / "index.json", with_places(in.rest(), p));
    const std::set<std::string> before = files_in(p.dir);

    bf::ca::EphemeralCertConfig config;
    config.cert_dir = p.dir;
    std::set<std::string> had;
    try {
        bf::ca::EphemeralCertManager m(config);
        had = ids_of(m);
        const auto records = m._certs;
        show(m);
        std::set<std::string> gone;
        switch (op % 4) {
            case 0:
                for (auto& id : m.purge_expired()) gone.insert(id);
                break;
            case 1:
                if (m.revoke(pick)) gone.insert(pick);
                PROMISE(gone.count(pick) == had.count(pick));
                break;
            case 2: {
                std::set<std::string> of_server;
                for (const auto& [id, c] : m._certs)
                    if (c.server == pick) of_server.insert(id);
                PROMISE(m.revoke_server(pick) == static_cast<int>(of_server.size()));
                gone = of_server;
                break;
            }
            default: {
                bf::ca::EphemeralCert c;
                c.cert_id = pick;
                c.server = "s";
                c.key_path = (p.dir / "new_key").string();
                c.valid_before = 4e9;
                m.add(c);
                had.insert(pick);
                break;
            }
        }
        // What is left is what was there less what the change says it
        // removed, as the index now on disk says too.
        std::set<std::string> left;
        for (const auto& id : had)
            if (!gone.count(id)) left.insert(id);
        PROMISE(ids_of(m) == left);
        PROMISE(ids_of(bf::ca::EphemeralCertManager(config)) == left);
        // Only the files of the removed records went.
        std::set<std::string> named;
        for (const auto& id : gone) {
            const auto& c = records.at(id);
            for (const std::string& f : {c.key_path, c.key_path + ".pub", c.cert_path})
                named.insert(fs::path(f).filename().string());
        }
        const std::set<std::string> after = files_in(p.dir);
        for (const auto& f : before)
            if (!after.count(f)) PROMISE(named.count(f));
    } catch (const std::runtime_error& e) {
        // Refused: named, in the system's own words, and nothing deleted.
        const std::string what = e.what();
        PROMISE(what.find((p.dir / "index.json").string()) != std::string::npos);
        PROMISE(what.find("json.exception") == std::string::npos);
        PROMISE(had.empty());
        PROMISE(files_in(p.dir) == before);
    }
    PROMISE(outside_kept(p));
    return 0;
}
