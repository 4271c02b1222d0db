// policy: the policy encryption key (keygen, rotate-key, export-key,
// import-key), encrypted policy files (encrypt, decrypt) and policy signing
// (keygen-signing, sign, verify). All of it is local: no daemon.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "policy/policy_crypto.hpp"
#include "policy/policy_keystore.hpp"
#include "policy/policy_signing.hpp"
#include "servers/credentials.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace bf::fleetdeck {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Carries out the policy subcommands, which cmd_policy at the end picks by action name. Handlers
// mostly share one path: load the configuration, check inputs, take a PolicyKeyLock where an
// encryption key is used directly, call the policy library, then print one result line. Errors
// from the library are reworded and passed to fail with exit code 1. Encryption keys held in local
// strings are wiped once used, and on the handled error paths before fail is reached. A change of
// key source is written to the configuration after the key operation has succeeded, so a failed
// one leaves the stored setting alone.
const char* const kEmDash = " \u2014 ";

// A path as it is shown: no "." components, no repeated or trailing slashes.
std::string normal_path(const std::string& text) {
    // Remembered now because the split below drops empty parts, and with them the leading slash.
    // "/a//./b/" becomes "/a/b", "/" stays "/", and an empty text or "./" becomes ".". A ".." part
    // is kept as it is, since removing it could name another file when a link is involved.
    const bool absolute = !text.empty() && text[0] == '/';
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The bound is inclusive: after a trailing slash pos equals the size, substr gives an empty
    // part and that part is dropped. A last part sets pos to size + 1, which ends the loop.
    while (pos <= text.size()) {
        std::size_t next = text.find('/', pos);
        if (next == std::string::npos) next = text.size();
        std::string part = text.substr(pos, next - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = next + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "/";
        out += parts[i];
    }
    return out.empty() ? "." : out;
}
std::string normal_path(const fs::path& p) { return normal_path(p.string()); }

// The last extension of a file name; a leading dot starts none.
std::string suffix_of(const std::string& name) {
    const std::size_t i = name.rfind('.');
    // A name that ends in a dot has no extension either: "rules." gives "", while
    // "rules.prod.json" gives ".json" and ".json" alone gives "".
    if (i == std::string::npos || i == 0 || i + 1 == name.size()) return "";
    return name.substr(i);
}

bool ends_with(const std::string& s, const std::string& end) {
    // The size test must come first. With a shorter s the unsigned subtraction would wrap and
    // compare would throw out_of_range.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A non-empty text option as a path.
std::optional<fs::path> path_opt(const Args& args, const char* dest) {
    auto v = opt_text(args, dest);
    // Empty text counts as an option not given, so callers using value_or fall back to their
    // default path.
    if (!v || v->empty()) return std::nullopt;
    return fs::path(*v);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    // The error_code overload turns a failed lookup, such as a folder that may not be searched,
    // into false instead of an exception; callers then report the file as not found. Links are
    // followed, so a link to a regular file passes.
    return fs::is_regular_file(p, ec);
}

// Switches only the configuration in memory, so that the key calls that follow work on the
// keyring. The stored setting changes later, through save_key_source.
void require_keyring(AppConfig& config) {
    if (!is_keyring_available()) fail("Error: OS keyring is not available. Cannot use --keyring mode.", 1);
    config.policy_encryption_key_source = "keyring";
}

// Writes the configuration back with this run's one change (the key source,
// with --keyring), re-read under the configuration's lock so that settings
// another program changed meanwhile stay.
void save_key_source(bool keyring) {
    update_config([&](AppConfig& c) {
        // False means leave the stored source as it is, not go back to the key file.
        if (keyring) c.policy_encryption_key_source = "keyring";
    });
}

// Decrypted policies are written with their members sorted at every depth.

// rules.json -> rules.policy.enc, rules.prod.json -> rules.policy.enc,
// anything else gets ".policy.enc" appended.
fs::path default_encrypted_path(const fs::path& input) {
    const std::string name = input.filename().string();
    if (suffix_of(name) != ".json") return fs::path(input.string() + ".policy.enc");
    // The 5 is the length of ".json", which the test above has proved to be there. One more
    // extension is then cut from the stem: "rules.prod.json" goes to "rules.prod" and on to
    // "rules", while "a.b.c.json" keeps "a.b". A name such as "rules.yaml" has already returned as
    // "rules.yaml.policy.enc".
    std::string stem = name.substr(0, name.size() - 5);
    const std::string inner = suffix_of(stem);
    if (!inner.empty()) stem.resize(stem.size() - inner.size());
    return input.parent_path() / (stem + ".policy.enc");
}

}  // namespace

void _policy_keygen(const Args& args) {
    AppConfig config = load_config();
    const bool keyring = args.get_bool_or("keyring", false);
    const bool force = args.get_bool_or("force", false);
    if (keyring) require_keyring(config);
    // Taken before the existing key is looked for and held to the end, so the check and the
    // replacement form one step for others that take this lock.
    PolicyKeyLock lock;
    std::optional<std::string> existing;
    try {
        existing = load_key(config);
    } catch (const std::runtime_error&) {
        // A key file that holds no key is what --force is for: it is kept
        // aside, not lost, and replaced.
        std::optional<fs::path> aside;
        if (force) aside = set_aside_damaged_key_file(config);
        // Without --force, or when there was nothing to set aside, the original exception goes on
        // unchanged. After a successful move existing is still empty, so the run continues as if
        // no key had been stored.
        if (!aside) throw;
        err_line("Warning: The key file " + normal_path(DEFAULT_POLICY_KEY_FILE()) + " does not hold a key; moved it to " +
                 normal_path(*aside) + ".");
    }
    // Only the presence of a key matters from here on. Wiping the text leaves the optional
    // engaged, so the test on the next line still works, and the key is gone from this string
    // before fail can leave the function.
    if (existing) wipe(*existing);
    if (existing && !force) fail("Error: An encryption key already exists. Use --force to overwrite.", 1);
    std::string key = generate_key();
    try {
        // What the key replaced by --force sealed stays readable.
        replace_key(key, config);
    } catch (const std::runtime_error& e) {
        wipe(key);
        fail(std::string("Error: ") + e.what(), 1);
    } catch (const std::invalid_argument& e) {
        wipe(key);
        fail(std::string("Error: ") + e.what(), 1);
    }
    wipe(key);
    // Comes after replace_key on purpose: in the other order a failed store could leave the
    // configuration pointing at a keyring that lacks the key.
    save_key_source(keyring);
    const std::string place = keyring ? "OS keyring" : "file (" + normal_path(DEFAULT_POLICY_KEY_FILE()) + ")";
    out_line("Policy encryption key generated and stored (" + place + ").");
}

void _policy_rotate_key(const Args& args) {
    AppConfig config = load_config();
    const bool keyring = args.get_bool_or("keyring", false);
    const bool re_encrypt = args.get_bool_or("re_encrypt", false);
    if (keyring) require_keyring(config);
    // Checked after require_keyring, so with --keyring the key is looked up under the keyring
    // setting.
    if (!load_key(config)) fail("Error: No existing encryption key found. Use 'policy keygen' first.", 1);
    KeyRotationResult result;
    try {
        result = rotate_key(config, re_encrypt);
    } catch (const std::runtime_error& e) {
        fail(std::string("Error: ") + e.what(), 1);
    } catch (const std::invalid_argument& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    // A rotation can fail in two ways: by an exception, handled above, or by a result whose status
    // is "error". Both end here, before the key source is saved.
    if (result.status == "error") fail("Error: " + result.message, 1);
    save_key_source(keyring);
    out_line(result.message);
    // Errors for single items do not undo the rotation; they are listed below its message and the
    // command still ends normally.
    for (const auto& item : result.errors) err_line("  Error: " + item);
}

void _policy_export_key(const Args& args) {
    const AppConfig config = load_config();
    const fs::path path(text_or_empty(args, "output"));
    try {
        export_key(config, path);
    } catch (const std::runtime_error& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    out_line("Key exported to " + normal_path(path) + " -- store securely offline.");
}

void _policy_import_key(const Args& args) {
    const AppConfig config = load_config();
    const fs::path path(text_or_empty(args, "input"));
    try {
        import_key(path, config);
    } catch (const std::runtime_error& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    // Import has no keyring option of its own: the key went where the loaded configuration says,
    // so the stored source must stay as it is.
    save_key_source(false);
    out_line("Key imported from " + normal_path(path) + ".");
}

void _policy_encrypt(const Args& args) {
    const AppConfig config = load_config();
    const fs::path input(text_or_empty(args, "input"));
    std::optional<fs::path> output = path_opt(args, "output");
    // A missing input option arrives as an empty path, which fails this test and is shown as ".".
    if (!is_file(input)) fail("Error: Input file not found: " + normal_path(input), 1);
    // Sealed and written before or after a rotation, never across one.
    PolicyKeyLock lock;
    auto key = load_key(config);
    if (!key) fail("Error: No encryption key found. Use 'policy keygen' first.", 1);

    json doc;
    try {
        auto text = read_file(input);
        if (!text) throw std::runtime_error("No such file or directory");
        // rfind with position 0 looks at the start of the text and nowhere else. The mark gets its
        // own message here, ahead of the JSON parser.
        if (text->rfind("\xEF\xBB\xBF", 0) == 0)
            throw std::runtime_error("the file begins with a UTF-8 byte-order mark");
        doc = json_parse_exact(*text);
    } catch (const std::exception& e) {
        wipe(*key);
        fail(std::string("Error: Cannot read input file: ") + e.what(), 1);
    }
    if (!doc.is_object()) {
        // This throw and the one for "__header" lie outside the try blocks of this function, so
        // the key has to be wiped by hand first.
        wipe(*key);
        throw std::invalid_argument("the policy file does not hold a JSON object");
    }
    json header = json::object();
    // The header travels beside the body, not inside it, so it is lifted out of the document
    // before sealing. A file without "__header" starts from an empty object. decrypt puts the
    // member back, which lets its output be edited and encrypted again.
    if (auto it = doc.find("__header"); it != doc.end()) {
        if (!it->is_object()) {
            wipe(*key);
            throw std::invalid_argument("'__header' is not a JSON object");
        }
        // Copied before the erase, which makes the iterator invalid.
        header = *it;
        doc.erase("__header");
    }
    complete_encrypted_header(header);
    if (!output) output = default_encrypted_path(input);
    try {
        write_encrypted_policy(*output, doc, header, *key);
    } catch (const std::exception& e) {
        wipe(*key);
        fail(std::string("Error: Encryption failed: ") + e.what(), 1);
    }
    wipe(*key);
    out_line("Encrypted: " + normal_path(input) + " -> " + normal_path(*output));
}

void _policy_decrypt(const Args& args) {
    const AppConfig config = load_config();
    const fs::path input(text_or_empty(args, "input"));
    const std::optional<fs::path> output = path_opt(args, "output");
    if (!is_file(input)) fail("Error: Input file not found: " + normal_path(input), 1);
    PolicyKeyLock lock;
    // The current key, then the ones it replaced.
    std::vector<std::string> keys = decryption_keys(config);
    if (keys.empty()) fail("Error: No encryption key found. Use 'policy keygen' or 'policy import-key'.", 1);
    auto wipe_keys = [&] {
        for (auto& k : keys) wipe(k);
    };
    json header, body;
    try {
        // tie assigns to variables declared outside the try block, because both are needed after
        // the keys have been wiped.
        std::tie(header, body) = decrypt_policy(input, keys);
    } catch (const PolicyDecryptionError& e) {
        wipe_keys();
        fail(std::string("Error: ") + e.what(), 1);
    }
    wipe_keys();
    // Stored under the name that encrypt looks for. A body member already called "__header" would
    // be replaced.
    body["__header"] = header;
    const std::string text = json_pretty(json_sorted(body));
    if (!output) {
        out_json_block(text);
        return;
    }
    try {
        // The text is now plaintext policy, so the file is readable and writable by its owner
        // alone.
        atomic_write(*output, text, 0600);
    } catch (const std::system_error& e) {
        fail(std::string("Error: Cannot write output file: ") + e.what(), 1);
    }
    out_line("Decrypted: " + normal_path(input) + " -> " + normal_path(*output));
}

void _policy_keygen_signing(const Args& /*args*/) {
    std::pair<fs::path, fs::path> paths;
    try {
        // This is the folder where sign and verify look when no key path is given.
        paths = generate_signing_keypair(KEYS_DIR());
    } catch (const std::exception& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    out_line("Signing keypair generated:");
    out_line("  Private key: " + normal_path(paths.first) + "  (keep offline!)");
    out_line("  Public key:  " + normal_path(paths.second) + "  (distribute to daemon machines)");
}

namespace {

// Readers (verify, the daemon) tell the three signed forms apart by the
// file's name. The form a name stands for, or no value for other names.
enum class SignedForm { Json, Binary, Encrypted };
std::optional<SignedForm> form_by_name(const fs::path& p) {
    const std::string name = p.filename().string();
    // The ending decides, not the content: "rules.policy.enc" is Encrypted, "rules.json" is Json,
    // and "rules.enc" or "rules.signed" has no value.
    if (ends_with(name, ".policy.signed")) return SignedForm::Binary;
    if (ends_with(name, ".policy.enc")) return SignedForm::Encrypted;
    if (suffix_of(name) == ".json") return SignedForm::Json;
    return std::nullopt;
}

const char* form_text(SignedForm f) {
    // There is no default case, so compilers that check enum switches can point out a form added
    // later without a text. The return below covers values outside the enumerators.
    switch (f) {
        case SignedForm::Binary: return "a binary signed policy (.policy.signed)";
        case SignedForm::Encrypted: return "a signed and encrypted policy (.policy.enc)";
        case SignedForm::Json: return "a signed JSON policy (.json)";
    }
    return "";
}

}  // namespace

void _policy_sign(const Args& args) {
    const fs::path input(text_or_empty(args, "input"));
    const fs::path key_path = path_opt(args, "key").value_or(KEYS_DIR() / "policy_signing.key");
    const std::optional<fs::path> output = path_opt(args, "output");
    const bool encrypt = args.get_bool_or("encrypt", false);
    bool binary = args.get_bool_or("binary", false);

    if (!is_file(input)) fail("Error: Input file not found: " + normal_path(input), 1);
    if (!is_file(key_path)) {
        err_line("Error: Signing key not found: " + normal_path(key_path));
        fail("  Generate one with: fleetdeck policy keygen-signing", 1);
    }
    SigningPrivateKey private_key;
    try {
        private_key = load_signing_private_key(key_path);
    } catch (const std::exception& e) {
        fail(std::string("Error: Cannot load signing key: ") + e.what(), 1);
    }

    // A plaintext signature written under a .policy.signed name would be
    // read as the binary form and rejected: that name gets the binary form.
    // Any other mismatch between the name and the form is refused.
    if (output) {
        // Encrypt wins when both flags are given, the same order as the signing branches below.
        const SignedForm asked = encrypt ? SignedForm::Encrypted : binary ? SignedForm::Binary : SignedForm::Json;
        const std::optional<SignedForm> named = form_by_name(*output);
        // With no flags, "out.policy.signed" turns binary on. With --binary, "out.json" is
        // refused, and so is "out.policy.signed" with --encrypt. A name that stands for no form,
        // such as "out.bin", is accepted for whichever form was asked.
        if (asked == SignedForm::Json && named == SignedForm::Binary) {
            binary = true;
        } else if (named && *named != asked) {
            fail("Error: " + normal_path(*output) + " would be read as " + form_text(*named) + ", but " +
                     form_text(asked) + " was asked for; choose an output name with the matching ending.",
                 1);
        }
    }

    std::string line;
    try {
        // Lives for the whole try block, so the encryption key cannot be rotated by a holder of
        // the same lock between loading it and writing the sealed file.
        PolicyKeyLock lock;
        if (encrypt) {
            const AppConfig config = load_config();
            auto enc_key = load_key(config);
            if (!enc_key) fail("Error: No encryption key found. Use 'policy keygen' first.", 1);
            fs::path written;
            try {
                written = sign_encrypted_policy(input, private_key, *enc_key, output);
            } catch (...) {
                wipe(*enc_key);
                throw;
            }
            wipe(*enc_key);
            line = "Signed+encrypted: " + normal_path(input) + " -> " + normal_path(written);
        } else if (binary) {
            line = "Signed (binary): " + normal_path(input) + " -> " + normal_path(sign_to_binary(input, private_key, output));
        } else {
            line = "Signed: " + normal_path(input) + " -> " + normal_path(sign_plaintext_json(input, private_key, output));
        }
    } catch (const std::exception& e) {
        fail(std::string("Error: Signing failed: ") + e.what(), 1);
    }
    // Printed after the try block, when the file has been written and the lock released.
    out_line(line);
}

void _policy_verify(const Args& args) {
    const fs::path pub_path = path_opt(args, "pubkey").value_or(KEYS_DIR() / "policy_signing.pub");
    const bool all = args.get_bool_or("all", false);
    if (!is_file(pub_path)) fail("Error: Public key not found: " + normal_path(pub_path), 1);
    SigningPublicKey public_key;
    try {
        public_key = load_signing_public_key(pub_path);
    } catch (const std::exception& e) {
        fail(std::string("Error: Cannot load public key: ") + e.what(), 1);
    }

    if (all) {
        const AppConfig config = load_config();
        const fs::path dir = configured_policy_dir(config);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) fail("Error: Policy directory not found: " + normal_path(dir), 1);
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(dir); it != fs::directory_iterator(); ++it) entries.push_back(it->path());
        // Directory listing order is unspecified; sorting by name makes the report the same from
        // run to run.
        std::sort(entries.begin(), entries.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        int taken = 0, passed = 0, failed = 0, skipped = 0;
        for (const auto& entry : entries) {
            const std::string name = entry.filename().string();
            // Other names are passed over without being counted. That includes ".policy.enc"
            // files, which can be checked one at a time with --input.
            if (suffix_of(name) != ".json" && !ends_with(name, ".policy.signed")) continue;
            ++taken;
            try {
                // Found by listing the folder: a link is not followed and a
                // FIFO or device is not opened, so nothing blocks.
                std::optional<std::string> data;
                try {
                    data = read_regular_file(entry);
                } catch (const std::system_error& e) {
                    // The change of type decides the verdict: system_error derives from
                    // runtime_error and would land in the last handler as FAIL, whereas
                    // invalid_argument is reported as SKIP. A file that vanished after the listing
                    // takes the same route.
                    throw std::invalid_argument("Cannot read file " + entry.string() + ": " + e.code().message());
                }
                if (!data) throw std::invalid_argument("Cannot read file " + entry.string() + ": file not found");
                bool valid = false;
                try {
                    valid = verify_file_data(name, *data, public_key);
                } catch (const std::invalid_argument& e) {
                    // A signature that cannot even be checked keeps the
                    // file out of the daemon as surely as a wrong one.
                    if (!carries_signature(name, *data)) throw;
                    out_line("  FAIL: " + name + kEmDash + e.what());
                    ++failed;
                    continue;
                }
                if (valid) {
                    out_line("  PASS: " + name);
                    ++passed;
                } else {
                    out_line("  FAIL: " + name + kEmDash + "invalid signature");
                    ++failed;
                }
            } catch (const std::invalid_argument& e) {
                out_line("  SKIP: " + name + kEmDash + e.what());
                ++skipped;
            } catch (const std::exception& e) {
                out_line("  FAIL: " + name + kEmDash + e.what());
                ++failed;
            }
        }
        out_line("");
        // Each file taken raises exactly one of the other three counters, so they add up to the
        // total: one pass, one failure and one skip print as 3, 1, 1, 1.
        out_line("Total: " + std::to_string(taken) + ", Passed: " + std::to_string(passed) +
                 ", Failed: " + std::to_string(failed) + ", Skipped: " + std::to_string(skipped));
        // Skipped files do not affect the exit code, and neither does a folder with nothing to
        // check.
        if (failed > 0) request_exit(1);
        return;
    }

    const std::optional<fs::path> input = path_opt(args, "input");
    if (!input) fail("Error: Give --input PATH or --all.", 1);
    if (!is_file(*input)) fail("Error: Input file not found: " + normal_path(*input), 1);
    const std::string name = input->filename().string();
    bool valid = false;
    try {
        // For a single file an invalid_argument ends the command with an error; there is no SKIP
        // verdict as with --all.
        valid = verify_file(*input, public_key);
    } catch (const std::invalid_argument& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    if (!valid) {
        out_line("FAIL: " + name + kEmDash + "invalid signature");
        request_exit(1);
    }
    out_line("PASS: " + name + kEmDash + "signature valid");
}

void cmd_policy(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    // The closures hold args by reference, so they may be run during this call but must not be
    // kept beyond it. A new action needs its entry in this table.
    run_action(args, "policy_action", "policy",
               {{"keygen", [&] { _policy_keygen(args); }},
                {"rotate-key", [&] { _policy_rotate_key(args); }},
                {"export-key", [&] { _policy_export_key(args); }},
                {"import-key", [&] { _policy_import_key(args); }},
                {"encrypt", [&] { _policy_encrypt(args); }},
                {"decrypt", [&] { _policy_decrypt(args); }},
                {"keygen-signing", [&] { _policy_keygen_signing(args); }},
                {"sign", [&] { _policy_sign(args); }},
                {"verify", [&] { _policy_verify(args); }}});
}

}  // namespace bf::fleetdeck
