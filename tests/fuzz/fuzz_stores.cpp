// The system's own store files as another hand (or a damaged disk) may
// leave them: the host-key trustbook, servers.json, server_groups.json,
// config.json, sso_tokens.json, rbac_users.json and env.json, each read by
// what reads it. A file that cannot be used is refused with a message of
// the system's own (a runtime or argument error), never a raw error of the
// JSON reader or a crash.
#include "access/rbac.hpp"
#include "access/sso_auth.hpp"
#include "core/config.hpp"
#include "fuzz_support.hpp"
#include "groups/server_groups.hpp"
#include "servers/servers.hpp"
#include "servers/trustbook.hpp"
#include "startup/envinject.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

const bf::json& sso_settings() {
    static const bf::json s = bf::json_parse(R"({"enabled": true, "default_provider": "corp",
        "providers": {"corp": {"device_authorization_endpoint": "https://idp.example/device",
                               "token_endpoint": "https://idp.example/token", "client_id": "bf-cli"}}})");
    return s;
}

void read_store(std::uint8_t which, std::string_view text) {
    switch (which % 7) {
        case 0:
            bf::fuzz::write_file(bf::TRUSTBOOK_FILE(), text);
            (void)bf::trustbook_damage();
            (void)bf::list_trustbook();
            (void)bf::lookup_host_key("web.example.com", 22);
            break;
        case 1:
            bf::fuzz::write_file(bf::SERVERS_FILE(), text);
            (void)bf::profile_store_damage();
            (void)bf::list_servers();
            (void)bf::get_server("web");
            break;
        case 2:
            bf::fuzz::write_file(bf::GROUPS_FILE(), text);
            (void)bf::group_store_damage();
            (void)bf::list_groups();
            (void)bf::get_group("prod");
            break;
        case 3:
            bf::fuzz::write_file(bf::CONFIG_FILE(), text);
            (void)bf::load_config();
            break;
        case 4: {
            bf::fuzz::write_file(bf::access::sso_token_file(), text);
            const auto c = bf::access::sso_config_from_dict(sso_settings());
            (void)bf::access::status(c, std::string("corp"));
            (void)bf::access::verify_access_token("corp", "AT-1");
            break;
        }
        case 5: {
            bf::fuzz::write_file(bf::access::rbac_users_file(), text);
            bf::access::RBACManager m(bf::access::rbac_config_from_dict(bf::json::object()));
            (void)m.list_users();
            (void)m.status_summary();
            break;
        }
        default:
            bf::fuzz::write_file(bf::ENV_FILE(), text);
            (void)bf::load_env_file(bf::ENV_FILE());
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::setup();
    bf::fuzz::Input in(data, size);
    const std::uint8_t which = in.byte();
    try {
        read_store(which, in.rest());
    } catch (const std::runtime_error&) {
        // refused, saying which file and why
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
