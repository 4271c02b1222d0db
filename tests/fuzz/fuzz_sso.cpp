// A single sign-on provider's replies, as the device flow reads them: the
// device authorization, the token polls and the ID token in the last one.
// Whatever the provider sends ends the login with a message of the system's
// own (a runtime or argument error, or the time-out), never a raw error of
// the JSON reader or a crash; the login never waits past its code.
#include "access/sso_auth.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

class ScriptedProvider : public bf::access::SsoHttpClient {
public:
    explicit ScriptedProvider(bf::fuzz::Input& in) : in_(in) {}
    bf::access::HttpResponse post_form(const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                                       const bf::access::HttpOptions&) override {
        if (++calls_ > 8) throw std::runtime_error("provider unreachable");  // bounds the polls of one input
        const std::uint8_t s = in_.byte();
        return {s < 128 ? 200 : 400, in_.text()};
    }

private:
    bf::fuzz::Input& in_;
    int calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::setup();
    static const bf::access::SsoConfig config = bf::access::sso_config_from_dict(bf::json_parse(
        R"({"enabled": true, "default_provider": "corp", "providers": {"corp": {
            "device_authorization_endpoint": "https://idp.example/device",
            "token_endpoint": "https://idp.example/token", "client_id": "bf-cli", "issuer": "https://idp.example"}}})"));
    static double clock = 1.7e9;
    bf::access::set_sso_clock(bf::access::SsoClock{[] { return clock; }, [](bf::Seconds s) { clock += s.count(); }});
    bf::fuzz::Input in(data, size);
    auto provider = std::make_shared<ScriptedProvider>(in);
    bf::access::set_sso_http_client(provider);
    std::streambuf* was = std::cerr.rdbuf();
    std::ostringstream shown;
    std::cerr.rdbuf(shown.rdbuf());  // the sign-in prompt
    try {
        (void)bf::access::login(config, std::nullopt);
        (void)bf::access::status(config, std::nullopt);
    } catch (const std::runtime_error&) {
        // refused, failed or timed out, saying so
    } catch (const std::invalid_argument&) {
    }
    std::cerr.rdbuf(was);
    bf::access::set_sso_http_client(nullptr);
    return 0;
}
