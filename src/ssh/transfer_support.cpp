// Progress, server flavour and line endings of single transfers.
#include "ssh/transfer_support.hpp"

#include "core/local_path.hpp"
#include "core/unique_fd.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/sftp_wire.hpp"
#include "transfer/eol.hpp"
#include "transfer/eol_policy.hpp"
#include "transfer/hostflavor.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace bf {

// The cache key is the server's name, or host and port when that is empty, such as "db1:22". The
// two mutexes are taken one after the other, never together, and both are released before
// detection starts.
std::string host_flavor(SSHSession::Impl& s) {
    std::string key;
    {
        std::lock_guard<std::mutex> g(s.cfg_mu);
        key = s.server_name;
    }
    if (key.empty()) {
        std::lock_guard<std::mutex> g(s.st_mu);
        key = s.host + ":" + std::to_string(s.port);
    }
    // The callback's other two arguments are ignored, and the error text is left empty.
    ExecFn exec = [&](const std::string& cmd, const std::string&, const std::string&) -> ExecResult {
        auto [code, out] = s.run_quiet(cmd, Seconds(30));
        return {code, out, ""};
    };
    return detect_hostflavor(exec, key, "");
}

namespace {

UniqueFd open_source(const std::string& src) {
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throw SSHError("TRANSFER_FAILED", "Cannot read " + src + ": " + std::strerror(errno));
    return in;
}

}  // namespace

void convert_file(const std::string& src, const std::string& dst, const std::string& target_eol) {
    UniqueFd in = open_source(src);
    // The source is opened first, so an unreadable one leaves `dst` untouched. O_TRUNC empties
    // `dst` at once, so it must not be the same file as `src`. Mode 0600 applies only when the
    // file is created here.
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid()) throw SSHError("TRANSFER_FAILED", "Cannot write " + dst + ": " + std::strerror(errno));
    FdStream a(in.get()), b(out.get());
    convert_stream(a, b, target_eol);
}

void convert_file(const std::string& src, int dst_fd, const std::string& target_eol) {
    // An upload's file, read by the rule its sending follows: the converted
    // copy is what is sent.
    UniqueFd in;
    // O_NONBLOCK keeps the open from waiting for a writer when `src` is a FIFO.
    try {
        in = open_local_file(src, O_RDONLY | O_NONBLOCK);
    } catch (const LocalPathError& e) {
        throw SSHError("TRANSFER_FAILED", (e.code() ? "Cannot read " : "Not reading ") + src + ": " + e.what());
    }
    FdStream a(in.get()), b(dst_fd);
    convert_stream(a, b, target_eol);
}

namespace {

std::atomic<PolicyRuleSource*> g_eol_policy_source{nullptr};

}  // namespace

// The policy's say on converting this transfer: "enabled", "disabled" or none.
std::optional<std::string> eol_verdict(const std::string& client_id, const std::string& local_path,
                                       const std::string& remote_path, const char* req_type) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // stores a new one.
    PolicyRuleSource* source = g_eol_policy_source.load();
    if (!source) return std::nullopt;
    json request = {{"type", req_type}, {"local_path", local_path}, {"remote_path", remote_path}};
    return get_eol_policy_verdict(source, client_id, request, req_type);
}

// Null switches the verdicts off. The pointer is not owned here: the source must outlive any
// eol_verdict call using it.
void set_default_eol_policy_source(PolicyRuleSource* source) { g_eol_policy_source.store(source); }

}  // namespace bf
