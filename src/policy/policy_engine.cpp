/*
 * Loads the policy files of one folder, decrypting them and checking signatures as needed, and
 * finds the first rule that applies to a request. load() does the slow work under load_mu_ and
 * publishes the finished list under mu_; queries copy shared pointers under mu_ and evaluate them
 * without a lock. With a positive reload interval the first load() also starts a background
 * thread, which loads again when the interval has passed; a query that finds the list overdue
 * wakes it and goes on with the old one. A broken file does not stop the others from loading, and
 * its earlier version stays in use where possible.
 */
#include "policy/policy_engine.hpp"

#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/timeutil.hpp"
#include "policy/policy_crypto.hpp"
#include "policy/policy_signing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace bf {

namespace fs = std::filesystem;

namespace {

const Logger& log() { return get_logger("brackenfold.policy"); }

// The size test comes first because the subtraction would wrap around for a shorter string.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Compiles a pattern that the whole subject must match.
std::shared_ptr<const CompiledPattern> whole_match(const json& rule, const char* key, std::size_t index) {
    auto it = rule.find(key);
    // A null pointer stands for "no condition": find_feature_rule() then accepts any client or
    // request type.
    if (it == rule.end() || it->is_null()) return nullptr;
    if (!it->is_string())
        throw std::invalid_argument("rule " + std::to_string(index) + ": '" + key + "' is not text");
    // The group keeps alternatives inside the anchors: "a|b" without it would become \Aa|b\z and
    // match "ax". An empty pattern matches only an empty subject.
    auto p = CompiledPattern::compile("\\A(?:" + it->get<std::string>() + ")\\z");
    if (!p) throw std::invalid_argument("rule " + std::to_string(index) + ": '" + key + "' is not a valid pattern");
    return p;
}

// Any fault throws, and parse_policy() does not catch it, so one bad rule refuses the whole file
// and not just itself.
PolicyRuleEntry parse_rule(const json& r, std::size_t index) {
    const std::string where = "rule " + std::to_string(index);
    if (!r.is_object()) throw std::invalid_argument(where + " is not an object");
    PolicyRuleEntry e;
    auto f = r.find("feature");
    if (f == r.end() || !f->is_string() || f->get<std::string>().empty())
        throw std::invalid_argument(where + ": 'feature' must be a non-empty text");
    e.feature = f->get<std::string>();
    e.client = whole_match(r, "client", index);
    e.request = whole_match(r, "request", index);
    if (auto p = r.find("pattern"); p != r.end() && !p->is_null()) {
        if (!p->is_string()) throw std::invalid_argument(where + ": 'pattern' is not text");
        e.rule.pattern = p->get<std::string>();
        // Unlike "client" and "request", this pattern is compiled without anchors. An empty one is
        // kept as text but gets no compiled form.
        if (!e.rule.pattern->empty()) {
            e.rule._compiled_pattern = CompiledPattern::compile(*e.rule.pattern);
            if (!e.rule._compiled_pattern) throw std::invalid_argument(where + ": 'pattern' is not a valid pattern");
        }
    }
    if (auto a = r.find("action"); a != r.end() && !a->is_null()) {
        if (!a->is_string() || (*a != "allow" && *a != "deny"))
            throw std::invalid_argument(where + ": 'action' must be \"allow\" or \"deny\"");
        e.action = a->get<std::string>();
    }
    if (auto p = r.find("params"); p != r.end() && !p->is_null()) {
        if (!p->is_object()) throw std::invalid_argument(where + ": 'params' is not an object");
        e.rule.params = *p;
    }
    return e;
}

// The parser's account is logged, never the text it read.
json parse_document(const std::string& text) {
    try {
        return json_parse_exact(text);
    } catch (const json::exception& e) {
        throw std::invalid_argument("not valid JSON: " + json_error_without_content(e.what()));
    }
}

// A file of the policy folder, never through a link and never blocking.
std::string read_policy_file(const fs::path& path) {
    // A file can go away between the folder listing and this read. Both failures become exceptions
    // whose text read_outcome() keeps as the file's reason.
    std::optional<std::string> data;
    try {
        data = read_regular_file(path);
    } catch (const std::system_error& e) {
        throw std::invalid_argument("cannot be read: " + e.code().message());
    }
    if (!data) throw std::invalid_argument("file vanished while loading");
    return *data;
}

// Engines whose reloader runs. A reloader still running when the process
// exits is stopped before the statics a load uses (the loggers) are gone:
// this registry is made after them, so it is destroyed before them.
class Reloaders {
public:
    static Reloaders& get() {
        static Reloaders r;
        return r;
    }
    void add(PolicyEngine* e) {
        std::lock_guard<std::mutex> g(mu_);
        engines_.push_back(e);
    }
    // Removing an engine that was not added does nothing, so the destructor of PolicyEngine can
    // call this whether or not a reloader was started.
    void remove(PolicyEngine* e) {
        std::lock_guard<std::mutex> g(mu_);
        engines_.erase(std::remove(engines_.begin(), engines_.end(), e), engines_.end());
    }
    ~Reloaders() {
        std::vector<PolicyEngine*> running;
        {
            // The list is taken out under the lock and worked through without it, because
            // stop_reloading() can wait for a whole load to finish.
            std::lock_guard<std::mutex> g(mu_);
            running.swap(engines_);
        }
        for (PolicyEngine* e : running) e->stop_reloading();
    }

private:
    std::mutex mu_;
    std::vector<PolicyEngine*> engines_;
};

// Suffixes are case-sensitive. The size test keeps out a file called just ".json".
bool is_policy_file(const std::string& name) {
    return ends_with(name, ".policy.enc") || ends_with(name, ".policy.signed") ||
           (ends_with(name, ".json") && name.size() > 5);
}

}  // namespace

fs::path DEFAULT_SIGNING_PUBKEY_FILE() { return CONFIG_DIR() / "keys" / "policy_signing.pub"; }

Policy parse_policy(const json& doc, const std::string& file_name) {
    if (!doc.is_object()) throw std::invalid_argument("the document is not a JSON object");
    Policy p;
    p.file = file_name;
    p.name = file_name;
    // "web.policy.enc" gives "web", and "web.policy.json" gives "web.policy". A file name that is
    // nothing but a suffix is kept whole. A "name" in the document replaces the result.
    for (const char* suffix : {".json", ".policy.enc", ".policy.signed"})
        if (ends_with(file_name, suffix) && file_name.size() > std::char_traits<char>::length(suffix)) {
            p.name = file_name.substr(0, file_name.size() - std::char_traits<char>::length(suffix));
            break;
        }
    if (auto n = doc.find("name"); n != doc.end() && !n->is_null()) {
        if (!n->is_string() || n->get<std::string>().empty())
            throw std::invalid_argument("'name' must be a non-empty text");
        p.name = n->get<std::string>();
    }
    if (auto h = doc.find("__header"); h != doc.end() && !h->is_null()) {
        if (!h->is_object()) throw std::invalid_argument("'__header' is not an object");
        // An empty header object leaves p.header unset, and the default header then applies in
        // listing() and find_feature_rule().
        if (!h->empty()) p.header = PolicyHeader::from_json(*h);
    }
    auto rules = doc.find("rules");
    // Missing or null rules are accepted and give a policy without rules; it still takes up its
    // name.
    if (rules != doc.end() && !rules->is_null()) {
        if (!rules->is_array()) throw std::invalid_argument("'rules' is not a list");
        for (std::size_t i = 0; i < rules->size(); ++i) p.rules.push_back(parse_rule((*rules)[i], i));
    }
    return p;
}

// The entries are file names with their suffix, as load() compares them with the folder's names.
// Entries that are empty or not text are passed over without a message.
std::vector<std::string> mandatory_policy_files(const AppConfig& config) {
    std::vector<std::string> out;
    if (!config.extra.is_object()) return out;
    auto it = config.extra.find("mandatory_policies");
    if (it == config.extra.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
    return out;
}

// An unusable key is logged and not thrown: the engine still works for files that do not need it,
// and those that do fail one by one with their own reason.
PolicyEngine::PolicyEngine(Options opts) : opts_(std::move(opts)) {
    if (opts_.signing_pubkey) {
        try {
            pubkey_ = parse_signing_public_key(*opts_.signing_pubkey);
        } catch (const std::exception& e) {
            log().error(std::string("Policy signing public key unusable: ") + e.what());
        }
    }
    if (opts_.encryption_key && opts_.encryption_key->size() != POLICY_KEY_SIZE) {
        log().error("Policy encryption key unusable: wrong length");
        opts_.encryption_key.reset();
    }
    if (opts_.encryption_key) keys_.push_back(*opts_.encryption_key);
}

// Returns true only when the key list differs from the one in use, which tells load() to read the
// encrypted files again. Runs under load_mu_, which guards the keys. The comparison includes the
// order, so the same keys rearranged count as a change.
bool PolicyEngine::refresh_keys() {
    if (!opts_.key_source) return false;
    // The destructor sets the flag on every way out, failures included, while the code below still
    // sees its value from before this call.
    struct Asked {
        bool& flag;
        ~Asked() { flag = true; }
    } asked{keys_asked_};
    std::vector<std::string> keys;
    try {
        keys = opts_.key_source();
    } catch (const std::exception& e) {
        const std::string failure = std::string("Cannot read the policy encryption keys: ") + e.what() +
                                    "; keeping the keys read before";
        // A failure that repeats with the same text is logged once. Success clears the stored
        // text, so the same failure is logged again if it returns later.
        if (failure != key_source_failure_) log().error(failure);
        key_source_failure_ = failure;
        return false;
    }
    key_source_failure_.clear();
    // A key of the wrong length would make open_policy_bytes_any() throw std::invalid_argument and
    // keep the keys after it from being tried.
    keys.erase(std::remove_if(keys.begin(), keys.end(), [](const std::string& k) { return k.size() != POLICY_KEY_SIZE; }),
               keys.end());
    if (keys == keys_) {
        for (auto& k : keys) wipe(k);
        return false;
    }
    // The first answer only completes what the options gave.
    if (keys_asked_) log().info("Policy encryption key changed; encrypted policy files are read again");
    for (auto& k : keys_) wipe(k);
    keys_ = std::move(keys);
    return true;
}

// The suffix decides the route: a signed file is checked over its raw bytes before it is parsed,
// the others are parsed or decrypted first and may carry a signature inside the document.
// Everything wrong is thrown, and read_outcome() turns it into a reason.
json PolicyEngine::read_document(const fs::path& path, const std::string& name) const {
    json doc;
    bool verified = false;
    if (ends_with(name, ".policy.signed")) {
        if (!pubkey_) throw std::invalid_argument("no signing public key configured to check it");
        const std::string data = read_policy_file(path);
        auto payload = open_signed_policy(data, pubkey_);
        if (!payload) throw std::invalid_argument("invalid signature");
        doc = parse_document(*payload);
        verified = true;
    } else {
        if (ends_with(name, ".policy.enc")) {
            if (keys_.empty()) throw std::invalid_argument("no policy encryption key configured");
            auto [header, body] = decrypt_policy_data(read_policy_file(path), keys_);
            doc = std::move(body);
            // The header is put in before the signature check below, so verify_policy_json() gets
            // header and body together. It replaces any "__header" the body had.
            doc["__header"] = std::move(header);
        } else {
            doc = parse_document(read_policy_file(path));
        }
        if (doc.is_object() && doc.contains(SIGNATURE_MEMBER) && pubkey_) {
            if (!verify_policy_json(doc, pubkey_)) throw std::invalid_argument("invalid signature");
            verified = true;
        }
    }
    // Decrypting does not count as verifying: with require_signed, an encrypted file needs a valid
    // signature in its document as well.
    if (opts_.require_signed && !verified) {
        if (doc.is_object() && doc.contains(SIGNATURE_MEMBER))
            throw std::invalid_argument("signature cannot be checked: no signing public key configured");
        throw std::invalid_argument("unsigned policy file rejected (require_signed_policies)");
    }
    return doc;
}

// The inode shows a file replaced by rename, and ctime shows a rewrite that kept the size and set
// mtime back.
bool PolicyEngine::FileIdentity::operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

PolicyEngine::FileOutcome PolicyEngine::read_outcome(const std::string& name) const {
    const fs::path path = opts_.policy_dir / name;
    FileOutcome out;
    // Looked at before it is read: a change while it is read shows as a new
    // identity at the next load, which reads it again.
    struct stat st {};
    // If lstat fails the identity stays unset, which makes the next load() read the file again. A
    // file that fails to parse does keep its identity, so it is not parsed again until it changes
    // or new keys arrive.
    if (::lstat(path.c_str(), &st) == 0)
        out.identity = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    try {
        out.policy = std::make_shared<Policy>(parse_policy(read_document(path, name), name));
    } catch (const std::exception& e) {
        out.reason = e.what();
    }
    return out;
}

// Lists the folder, reads what changed, settles policy names, then publishes. load_mu_ keeps a
// caller's load and the reloader's apart and guards files_ and the keys. mu_ is held only to copy
// the old list and to put in the new one, so queries are not held up by file reading.
void PolicyEngine::load() {
    std::lock_guard<std::mutex> one_load(load_mu_);
    (void)log();  // made before the reloader registry, so it outlives it
    std::map<std::string, std::shared_ptr<const Policy>> previous;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& p : policies_) previous[p->file] = p;
    }

    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder is not logged: the list just becomes empty, and each mandatory file is
    // reported as not found.
    if (fs::is_directory(opts_.policy_dir, ec)) {
        for (fs::directory_iterator it(opts_.policy_dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (is_policy_file(name)) names.push_back(name);
        }
        if (ec) log().warning("Cannot list policy folder " + opts_.policy_dir.string() + ": " + ec.message());
    }
    // Directory order is arbitrary. Sorting makes the same file win a duplicate name at each load,
    // and the binary search below depends on it.
    std::sort(names.begin(), names.end());

    // New keys open what the old ones could not, and may no longer open
    // what they did: every encrypted file is read again.
    if (refresh_keys())
        for (auto& [name, outcome] : files_)
            if (ends_with(name, ".policy.enc")) outcome.identity.reset();

    // Only what changed is read again; files that are gone are forgotten.
    std::map<std::string, FileOutcome> files;
    for (const auto& name : names) {
        auto old = files_.find(name);
        struct stat st {};
        if (old != files_.end() && old->second.identity && ::lstat((opts_.policy_dir / name).c_str(), &st) == 0 &&
            *old->second.identity == FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}) {
            // The moved outcome takes its "reported" text along, which is what stops a repeated
            // warning. A file that was read again starts without one.
            files.emplace(name, std::move(old->second));
        } else {
            files.emplace(name, read_outcome(name));
        }
    }
    files_ = std::move(files);

    std::map<std::string, std::string> failures;  // file name -> reason
    std::vector<std::shared_ptr<const Policy>> loaded;
    std::map<std::string, std::string> by_name;  // policy name -> file, to refuse duplicates
    // Names are given out in file order. If a.json and b.json both say "web", a.json gets it and
    // b.json fails as a duplicate.
    for (const auto& name : names) {
        FileOutcome& file = files_.at(name);
        std::string reason = file.reason;
        if (file.policy) {
            auto d = by_name.find(file.policy->name);
            if (d == by_name.end()) {
                by_name[file.policy->name] = name;
                loaded.push_back(file.policy);
                // Forgetting the last message lets the same failure be logged again if the file
                // breaks once more.
                file.reported.clear();
                continue;
            }
            reason = "policy name '" + file.policy->name + "' is already used by " + d->second;
        }
        failures[name] = reason;
        std::string message;
        // The earlier version stays only if its own name is still free. In the example above, a
        // b.json loaded before as "db" stays "db", and a later file that wants "db" is refused.
        if (auto old = previous.find(name); old != previous.end() && !by_name.count(old->second->name)) {
            message = "Policy file " + name + " could not be reloaded (" + reason + "); keeping its earlier version";
            by_name[old->second->name] = name;
            loaded.push_back(old->second);
        } else {
            message = "Policy file " + name + " not loaded: " + reason;
        }
        // Said once per change, not at every reload.
        if (message != file.reported) log().warning(message);
        file.reported = std::move(message);
    }

    std::vector<std::string> mandatory_failures;
    // A mandatory file running on its earlier version still counts as failed, since its reason was
    // recorded in either case. A name without a policy suffix is reported as not found even if the
    // file exists.
    for (const auto& m : opts_.mandatory) {
        if (auto f = failures.find(m); f != failures.end())
            mandatory_failures.push_back(m + ": " + f->second);
        else if (!std::binary_search(names.begin(), names.end(), m))
            mandatory_failures.push_back(m + ": not found in " + opts_.policy_dir.string());
    }

    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a->file < b->file; });
    std::lock_guard<std::mutex> g(mu_);
    policies_ = std::move(loaded);
    mandatory_failures_ = std::move(mandatory_failures);
    loaded_at_ = opts_.clock();
    // The thread starts at the first load, and the joinable() test keeps later loads, including
    // its own, from starting another. stopping_ is not reset, so a load after stop_reloading()
    // starts none. The new thread waits for mu_ until this publish is complete.
    if (opts_.reload_interval > Seconds::zero() && !reloader_.joinable() && !stopping_) {
        Reloaders::get().add(this);
        reloader_ = std::thread([this] { reloader(); });
    }
}

// The thread uses the members, so it must end before they are destroyed. Leaving the registry
// keeps it from calling an engine that is gone.
PolicyEngine::~PolicyEngine() {
    stop_reloading();
    Reloaders::get().remove(this);
    for (auto& k : keys_) wipe(k);
}

void PolicyEngine::stop_reloading() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Set under mu_, so the reloader cannot test its condition, miss this change and then
        // sleep through the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    // Never from the reloader itself, which would wait for itself.
    if (reloader_.joinable() && reloader_.get_id() != std::this_thread::get_id()) reloader_.join();
}

std::vector<std::string> PolicyEngine::mandatory_failures() const {
    std::lock_guard<std::mutex> g(mu_);
    return mandatory_failures_;
}

// Callers hold mu_, which guards loaded_at_. With an interval of 30 s and a load at 100 s it is
// true from 130 s on; before the first load it is false.
bool PolicyEngine::reload_due() const {
    return opts_.reload_interval > Seconds::zero() && loaded_at_ &&
           opts_.clock() - *loaded_at_ >= timeout_duration(opts_.reload_interval);
}

void PolicyEngine::reloader() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
        wake_.wait_for(lk, timeout_duration(opts_.reload_interval), [this] { return stopping_ || reload_asked_; });
        if (stopping_) break;
        // The wait can also time out when a direct load() has just renewed loaded_at_; nothing is
        // due then and the thread waits again.
        if (!reload_asked_ && !reload_due()) continue;
        // load() locks mu_ itself, and std::mutex is not recursive, so holding it here would
        // deadlock.
        lk.unlock();
        try {
            // An exception that left the thread function would terminate the process, so a failed
            // load is logged and the loop goes on.
            load();
        } catch (const std::exception& e) {
            log().error(std::string("Policy reload failed: ") + e.what());
        }
        lk.lock();
        // Cleared only after the load, so queries that arrive while it runs do not ask for
        // another.
        reload_asked_ = false;
    }
}

// The result is a snapshot: its shared pointers keep the policies alive even when a reload
// replaces the list meanwhile.
std::vector<std::pair<std::string, std::shared_ptr<const Policy>>> PolicyEngine::get_all_policies() {
    std::vector<std::pair<std::string, std::shared_ptr<const Policy>>> out;
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        out.reserve(policies_.size());
        for (const auto& p : policies_) out.emplace_back(p->name, p);
        // Of the queries that find the list overdue, the first sets the flag and wakes the
        // reloader; the others see it set and do neither.
        if (!reload_asked_ && reloader_.joinable() && reload_due()) wake = reload_asked_ = true;
    }
    // The request goes on with what is loaded; the reloader does the work.
    if (wake) wake_.notify_one();
    return out;
}

// Policy names can serve as keys because load() lets each name be used once.
json PolicyEngine::listing() {
    json out = json::object();
    for (const auto& [name, policy] : get_all_policies()) {
        PolicyHeader h = policy->header ? *policy->header : PolicyHeader::default_header();
        out[name] = json{{"rule_count", policy->rules.size()},
                         {"author", h.author},
                         {"contact", h.contact},
                         {"version", h.version},
                         {"description", h.description},
                         {"priority", h.priority}};
    }
    return out;
}

std::optional<PolicyRule> PolicyEngine::find_feature_rule(const std::string& client_id, const std::string& feature,
                                                          const json& request, const std::string& req_type) {
    auto all = get_all_policies();
    auto priority = [](const Policy& p) {
        return p.header ? p.header->priority : PolicyHeader::default_header().priority;
    };
    // Highest priority first. The snapshot comes in file order and the sort is stable, so equal
    // priorities keep that order: a.json with 50, b.json with 100 and c.json with 50 are tried as
    // b, a, c.
    std::stable_sort(all.begin(), all.end(),
                     [&](const auto& a, const auto& b) { return priority(*a.second) > priority(*b.second); });
    auto evaluator = registered_evaluator(feature);
    for (const auto& [name, policy] : all) {
        for (const auto& r : policy->rules) {
            if (r.feature != feature) continue;
            if (r.client && !r.client->search(client_id)) continue;
            if (r.request && !r.request->search(req_type)) continue;
            // A refusal by the evaluator does not end the search: later rules and policies of
            // lower priority are still tried. Without an evaluator, feature, client and request
            // type decide alone.
            if (evaluator && !(*evaluator)(r.rule, request, req_type, client_id)) continue;
            return r.rule;
        }
    }
    // No rule applied, which is left to the caller to interpret. A rule that is found is returned
    // as a copy, so it outlives the snapshot.
    return std::nullopt;
}

}  // namespace bf
