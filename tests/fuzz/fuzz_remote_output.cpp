// What a server's commands print, as the system reads it: the facts
// command's lines and the piece hasher's answers, checksum output, the
// batched digest lines of a sync, the operating-system probes, the Docker
// and systemd operations, and the commands of a CA deployment (its id -u,
// mktemp -d, sshd -T and the rest), each fed the input as its output.
#include "ca/ca.hpp"
#include "ca/deploy.hpp"
#include "fuzz_support.hpp"
#include "remoteops/docker_manager.hpp"
#include "remoteops/systemd_manager.hpp"
#include "ssh/remote_hash.hpp"
#include "sync/remote_digests.hpp"
#include "transfer/hostflavor.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Answers every command with the next part of the input: an exit code byte
// (0 most of the time), standard output, standard error.
class Script {
public:
    explicit Script(bf::fuzz::Input& in) : in_(in) {}
    bf::ExecResult next() {
        const std::uint8_t c = in_.byte();
        const int code = c < 200 ? 0 : c - 200;
        std::string out = in_.text();
        return {code, std::move(out), in_.text()};
    }

private:
    bf::fuzz::Input& in_;
};

class ScriptedHost : public bf::ca::RemoteHost {
public:
    explicit ScriptedHost(Script& s) : s_(s) {}
    std::vector<bf::json> execute(const std::string&, const std::optional<std::string>&) override {
        auto [code, out, err] = s_.next();
        return {bf::json{{"type", "result"}, {"stdout", out}, {"stderr", err}, {"exit_code", code}}};
    }
    std::vector<bf::json> upload(const std::string&, const std::string&) override {
        auto [code, out, err] = s_.next();
        return {bf::json{{"type", "transfer_complete"}, {"verified", code == 0}}};
    }
    std::optional<bf::ca::RemoteAttrs> lstat(const std::string&) override {
        auto [code, out, err] = s_.next();
        if (code != 0) return std::nullopt;
        return bf::ca::RemoteAttrs{static_cast<std::uint32_t>(out.size()), 0100644u + static_cast<std::uint32_t>(err.size())};
    }

private:
    Script& s_;
};

void lines_of_commands(const std::string& text) {
    bf::RemoteFacts facts;
    std::map<std::uint64_t, std::optional<std::string>> digests;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = text.substr(at, nl - at);
        (void)bf::parse_fact_line(line, facts);
        (void)bf::take_piece_answer(line, 64, facts, digests);
    }
    (void)bf::parse_sha256(text);
    (void)bf::checksum_word(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ca_ready = [] {
        // A CA in the scratch configuration: a deployment reads its public
        // key only.
        bf::fuzz::setup();
        std::filesystem::create_directories(bf::ca::CA_DIR());
        bf::fuzz::write_file(bf::ca::CA_DIR() / "ca_key", "not a key\n");
        bf::fuzz::write_file(bf::ca::CA_DIR() / "ca_key.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA fuzz-ca\n");
        return true;
    }();
    (void)ca_ready;
    bf::fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    Script script(in);
    const bf::ExecFn exec = [&](const std::string&, const std::string&, const std::string&) { return script.next(); };
    switch (choice % 6) {
        case 0: lines_of_commands(std::string(in.rest())); break;
        case 1: {
            const std::vector<std::string> paths = {"a", "b c", "\\d", "e\nf", "-"};
            (void)bf::parse_digest_lines(std::string(in.rest()), paths);
            break;
        }
        case 2: (void)bf::_detect_hostflavor_uncached(exec, "s", "c"); break;
        case 3:
            switch (in.byte() % 7) {
                case 0: (void)bf::docker_ps(exec, "s", "c", true); break;
                case 1: (void)bf::docker_inspect(exec, "s", "c", "web"); break;
                case 2: (void)bf::docker_stats(exec, "s", "c"); break;
                case 3: (void)bf::compose_ps(exec, "s", "c", "/srv/app"); break;
                case 4: (void)bf::docker_restart(exec, "s", "c", "web"); break;
                case 5: (void)bf::compose_up(exec, "s", "c"); break;
                default: (void)bf::compose_down(exec, "s", "c"); break;
            }
            break;
        case 4:
            switch (in.byte() % 4) {
                case 0: (void)bf::service_status(exec, "s", "c", "nginx"); break;
                case 1: (void)bf::service_list(exec, "s", "c"); break;
                case 2: (void)bf::service_logs(exec, "s", "c", "nginx", 50, ""); break;
                default: (void)bf::service_action(exec, "s", "c", "nginx", "restart"); break;
            }
            break;
        default: {
            ScriptedHost host(script);
            const bool dry = in.byte() & 1;
            (void)bf::ca::deploy_to_server(host, "s", "deploy", std::string("pw"), dry);
            break;
        }
    }
    return 0;
}
