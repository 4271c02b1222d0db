// The policy encryption key and the ring of replaced keys as they may be
// found (a key file or keyring entry edited by hand, damaged, or another
// program's), kept in the key files or in the OS keyring (an in-memory one
// here), and what acts on them: loading every key a policy may be sealed
// under, rotation, import of a key file and setting a damaged key file
// aside. Whatever the texts hold:
//   - a key is 32 bytes, or the text is refused with a message of the
//     system's own;
//   - the keys a policy may be sealed under are the current one, then the
//     ring's, each once;
//   - a rotation or an import that succeeds keeps the key it replaces at
//     the front of the ring and every key the ring held; one that fails
//     changes nothing;
//   - a damaged key file is set aside whole, a good one never.
#include "core/config.hpp"
#include "core/fileio.hpp"
#include "fuzz_support.hpp"
#include "policy/policy_crypto.hpp"
#include "policy/policy_keystore.hpp"
#include "servers/credentials.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::shared_ptr<bf::InMemoryCredentialBackend> keyring() {
    static const auto k = [] {
        auto b = std::make_shared<bf::InMemoryCredentialBackend>();
        bf::set_credential_backend(b);
        return b;
    }();
    return k;
}

// Where the key and the ring are, as texts (no value: not there).
struct Stored {
    std::optional<std::string> key, ring;
    bool operator==(const Stored&) const = default;
};

Stored stored(const bf::AppConfig& config) {
    if (config.policy_encryption_key_source == "keyring")
        return {keyring()->password(bf::POLICY_KEY_CREDENTIAL), keyring()->password(bf::POLICY_PREVIOUS_KEYS_CREDENTIAL)};
    return {bf::read_file(bf::DEFAULT_POLICY_KEY_FILE()), bf::read_file(bf::PREVIOUS_POLICY_KEYS_FILE())};
}

void store(const bf::AppConfig& config, const Stored& s) {
    std::error_code ec;
    fs::remove_all(bf::KEYS_DIR(), ec);
    keyring()->remove(bf::POLICY_KEY_CREDENTIAL);
    keyring()->remove(bf::POLICY_PREVIOUS_KEYS_CREDENTIAL);
    if (config.policy_encryption_key_source == "keyring") {
        if (s.key) keyring()->store(bf::POLICY_KEY_CREDENTIAL, s.key, std::nullopt);
        if (s.ring) keyring()->store(bf::POLICY_PREVIOUS_KEYS_CREDENTIAL, s.ring, std::nullopt);
        return;
    }
    fs::create_directories(bf::KEYS_DIR());
    if (s.key) bf::fuzz::write_file(bf::DEFAULT_POLICY_KEY_FILE(), *s.key);
    if (s.ring) bf::fuzz::write_file(bf::PREVIOUS_POLICY_KEYS_FILE(), *s.ring);
}

// A text of the input: none, the text itself, or (to reach the keys behind
// the parsing) a key made of it in base64 with a line end, or a ring of a
// few such keys, the first repeated. `made`: the (first) key so made.
std::optional<std::string> text_of(bf::fuzz::Input& in, std::optional<std::string>* made = nullptr) {
    const std::uint8_t form = in.byte();
    std::string t = in.text();
    if (form % 4 == 0) return std::nullopt;
    if (form % 4 == 1) return t;
    t.resize(bf::POLICY_KEY_SIZE, '\x5a');
    if (made) *made = t;
    std::string line = bf::base64_encode(t) + "\n";
    if (form % 4 == 3) line += bf::base64_encode(std::string(bf::POLICY_KEY_SIZE, '\x01')) + "\r\n\n" + line;
    return line;
}

struct Keys {
    std::optional<std::string> current;
    std::vector<std::string> ring;
};

// The keys as loaded, or no value when a text is refused (a runtime error
// that says where).
std::optional<Keys> load(const bf::AppConfig& config) {
    Keys k;
    try {
        k.current = bf::load_key(config);
        k.ring = bf::load_previous_keys(config);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        PROMISE(what.find("does not hold") != std::string::npos);
        return std::nullopt;
    }
    if (k.current) PROMISE(k.current->size() == bf::POLICY_KEY_SIZE);
    for (const auto& r : k.ring) PROMISE(r.size() == bf::POLICY_KEY_SIZE);
    // Every key a policy may be sealed under: the current, then the ring's
    // in order, each once.
    std::vector<std::string> all;
    if (k.current) all.push_back(*k.current);
    for (const auto& r : k.ring)
        if (std::find(all.begin(), all.end(), r) == all.end()) all.push_back(r);
    PROMISE(bf::decryption_keys(config) == all);
    return k;
}

// After a key replaced `before`'s current one: the ring starts with it
// and keeps every key it held.
void ring_kept(const Keys& before, const Keys& after) {
    PROMISE(before.current);
    PROMISE(!after.ring.empty() && after.ring.front() == *before.current);
    for (const auto& r : before.ring) PROMISE(std::find(after.ring.begin(), after.ring.end(), r) != after.ring.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& scratch = bf::fuzz::setup();
    bf::fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    bf::AppConfig config;
    config.policy_encryption_key_source = choice & 0x80 ? "keyring" : "file";
    Stored was;
    was.key = text_of(in);
    was.ring = text_of(in);
    std::optional<std::string> imported_key;
    const std::optional<std::string> imported = text_of(in, &imported_key);
    if (config.policy_encryption_key_source == "keyring") {
        // An entry without content is no entry.
        if (was.key && was.key->empty()) was.key.reset();
        if (was.ring && was.ring->empty()) was.ring.reset();
    }
    store(config, was);
    const std::optional<Keys> before = load(config);
    PROMISE(stored(config) == was);  // loading changes nothing

    switch (choice % 3) {
        case 0: {
            bf::KeyRotationResult r;
            try {
                r = bf::rotate_key(config, false);
            } catch (const std::runtime_error&) {
                PROMISE(!before || !before->current);
                PROMISE(stored(config) == was);
                break;
            }
            PROMISE(before && before->current && r.status == "success");
            const auto after = load(config);
            PROMISE(after && after->current && *after->current != *before->current);
            ring_kept(*before, *after);
            break;
        }
        case 1: {
            const fs::path file = scratch / "import.key";
            std::error_code ec;
            fs::remove(file, ec);
            if (imported) bf::fuzz::write_file(file, *imported);
            try {
                bf::import_key(file, config);
            } catch (const std::runtime_error&) {
                PROMISE(stored(config) == was);
                break;
            }
            // The key is the imported one (a ring damaged before stays as
            // it was: nothing replaced could go into it).
            const auto now = bf::load_key(config);
            PROMISE(now);
            if (imported_key) PROMISE(*now == *imported_key);
            if (before && before->current && *before->current != *now) {
                const auto after = load(config);
                PROMISE(after);
                ring_kept(*before, *after);
            }
            break;
        }
        default: {
            bool refused = false;
            try {
                (void)bf::load_key(config);
            } catch (const std::runtime_error&) {
                refused = true;
            }
            const bool in_file = config.policy_encryption_key_source != "keyring";
            const auto aside = bf::set_aside_damaged_key_file(config);
            PROMISE(aside.has_value() == (refused && in_file));
            if (!aside) {
                PROMISE(stored(config) == was);
                break;
            }
            PROMISE(bf::read_file(*aside) == was.key);
            PROMISE(!fs::exists(bf::DEFAULT_POLICY_KEY_FILE()));
            break;
        }
    }
    return 0;
}
