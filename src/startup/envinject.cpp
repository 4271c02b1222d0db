/*
 * Gathers name/value pairs from JSON files and command-line entries and puts them into the process
 * environment in one batch. JSON text reaches a builder as parser events, the builder makes a
 * small tree, and each top-level member of that tree is rendered to a string. Both entry points
 * queue file variables first and command-line entries after them, then apply the queue as their
 * last step. A bad file or entry costs a warning and the rest carries on, while arguments of the
 * wrong JSON kind throw before any file is read.
 */
#include "startup/envinject.hpp"
#include "cli/argparser.hpp"
#include "startup/validators.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/procenv.hpp"
#include "core/pyform.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.startup"); }

// Joins text and newline first, so that the message goes out in a single fwrite call.
void warn_stderr(const std::string& line) {
    std::string s = line + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// A parsed JSON value kept just well enough to render its text form. Our own
// tree rather than bf::json so that integers of any length keep all digits.
struct Node {
    enum Kind { Null, Bool, Int, Float, Str, List, Dict } kind = Null;
    std::string text;  // scalars: rendered form; Str: the raw string
    // Each node owns its children through the pointers, so a child keeps its address when this
    // vector grows. TreeBuilder relies on that for the raw pointers in its stack.
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;  // List: keys unused
    // Dict: where each name stands in members, so a file of many names is
    // read in time linear in its size.
    struct NameHash {
        std::size_t operator()(const std::string& s) const noexcept { return json_key_hash(s); }
    };
    // Holds positions, not pointers to elements, because members may reallocate while the object
    // is still being read. Filled for Dict nodes only.
    std::unordered_map<std::string, std::size_t, NameHash> index;
};

// `top` is true only for the value of a variable itself: a string there stays bare, while a string
// inside a list or dict goes through quote_text. The JSON value [1, true, null] becomes the text
// [1, True, None].
std::string render(const Node& n, bool top) {
    switch (n.kind) {
        case Node::Str: return top ? n.text : quote_text(n.text);
        case Node::List: {
            std::string out = "[";
            for (std::size_t i = 0; i < n.members.size(); ++i) {
                if (i) out += ", ";
                out += render(*n.members[i].second, false);
            }
            return out + "]";
        }
        case Node::Dict: {
            std::string out = "{";
            for (std::size_t i = 0; i < n.members.size(); ++i) {
                if (i) out += ", ";
                out += quote_text(n.members[i].first) + ": " + render(*n.members[i].second, false);
            }
            return out + "}";
        }
        // Scalars got their final text while parsing, so nothing is left to convert.
        default: return n.text;
    }
}

const char* kind_name(Node::Kind k) {
    switch (k) {
        case Node::Null: return "NoneType";
        case Node::Bool: return "bool";
        case Node::Int: return "int";
        case Node::Float: return "float";
        case Node::Str: return "str";
        case Node::List: return "list";
        case Node::Dict: return "dict";
    }
    return "object";
}

// Handlers are called in document order, and one that returns false stops the parse. A container
// joins the tree when it opens and is filled through stack_ until it closes.
class TreeBuilder : public nlohmann::json_sax<json> {
public:
    std::unique_ptr<Node> root;
    // Stays empty unless parse_error or the depth test in open() sets it; load_env_file then falls
    // back to a general message.
    std::string error;

    bool null() override { return put(Node::Null, "None"); }
    bool boolean(bool v) override { return put(Node::Bool, v ? "True" : "False"); }
    bool number_integer(number_integer_t v) override { return put(Node::Int, std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Node::Int, std::to_string(v)); }
    // `raw` is the number as written: 123456789012345678901 has no point or exponent and stays an
    // Int with all its digits, while 1e3 goes through float_repr.
    bool number_float(number_float_t v, const string_t& raw) override {
        // An integer too long for 64 bits arrives here; keep its digits.
        if (raw.find_first_of(".eE") == string_t::npos) return put(Node::Int, raw);
        return put(Node::Float, float_repr(v));
    }
    bool string(string_t& v) override { return put(Node::Str, v); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Node::Dict); }
    bool key(string_t& k) override {
        pending_key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::List); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // Without the text the parser read last: it may be a secret value.
        error = json_error_without_content(ex.what());
        return false;
    }

private:
    // The containers still open, innermost last. The pointers do not own; ownership runs from root
    // downwards.
    std::vector<Node*> stack_;
    // Used up by the next attach(). One slot is enough for nested objects, because an inner object
    // is attached under its own name before its first key arrives and overwrites this.
    std::string pending_key_;

    // Places a finished scalar or a just opened container: as root when nothing is open, otherwise
    // in the innermost container. The returned pointer stays valid because only ownership moves,
    // not the node.
    Node* attach(std::unique_ptr<Node> n) {
        Node* raw = n.get();
        if (stack_.empty()) {
            root = std::move(n);
            return raw;
        }
        Node* parent = stack_.back();
        if (parent->kind == Node::Dict) {
            // A repeated name keeps its first place and takes the last value.
            auto [at, fresh] = parent->index.try_emplace(pending_key_, parent->members.size());
            if (!fresh) {
                // For {"A":1,"B":2,"A":3} try_emplace leaves the stored position 0 alone, so slot
                // 0 now holds 3 and the order stays A, B. The earlier value is freed here.
                parent->members[at->second].second = std::move(n);
                return raw;
            }
            // The index entry was made with the size before this append, which is exactly the slot
            // the new member takes.
            parent->members.emplace_back(pending_key_, std::move(n));
        } else {
            parent->members.emplace_back(std::string(), std::move(n));
        }
        return raw;
    }
    bool put(Node::Kind k, std::string text) {
        auto n = std::make_unique<Node>();
        n->kind = k;
        n->text = std::move(text);
        attach(std::move(n));
        return true;
    }
    // The stack size is the number of containers already open, so MAX_JSON_DEPTH of them may nest
    // and the next one is refused before it is allocated.
    bool open(Node::Kind k) {
        // The tree is rendered and freed recursively: keep it shallow.
        if (stack_.size() >= MAX_JSON_DEPTH) {
            error = "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
            return false;
        }
        auto n = std::make_unique<Node>();
        n->kind = k;
        stack_.push_back(attach(std::move(n)));
        return true;
    }
    bool close() {
        // The parser reports an end only for a container it has started, so the stack is not empty
        // here.
        stack_.pop_back();
        return true;
    }
};

// stat follows symbolic links, so a link to a regular file counts. Any stat failure gives false,
// not only a missing file.
bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The operating system refuses these; a warning beats a silent truncation.
bool settable(const std::string& name, const std::string& value) {
    // An '=' in the name would move the point where name and value are split, and a NUL would end
    // the C string early. An '=' in the value is harmless.
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
           value.find('\0') == std::string::npos;
}

// The variables to set, in the order of their sources; set in one step at
// the end, since setting them one by one costs the square of their number.
class PendingEnv {
public:
    // A refused entry is dropped alone and the warning shows its name, not its value. Repeated
    // names are all kept in order, so the order of calls must follow the order of precedence.
    void set(const std::string& name, const std::string& value) {
        if (!settable(name, value)) {
            warn_stderr("Warning: cannot set env var " + quote_text(name) + ": not a valid environment entry");
            return;
        }
        vars_.emplace_back(name, value);
    }
    void apply() { set_environment(vars_); }

private:
    EnvVars vars_;
};

}  // namespace

fs::path ENV_FILE() { return CONFIG_DIR() / "env.json"; }

// An empty result does not tell a missing file from a rejected one or from an empty object;
// inject_files tests the path again where that matters.
EnvVars load_env_file(const fs::path& path) {
    // Returns without a message, since having no env.json is an ordinary state.
    if (!regular_file_at(path)) return {};
    TreeBuilder tb;
    try {
        auto data = read_file(path);
        // The path passed the test above, but the file can be removed before it is opened.
        if (!data) throw std::runtime_error("file vanished while being read");
        // The JSON parser would skip this mark silently, so it has to be refused here. On a file
        // shorter than three bytes compare() just reports a difference.
        if (data->compare(0, 3, "\xEF\xBB\xBF") == 0)
            throw std::runtime_error("unexpected UTF-8 byte-order mark at the start of the file");
        if (!is_valid_utf8(*data)) throw std::runtime_error("the file is not valid UTF-8");
        // The last argument makes the parse strict: anything but white space after the first value
        // is an error.
        if (!json::sax_parse(*data, &tb, json::input_format_t::json, true) || !tb.root)
            throw std::runtime_error(tb.error.empty() ? "malformed JSON" : tb.error);
    } catch (const std::exception& e) {
        log().warning("Failed to read env file " + path.string() + ": " + e.what());
        return {};
    }
    // A bare list or scalar is valid JSON and gets this far, but it has no names to use as
    // variables.
    if (tb.root->kind != Node::Dict) {
        log().warning("env file " + path.string() + ": expected JSON object, got " + kind_name(tb.root->kind));
        return {};
    }
    EnvVars out;
    for (auto& [name, value] : tb.root->members) out.emplace_back(name, render(*value, true));
    return out;
}

namespace {

// Splits at the first '=', so A=b=c sets A to "b=c" and A= sets it to an empty value. An entry
// without '=' or with nothing before it is reported and skipped.
void apply_text_entry(PendingEnv& env, const std::string& entry) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
        warn_stderr("Warning: ignoring malformed --env value (expected KEY=VALUE): " + quote_text(entry));
        return;
    }
    std::string name = entry.substr(0, eq);
    if (name.empty()) {
        warn_stderr("Warning: ignoring --env with empty key: " + quote_text(entry));
        return;
    }
    env.set(name, entry.substr(eq + 1));
    log().debug("Set env var from --env: " + name);
}

void apply_pair(PendingEnv& env, const std::string& name, const std::string& value) {
    env.set(name, value);
    log().debug("Set env var from --env: " + name);
}

// Queues env.json before the named file; swapping the two would swap which one wins for a name
// found in both.
void inject_files(PendingEnv& env, const std::optional<std::string>& env_file) {
    EnvVars auto_vars = load_env_file(ENV_FILE());
    if (!auto_vars.empty()) {
        log().debug("Auto-loaded " + std::to_string(auto_vars.size()) + " env vars from " + ENV_FILE().string());
        for (auto& [k, v] : auto_vars) env.set(k, v);
    }
    // An empty path counts as no option given.
    if (env_file && !env_file->empty()) {
        EnvVars vars = load_env_file(*env_file);
        if (!vars.empty()) {
            log().debug("Loaded " + std::to_string(vars.size()) + " env vars from --env-file " + *env_file);
            for (auto& [k, v] : vars) env.set(k, v);
        } else if (!regular_file_at(*env_file)) {
            // Reached only when the path is not a regular file, the case load_env_file passes over
            // silently. A malformed file was already logged there, and a file holding {} needs no
            // message.
            warn_stderr("Warning: env file not found: " + *env_file);
        }
    }
}

// Gives the same names as kind_name, for values held as library JSON. Signed and unsigned integers
// are both "int".
const char* json_kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "NoneType";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "int";
        case json::value_t::number_float: return "float";
        case json::value_t::string: return "str";
        case json::value_t::array: return "list";
        case json::value_t::object: return "dict";
        default: return "object";
    }
}

}  // namespace

// With neither argument given, env.json is still loaded and applied.
void inject_env(const std::optional<std::vector<EnvArg>>& env_args, const std::optional<std::string>& env_file) {
    PendingEnv env;
    inject_files(env, env_file);
    if (env_args) {
        for (const auto& entry : *env_args) {
            if (auto* p = std::get_if<std::pair<std::string, std::string>>(&entry))
                apply_pair(env, p->first, p->second);
            else
                apply_text_entry(env, std::get<std::string>(entry));
        }
    }
    // Nothing has reached the environment before this call, so an exception thrown earlier leaves
    // it unchanged.
    env.apply();
}

void inject_env_json(const json& env_args, const json& env_file) {
    if (!env_args.is_null() && !env_args.is_array())
        throw std::invalid_argument(std::string("env_args must be a list or None, not ") + json_kind(env_args));
    if (!env_file.is_null() && !env_file.is_string())
        throw std::invalid_argument(std::string("env_file must be a str or None, not ") + json_kind(env_file));
    PendingEnv env;
    // The kind was tested above, so a value that is not a string can only be null here.
    inject_files(env, env_file.is_string() ? std::optional<std::string>(env_file.get<std::string>()) : std::nullopt);
    if (!env_args.is_null()) {
        for (const auto& entry : env_args) {
            // Both items go through text_form, so the name and the value may be JSON values other
            // than strings. An array of another length ends in the warning below.
            if (entry.is_array() && entry.size() == 2)
                apply_pair(env, text_form(entry[0]), text_form(entry[1]));
            else if (entry.is_string())
                apply_text_entry(env, entry.get<std::string>());
            else
                warn_stderr(std::string("Warning: ignoring --env of unexpected type: ") + json_kind(entry));
        }
    }
    env.apply();
}

// Append gathers repeated --env options in command-line order, the order in which inject_env_json
// queues them.
void add_env_arguments(cli::ArgParser& parser) {
    parser.add_argument("--env")
        .dest("env_args")
        .metavar("KEY=VALUE")
        .action(cli::Action::Append)
        .type("kv_pair_type", kv_pair_type_json)
        .help("Inject env variable (repeatable).");
    parser.add_argument("--env-file").metavar("PATH").help("Load env vars from JSON file.");
}

}  // namespace bf
