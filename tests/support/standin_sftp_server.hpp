/*
 * Serves SFTP requests from memory, on the caller's thread and without a network. request() and
 * request_owed() merely queue; answers are made when the batch calls settle(), drain(), pump(),
 * advance() or use_lane_with_room(), which all go through answer_one(). That takes one request off
 * the queue, lets carry_out() act on `files` and open_ and write the reply's bytes, and passes
 * these to the request's handler. The public fields are looked at while answering, so a test may
 * change them between calls, and `files` is both the starting state and the result to compare.
 */
#pragma once
// An SFTP server kept in memory behind the RequestQueue a batch runs on: it
// answers in order, as OpenSSH's does, one request at a time when the batch
// waits for replies. Its files, folders and links are plain maps; a test
// (or a fuzzer) may refuse a request, change any reply's type or bytes,
// answer in another order, change a file between two requests or let the
// connection go at any point.
#include "ssh/sftp_pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf::testing {

constexpr std::uint32_t STANDIN_LOGIN = 1000;

struct StandinNode {
    std::string data;  // a file's content; a link's target
    // Holds the file type and the permissions together, as st_mode does: 0100644 is a regular file
    // with 0644.
    std::uint32_t mode = 0100644;
    std::uint32_t uid = STANDIN_LOGIN, gid = 100;
    std::uint32_t mtime = 0;
    std::uint32_t links = 1;
    // The mask leaves the type bits: 0040755 & 0170000 is 0040000, a folder, and 0120777 gives
    // 0120000, a link.
    bool is_dir() const { return (mode & 0170000) == 0040000; }
    bool is_link() const { return (mode & 0170000) == 0120000; }
    // Compares content and attributes together, so that whole maps of nodes can be compared before
    // and after a batch.
    bool operator==(const StandinNode&) const = default;
};

inline StandinNode standin_dir() { return StandinNode{"", 0040755}; }
inline StandinNode standin_link(std::string target) { return StandinNode{std::move(target), 0120777}; }

// A refusal with `code` of the `nth` request of `type` (0 the first) about
// the path that holds `name` (a file, or its temporary copy).
struct Refusal {
    std::uint8_t type = 0;
    // Matched as a substring of the request's path, so a temporary name built around the file's
    // own name fits too.
    std::string name;
    // Counts only requests that fit both type and name. With 1, the first such request is carried
    // out, the second refused and the third carried out again.
    int nth = 0;
    std::uint32_t code = FX_FAILURE;
};

// A request as the stand-in took it.
struct StandinRequest {
    std::uint8_t type = 0;
    // The request's bytes after its id, with the tail already joined on.
    std::string fields;
    // Worked out when the request is queued, from the handles open at that moment.
    std::string path;  // what it is about (a handle's: the path it opened)
    int nth = 0;       // of the requests of its type so far
    // Came through request_owed(). It is kept for the hooks to see; answering treats both kinds
    // alike.
    bool owed = false;
};

// An answer about to go back.
struct StandinReply {
    // The refusal in answer_one() relies on this default, as it fills in the body alone.
    std::uint8_t type = FXP_STATUS;
    std::string body;  // after the id
};

class StandinSftpServer final : public RequestQueue {
public:
    // Keyed by the path exactly as the batch spells it. Parent folders need no entry: is_dir()
    // infers one from an entry directly inside it.
    std::map<std::string, StandinNode> files;
    std::optional<Refusal> refuse;
    // The connection goes before the request of this index is carried out.
    std::optional<std::size_t> cut_at;
    // The connection goes once the request of this index is carried out,
    // before its answer.
    std::optional<std::size_t> cut_after;
    // Requests begun so far, which makes it the index, from 0, of the next one to be answered;
    // cut_at and cut_after are compared with it.
    std::size_t answered = 0;
    std::size_t most_open = 0;  // handles open at once
    bool dropped = false;       // the batch asked for its channel to go
    // Answers limits@openssh.com with this many open handles, and this
    // read size.
    std::optional<std::uint64_t> announced_handles;
    // Used only when announced_handles is set; otherwise the limits request is answered as
    // unsupported.
    std::uint64_t announced_read = 255 * 1024;
    // Must be at least 1, or a listing would never advance to its end. At 100, a folder of 250
    // files takes replies of 100, 100 and 52 names, "." and ".." included, and then an end-of-file
    // status.
    std::size_t names_per_reply = 100;
    // A read gives at most this many bytes (a server that answers short).
    std::size_t read_most = ~std::size_t{0};
    // Called before a request is carried out (a file changed meanwhile).
    std::function<void(const StandinRequest&)> before;
    // May change what is answered.
    std::function<void(const StandinRequest&, StandinReply&)> tamper;
    // Which of the `waiting` requests is answered next (0 the oldest).
    std::function<std::size_t(std::size_t waiting)> pick;

    // RequestQueue
    void request(std::uint8_t type, std::string_view fields, std::string_view tail, Handler handler) override {
        // Copied into strings, because the answer is made later, when the caller's views may no
        // longer be valid.
        add(type, std::string(fields) + std::string(tail), std::move(handler), false);
    }
    void request_owed(std::uint8_t type, std::string_view fields, Handler handler) override {
        add(type, std::string(fields), std::move(handler), true);
    }
    void use_quietest_lane() override {}
    // Handles open, and opens asked that may give one.
    void use_lane_with_room(std::size_t limit) override {
        // A queued open counts already, while a queued close frees its handle only once carried
        // out. With a limit of 2, one open handle and one queued open, held() is 2 and requests
        // are answered until it drops or the queue is empty. It can therefore return with the
        // limit still reached.
        auto held = [&] {
            return open_.size() + static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), [](const Pending& p) {
                       return p.r.type == FXP_OPEN || p.r.type == FXP_OPENDIR;
                   }));
        };
        while (held() >= limit && !queue_.empty()) answer_one();
    }
    // Only noted for the test: the queue and the handles stay as they are.
    void drop_lane() override { dropped = true; }
    std::size_t lanes() const override { return 1; }
    std::size_t in_flight() const override { return queue_.size(); }
    void settle(std::size_t limit) override {
        while (queue_.size() > limit) answer_one();
    }
    // Handlers run inside the loop and may queue more requests; those are answered as well before
    // it returns.
    void drain() override {
        while (!queue_.empty()) answer_one();
    }
    void pump() override {
        // The count is fixed at the start, so requests queued by the handlers wait for a later
        // call. The second test is for handlers that answer requests themselves and so empty the
        // queue early.
        for (std::size_t n = queue_.size(); n > 0 && !queue_.empty(); --n) answer_one();
    }
    void advance() override {
        if (!queue_.empty()) answer_one();
    }
    void flush() override {}  // requests are taken as they come

    // Handles open on the server now.
    std::size_t open_handles() const { return open_.size(); }
    // Requests of `type` taken so far.
    int taken(std::uint8_t type) const {
        auto it = seen_of_type_.find(type);
        return it == seen_of_type_.end() ? 0 : it->second;
    }

private:
    struct Pending {
        StandinRequest r;
        Handler handler;
    };
    // The server's side of one handle, for a file or a folder; CLOSE erases it.
    struct Open {
        std::string path;
        bool dir = false;
        bool reading = false;
        // A copy made at opening, so a file changed in `files` afterwards does not alter what this
        // handle reads. Handles for writing leave it at its defaults and work on `files` directly.
        StandinNode node;                // what was opened, for reads
        std::vector<std::string> names;  // a folder's, for its listing
        // Index in `names` of the next one to send, carried from one READDIR to the next.
        std::size_t listed = 0;
    };

    void add(std::uint8_t type, std::string fields, Handler handler, bool owed) {
        // The increment yields the old count, so the first request of a type gets nth 0. The path
        // is filled in afterwards, as path_of() needs the type and fields in place.
        StandinRequest r{type, std::move(fields), {}, seen_of_type_[type]++, owed};
        r.path = path_of(r);
        queue_.push_back({std::move(r), std::move(handler)});
    }

    void answer_one() {
        // The clamp lets a fuzzer return any number: with three requests waiting, a pick of 7
        // takes index 2. The queue must not be empty here, or size() - 1 would wrap around; the
        // callers see to that.
        std::size_t at = pick ? std::min(pick(queue_.size()), queue_.size() - 1) : 0;
        // Moved out and erased before anything else happens, so that the handler may queue or
        // answer further requests without touching this one.
        Pending p = std::move(queue_[at]);
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
        // With cut_at 2, two requests are answered and the third throws before it changes
        // anything. `answered` is not advanced then, so later calls throw too.
        if (cut_at && answered >= *cut_at) throw SSHError("CONN_LOST", "SSH connection lost: test cut");
        ++answered;
        // Runs ahead of the refusal and of carry_out(), so a change it makes to `files` already
        // shows in this answer.
        if (before) before(p.r);
        StandinReply reply;
        const bool about = refuse && refuse->type == p.r.type && p.r.path.find(refuse->name) != std::string::npos;
        // The counter moves only for requests that fit, thanks to the short circuit. It is not
        // reset when a test sets another refusal, whose nth then goes on from the earlier count.
        if (about && refuse->nth == refused_seen_++) {
            // A status body is a code, a message and a language tag, in that order.
            put_u32(reply.body, refuse->code);
            put_string(reply.body, "refused here");
            put_string(reply.body, "");
        } else {
            Fields f(p.r.fields);
            reply.type = carry_out(p.r.type, f, reply.body);
        }
        // The request has taken effect by now: a success changed into a failure here gives the
        // batch a server whose state disagrees with its answer.
        if (tamper) tamper(p.r, reply);
        // `answered` already includes this request, hence the greater-than: with cut_after 2, the
        // third request is carried out, 3 > 2 holds and its handler is never called.
        if (cut_after && answered > *cut_after) throw SSHError("CONN_LOST", "SSH connection lost: test cut");
        Fields answer(reply.body);
        p.handler(reply.type, answer);
    }

    // The path a request is about.
    std::string path_of(const StandinRequest& r) const {
        Fields f(r.fields);
        try {
            switch (r.type) {
                case FXP_READ:
                case FXP_WRITE:
                case FXP_FSTAT:
                case FXP_FSETSTAT:
                case FXP_READDIR:
                case FXP_CLOSE: {
                    auto it = open_.find(f.str());
                    return it == open_.end() ? std::string() : it->second.path;
                }
                // An extended request starts with the extension's name, which is skipped. The next
                // string is the path, the source in a posix-rename; the limits request has none.
                case FXP_EXTENDED: f.view(); return f.empty() ? std::string() : f.str();
                default: return f.str();
            }
        } catch (const SftpIOError&) {
            // Fields too short to hold a path give an empty one, so odd bytes from a fuzzer do not
            // fail while being queued.
            return {};
        }
    }

    static std::string parent_of(const std::string& path) {
        const auto slash = path.rfind('/');
        // "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
        return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    bool is_dir(const std::string& path) const {
        auto it = files.find(path);
        // An entry of its own decides. Otherwise a path is a folder if something lies directly in
        // it: with only "/srv/x/f" in the map, "/srv/x" is one and "/srv" is not.
        if (it != files.end()) return it->second.is_dir();
        return std::any_of(files.begin(), files.end(), [&](const auto& kv) { return parent_of(kv.first) == path; });
    }
    // Where a path leads, its links followed (a few at most).
    std::string resolved(std::string path) const {
        // Only a link at the path's end is followed, not one in the middle. Links that lead to
        // each other stop after eight hops at whatever path was reached.
        for (int hops = 0; hops < 8; ++hops) {
            auto it = files.find(path);
            if (it == files.end() || !it->second.is_link()) return path;
            const std::string& t = it->second.data;
            // A relative target starts from the link's own folder: "/d/l" pointing to "f" leads to
            // "/d/f".
            path = !t.empty() && t[0] == '/' ? t : parent_of(path) + "/" + t;
        }
        return path;
    }

    static void status(std::string& reply, std::uint32_t code) {
        put_u32(reply, code);
        put_string(reply, code == FX_OK ? "" : "status text");
        put_string(reply, "");
    }
    static void attrs(std::string& reply, const StandinNode& n) {
        // The flags tell the reader which fields follow, and their order is fixed by the protocol:
        // size, owner and group, permissions, then access and modification time. Changing one side
        // means changing the other.
        put_u32(reply, ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME);
        // A link's size is the length of its target, as lstat reports it; a folder gets a fixed
        // 4096.
        put_u64(reply, n.is_link() ? n.data.size() : n.is_dir() ? 4096 : n.data.size());
        put_u32(reply, n.uid);
        put_u32(reply, n.gid);
        put_u32(reply, n.mode);
        put_u32(reply, n.mtime);
        put_u32(reply, n.mtime);
    }
    // Changes only what the request carries; fields it leaves out keep their values.
    void set_attrs(StandinNode& n, Fields& f) {
        const RemoteAttrs a = read_attrs(f);
        if (a.uid) n.uid = *a.uid;
        if (a.gid) n.gid = *a.gid;
        // A client cannot set a file's type: the low twelve bits are taken and the regular type is
        // added, so 0600 becomes 0100600.
        if (a.perms) n.mode = 0100000 | (*a.perms & 07777);
        if (a.mtime) n.mtime = *a.mtime;
    }
    std::string new_handle(Open o) {
        // Numbers are not reused, so a handle used after its CLOSE is not found instead of
        // reaching a newer file.
        const std::string handle = "h" + std::to_string(next_handle_++);
        open_[handle] = std::move(o);
        most_open = std::max(most_open, open_.size());
        return handle;
    }
    // Reads the handle off the front of `f`, so it has to be called before the request's other
    // fields are read. Null for an unknown handle. The pointer stays valid while other handles
    // come and go, until this one is erased.
    Open* handle(Fields& f) {
        auto it = open_.find(f.str());
        return it == open_.end() ? nullptr : &it->second;
    }

    // Writes the reply's body and returns its type. In "return status(...), FXP_STATUS" the comma
    // operator does both: the body is written first, then the type is the value returned.
    std::uint8_t carry_out(std::uint8_t type, Fields& f, std::string& reply) {
        switch (type) {
            case FXP_LSTAT:
            case FXP_STAT: {
                // STAT follows links, LSTAT describes the link itself.
                const std::string path = type == FXP_STAT ? resolved(f.str()) : f.str();
                auto it = files.find(path);
                if (it == files.end() && !is_dir(path)) return status(reply, FX_NO_SUCH_FILE), FXP_STATUS;
                // A folder known only through its contents has no node, so default folder
                // attributes stand in for it.
                attrs(reply, it == files.end() ? standin_dir() : it->second);
                return FXP_ATTRS;
            }
            case FXP_OPEN: {
                const std::string path = f.str();
                const std::uint32_t flags = f.u32();
                // Opening for reading follows links and needs an existing file, and the handle
                // keeps a copy of it. Opening for writing, further down, takes the path as given.
                if (!(flags & FXF_WRITE)) {
                    const std::string at = resolved(path);
                    auto it = files.find(at);
                    if (it == files.end()) return status(reply, FX_NO_SUCH_FILE), FXP_STATUS;
                    if (it->second.is_dir()) return status(reply, FX_FAILURE), FXP_STATUS;
                    put_string(reply, new_handle({at, false, true, it->second, {}, 0}));
                    return FXP_HANDLE;
                }
                if ((flags & FXF_EXCL) && files.count(path)) return status(reply, FX_FAILURE), FXP_STATUS;
                // Makes a node where there is none, with the defaults of StandinNode, to which the
                // attributes sent with the open are then applied.
                StandinNode& n = files[path];
                set_attrs(n, f);
                put_string(reply, new_handle({path, false, false, {}, {}, 0}));
                return FXP_HANDLE;
            }
            case FXP_OPENDIR: {
                const std::string path = f.str();
                if (!is_dir(path)) return status(reply, FX_NO_SUCH_FILE), FXP_STATUS;
                // The names are fixed at opening, so later additions do not show. Only direct
                // children with an entry of their own are listed: for "/d", "/d/a" gives "a",
                // while "/d/s/b" adds nothing.
                Open o{path, true, false, {}, {".", ".."}, 0};
                for (const auto& [p, n] : files)
                    if (p != path && parent_of(p) == path) o.names.push_back(p.substr(p.rfind('/') + 1));
                put_string(reply, new_handle(std::move(o)));
                return FXP_HANDLE;
            }
            case FXP_READDIR: {
                Open* o = handle(f);
                if (!o || !o->dir) return status(reply, FX_FAILURE), FXP_STATUS;
                // The end is a reply of its own, after the one that carried the last names.
                if (o->listed >= o->names.size()) return status(reply, FX_EOF), FXP_STATUS;
                const std::size_t count = std::min(names_per_reply, o->names.size() - o->listed);
                put_u32(reply, static_cast<std::uint32_t>(count));
                for (std::size_t k = 0; k < count; ++k, ++o->listed) {
                    const std::string& name = o->names[o->listed];
                    // Attributes are looked up now and not at opening. "." and ".." normally have
                    // no entry and go out as folders.
                    auto it = files.find(o->path + "/" + name);
                    const StandinNode n = it == files.end() ? standin_dir() : it->second;
                    put_string(reply, name);
                    // Imitates a line of "ls -l". The attributes have no field for the link count,
                    // so this text is the one place where `links` reaches the batch. The
                    // permissions and size in it are fixed; the real ones follow in attrs().
                    put_string(reply, std::string(n.is_dir() ? "d" : n.is_link() ? "l" : "-") + "rw-r--r--    " +
                                          std::to_string(n.links) + " u g 0 Jan  1 00:00 " + name);
                    attrs(reply, n);
                }
                return FXP_NAME;
            }
            case FXP_READLINK: {
                auto it = files.find(f.str());
                if (it == files.end() || !it->second.is_link()) return status(reply, FX_NO_SUCH_FILE), FXP_STATUS;
                // The target travels as a name list of one entry, with an empty long name and
                // attributes whose flags of 0 say that no field follows.
                put_u32(reply, 1);
                put_string(reply, it->second.data);
                put_string(reply, "");
                put_u32(reply, 0);
                return FXP_NAME;
            }
            case FXP_READ: {
                Open* o = handle(f);
                if (!o || !o->reading) return status(reply, FX_FAILURE), FXP_STATUS;
                const std::uint64_t off = f.u64();
                const std::uint32_t len = f.u32();
                const std::string& data = o->node.data;
                // Has to come before the subtraction below, which would wrap for an offset past
                // the end. An empty file gives end-of-file at once.
                if (off >= data.size()) return status(reply, FX_EOF), FXP_STATUS;
                // From a file of 10 bytes, a read of 100 at offset 8 gives 2, or fewer if
                // read_most is smaller.
                const std::size_t n = std::min<std::size_t>({len, read_most, data.size() - off});
                put_string(reply, std::string_view(data).substr(static_cast<std::size_t>(off), n));
                return FXP_DATA;
            }
            case FXP_FSTAT: {
                Open* o = handle(f);
                if (!o || o->dir) return status(reply, FX_FAILURE), FXP_STATUS;
                auto it = files.find(o->path);
                // A handle for reading reports the file as it was opened. One for writing reports
                // its present state, or a default node if the entry has gone.
                attrs(reply, o->reading || it == files.end() ? o->node : it->second);
                return FXP_ATTRS;
            }
            case FXP_WRITE: {
                Open* o = handle(f);
                if (!o) return status(reply, FX_FAILURE), FXP_STATUS;
                StandinNode& n = files.at(o->path);
                const std::uint64_t off = f.u64();
                const std::string_view data = f.view();
                // A write past the end fills the gap with zero bytes: 2 bytes at offset 5 of a
                // 3-byte file make it 7 long. Writes may thus arrive in any order.
                if (n.data.size() < off + data.size()) n.data.resize(off + data.size());
                n.data.replace(off, data.size(), data);
                return status(reply, FX_OK), FXP_STATUS;
            }
            case FXP_FSETSTAT: {
                Open* o = handle(f);
                if (!o) return status(reply, FX_FAILURE), FXP_STATUS;
                set_attrs(files.at(o->path), f);
                return status(reply, FX_OK), FXP_STATUS;
            }
            case FXP_SETSTAT: {
                // Follows links, as chmod does. A folder without an entry of its own has no node
                // to change and counts as missing.
                auto it = files.find(resolved(f.str()));
                if (it == files.end()) return status(reply, FX_NO_SUCH_FILE), FXP_STATUS;
                set_attrs(it->second, f);
                return status(reply, FX_OK), FXP_STATUS;
            }
            case FXP_CLOSE:
                // erase() returns how many it removed, so closing a handle twice fails the second
                // time.
                return status(reply, open_.erase(f.str()) ? FX_OK : FX_FAILURE), FXP_STATUS;
            case FXP_REMOVE:
                return status(reply, files.erase(f.str()) ? FX_OK : FX_NO_SUCH_FILE), FXP_STATUS;
            case FXP_MKDIR: {
                const std::string path = f.str();
                // The second test catches folders that exist only through their contents.
                if (files.count(path) || is_dir(path)) return status(reply, FX_FAILURE), FXP_STATUS;
                files[path] = standin_dir();
                return status(reply, FX_OK), FXP_STATUS;
            }
            case FXP_RENAME:
            case FXP_EXTENDED: {
                // Both renames end with the same two paths. The extended form has its name in
                // front, which must be read first for the paths to line up.
                const bool posix = type == FXP_EXTENDED;
                const std::string name = posix ? f.str() : std::string();
                if (name == "limits@openssh.com" && announced_handles) {
                    // The four numbers go in the order OpenSSH defines: packet length, read
                    // length, write length and open handles.
                    for (std::uint64_t v : {std::uint64_t{256 * 1024}, announced_read, std::uint64_t{255 * 1024},
                                            *announced_handles})
                        put_u64(reply, v);
                    return FXP_EXTENDED_REPLY;
                }
                if (posix && name != "posix-rename@openssh.com") return status(reply, FX_OP_UNSUPPORTED), FXP_STATUS;
                const std::string from = f.str(), to = f.str();
                // A plain rename refuses an existing target, while posix-rename replaces it.
                if (!files.count(from) || (!posix && files.count(to))) return status(reply, FX_FAILURE), FXP_STATUS;
                files[to] = files[from];
                files.erase(from);
                return status(reply, FX_OK), FXP_STATUS;
            }
            default:
                return status(reply, FX_OP_UNSUPPORTED), FXP_STATUS;
        }
    }

    // Oldest at the front; without `pick` that is the one answered next.
    std::deque<Pending> queue_;
    std::map<std::string, Open> open_;
    std::map<std::uint8_t, int> seen_of_type_;
    int refused_seen_ = 0;  // requests the refusal is about, so far
    int next_handle_ = 0;
};

}  // namespace bf::testing
