/*
 * Lets a test change files after a sync has scanned them and before it moves any content.
 * PausingTarget opens the session's real remote side and wraps it in a PausingRemote together with
 * a copy of the hook. The wrapper forwards each call unchanged, and those that move file content
 * go through pause() first. run_sync sends a request through the real handler against such a
 * target and hands back the final reply.
 */
#pragma once
// A sync over a real session with a step run once, right before the first
// file is read or written: the moment between the scan and the transfer.
#include "ssh/ssh_session.hpp"
#include "sync/sftp_remote.hpp"
#include "sync/sync_handler.hpp"
#include "sync_replies.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace bf::testing {

// The session's remote side, with `before_transfer` run once, right before
// the first file is read: the moment between scan and read.
class PausingRemote : public RemoteFs {
public:
    PausingRemote(std::unique_ptr<RemoteFs> inner, std::function<void()> hook)
        : in_(std::move(inner)), hook_(std::move(hook)) {}
    std::vector<DirEntry> listdir(const std::string& p) override { return in_->listdir(p); }
    std::optional<std::string> readlink(const std::string& p) override { return in_->readlink(p); }
    void put(const std::string& l, const std::string& r, double m) override {
        pause();
        in_->put(l, r, m);
    }
    void put_copy(const FileCopy& f) override {
        pause();
        in_->put_copy(f);
    }
    void get(const std::string& r, const std::string& l, bool d) override {
        pause();
        in_->get(r, l, d);
    }
    void get_copy(const FileCopy& f, const std::string& l) override {
        pause();
        in_->get_copy(f, l);
    }
    // Removals and directory changes do not pause: directories made ahead of the first transfer
    // exist when the hook runs, and a sync with nothing to transfer does not run it.
    void remove(const std::string& p) override { in_->remove(p); }
    void mkdir(const std::string& p) override { in_->mkdir(p); }
    void rmdir(const std::string& p) override { in_->rmdir(p); }
    void close() override { in_->close(); }
    std::optional<std::string> attributes_not_kept() const override { return in_->attributes_not_kept(); }
    std::optional<std::uint32_t> login_uid() override { return in_->login_uid(); }
    // The calls for many paths are forwarded as such, so the inner side's own batching stays in
    // use.
    std::vector<DirListing> listdirs(const std::vector<std::string>& p) override { return in_->listdirs(p); }
    std::vector<LinkRead> readlinks(const std::vector<std::string>& p) override {
        return in_->readlinks(p);
    }
    std::vector<std::optional<std::string>> mkdirs(const std::vector<std::string>& p) override { return in_->mkdirs(p); }
    // One pause covers the batch: the hook runs before its first file, not between files.
    std::vector<std::optional<std::string>> put_many(const FileCopies& f) override {
        pause();
        return in_->put_many(f);
    }
    std::vector<std::optional<std::string>> get_many(const FileCopies& f, const Delivery& d) override {
        pause();
        return in_->get_many(f, d);
    }

private:
    void pause() {
        // The member is emptied before the hook is called, so a hook that throws or leads back
        // here is not run twice. An empty hook is skipped, as calling an empty std::function
        // throws.
        if (hook_) std::exchange(hook_, {})();
    }
    std::unique_ptr<RemoteFs> in_;
    std::function<void()> hook_;
};

class PausingTarget : public SyncTarget {
public:
    PausingTarget(SSHSession& s, std::function<void()> hook) : inner_(s), hook_(std::move(hook)) {}
    bool transport_active() override { return inner_.transport_active(); }
    std::unique_ptr<RemoteFs> open_remote() override {
        // The hook is copied, not moved, so it runs once for each remote opened rather than once
        // for the target; what it captured by reference is shared between them.
        return std::make_unique<PausingRemote>(inner_.open_remote(), hook_);
    }

private:
    SessionSyncTarget inner_;
    std::function<void()> hook_;
};

// Takes the raw request and validates it here, so tests can pass plain json. Of the replies only
// the last is returned, or a null json if there were none.
inline json run_sync(SyncTarget& target, const json& request) {
    const std::vector<json> out = replies_of([&](Socket& daemon_side) {
        run_sync_request(daemon_side, target, SyncRequest.validate(request), "web", get_logger("brackenfold.daemon"))
            .send(daemon_side);
    });
    return out.empty() ? json() : out.back();
}

}  // namespace bf::testing
