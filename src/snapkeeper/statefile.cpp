// The state file's shared pieces: paths, patterns, record models, the depth
// check, the atomic text write, the short fingerprint and the state lock.
#include "snapkeeper/internal.hpp"
#include "snapkeeper/snapkeeper.hpp"

// Supplies what export and import share. Text passes through the UTF-8 check and then the JSON
// parser; the import also runs the depth check on the parsed value before the record models judge
// it. Failures surface as StateValueError or ValidationError, which the callers turn into a
// refusal or a skipped-item warning. Both directions write through the same atomic text write
// while holding the state lock. The width must be defined before pcre2.h is included, because that
// header picks its 8-bit function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/fileio.hpp"
#include "core/pyform.hpp"
#include "core/sha256.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <utility>

namespace bf::snapkeeper {

namespace detail {

Logger& log() { return get_logger("brackenfold.snapkeeper"); }

// An empty result means the text is valid, so callers test the returned string itself. For the
// bytes 'a', 0xC3, '(' the walk stops at the lead byte and reports 0xc3 at offset 1.
std::string utf8_problem(std::string_view s) {
    if (is_valid_utf8(s)) return {};
    // Find the first offending byte for the message.
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = p[i];
        // The lead byte gives the sequence length; 0 marks a stray continuation byte or an
        // impossible lead. A sequence cut off by the end of the text, or refused by is_valid_utf8,
        // also stops here, with i still on its lead byte.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size() || !is_valid_utf8(s.substr(i, n))) break;
        i += n;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", i < s.size() ? p[i] : 0);
    return "invalid UTF-8 byte " + std::string(hex) + " at offset " + std::to_string(i);
}

namespace {

// Removes the bracketed exception id that nlohmann puts before its messages. Text without a
// closing bracket and space comes back unchanged.
std::string without_nlohmann_prefix(std::string w) {
    if (!w.empty() && w[0] == '[') {
        auto end = w.find("] ");
        if (end != std::string::npos) w = w.substr(end + 2);
    }
    return w;
}

}  // namespace

[[noreturn]] void throw_too_deep() {
    throw StateValueError("State file JSON nesting exceeds maximum depth (" + std::to_string(MAX_STATE_DEPTH) + ")");
}

// The non_finite flag does two jobs: it sets how NaN and infinities are treated and, when false,
// turns the parser's own limits on. A caller passing true must bound depth and size beforehand, as
// whole_file_checks does. Parser exceptions leave as StateValueError, the type the callers catch.
json parse_json_text(const std::string& text, bool non_finite, const KeepDigits& keep_digits) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        throw StateValueError("syntax error at line 1, column 1: unexpected byte-order mark");
    ExactParse how;
    how.non_finite = non_finite;
    // The import's text is parsed whatever its depth (the parser keeps no
    // recursion): the import refuses text nested too deep before this.
    how.limits = !non_finite;
    if (keep_digits)
        how.big = keep_digits;
    else
        how.big = [](const json::json_pointer&) { return BigNumber::as_float; };
    try {
        return json_parse_exact(text, how);
    } catch (const json::exception& e) {
        throw StateValueError(without_nlohmann_prefix(e.what()));
    }
}

namespace {

bool is_space_cp(char32_t c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0) return true;
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
        c == 0x205F || c == 0x3000)
        return true;
    return false;
}

}  // namespace

// Works on code points rather than bytes, so a multi-byte space such as U+3000 is removed whole.
// Whitespace inside the text stays. Text made only of whitespace gives an empty string, which
// read_ca_key treats as no key.
std::string strip_ws(std::string_view s) {
    const std::vector<char32_t> cps = decode_utf8(s);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_space_cp(cps[b])) ++b;
    while (e > b && is_space_cp(cps[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
    return out;
}

namespace {

// Uses its own stack instead of recursion, so deep nesting cannot exhaust the call stack. Children
// are pushed in reverse and therefore popped in document order, which makes the result the first
// such value in the document. The pointer refers into v and lasts no longer than it.
const json* first_non_finite(const json& v) {
    std::vector<const json*> stack{&v};
    while (!stack.empty()) {
        const json* cur = stack.back();
        stack.pop_back();
        if (cur->is_number_float() && !std::isfinite(cur->get<double>())) return cur;
        if (cur->is_structured())
            for (auto it = cur->rbegin(); it != cur->rend(); ++it) stack.push_back(&*it);
    }
    return nullptr;
}

}  // namespace

// The import parses with non_finite set, so a policy can still hold NaN or an infinity at this
// point. check_policies turns the exception into a warning and skips that policy alone.
std::string serialise_compact_strict(const json& v) {
    if (const json* bad = first_non_finite(v))
        throw StateValueError("Out of range float values are not JSON compliant: " + float_repr(bad->get<double>()));
    return json_line(v);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Paths

fs::path STATE_LOCK_FILE() { return CONFIG_DIR() / "state.lock"; }
// The import writes here whatever policy_dir the configuration names; the export reads this folder
// only when policy_dir is empty.
fs::path IMPORT_POLICY_DIR() { return CONFIG_DIR() / "policies"; }
fs::path CA_DIR() { return CONFIG_DIR() / "ca"; }
fs::path CA_PUB_FILE() { return CA_DIR() / "ca_key.pub"; }
fs::path CA_PUB_BACKUP_FILE() {
    fs::path p = CA_PUB_FILE();
    // Only the last extension is replaced, so ca_key.pub becomes ca_key.pub.bak in the same
    // directory.
    p.replace_extension(".pub.bak");
    return p;
}

// ---------------------------------------------------------------------------
// Patterns

Pattern::Pattern(const char* pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // With PCRE2_DOLLAR_ENDONLY a $ matches only at the very end, not before a final newline.
    // PCRE2_UCP widens \s to Unicode whitespace. The patterns below are namespace-scope constants,
    // so a bad one throws during static initialisation and ends the program at startup.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
    if (!code_) throw std::logic_error(std::string("bad built-in pattern: ") + pattern);
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// Match data is created for each call, so the shared constant patterns hold no state between
// matches. The length is passed explicitly, so a NUL byte in the text is matched like any other
// character instead of ending it.
bool Pattern::full_match(std::string_view text) const {
    auto* code = static_cast<pcre2_code*>(code_);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!md) throw std::bad_alloc();
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               PCRE2_ANCHORED | PCRE2_ENDANCHORED, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;  // invalid UTF-8 and other errors count as no match
}

// \s also matches line breaks, so this pattern alone does not hold a key to one line; check_ca_key
// tests for control characters first.
const Pattern _CA_KEY_RE(R"(^ssh-(rsa|ed25519|ecdsa(-[a-z0-9]+)?)\s+[A-Za-z0-9+/=]+(\s+[^\x00-\x1f]{0,256})?$)");
// No slash is allowed, so a name cannot carry a directory part. A match is never empty, which
// check_policies relies on when it reads name[0]. "..json" does match and is turned away there as
// a hidden file.
const Pattern _SAFE_POLICY_NAME(R"(^[A-Za-z0-9._-]+\.json$)");

// ---------------------------------------------------------------------------
// Models

namespace {

FieldSpec bounded_text(const char* name) {
    FieldSpec f;
    f.name = name;
    f.kind = FieldKind::Text;
    f.default_value = "";
    f.max_length = MAX_STRING_FIELD_LEN;
    return f;
}

// These are the fields export_state writes for each server; a field added on one side needs its
// counterpart on the other.
std::vector<FieldSpec> server_entry_fields() {
    FieldSpec agent;
    agent.name = "agent_forwarding";
    agent.kind = FieldKind::Boolean;
    agent.default_value = false;
    return {bounded_text("name"), bounded_text("host"), port_field(), bounded_text("username"),
            bounded_text("hostkey_fingerprint"), bounded_text("identity_file"), agent};
}

std::vector<FieldSpec> group_entry_fields() {
    FieldSpec members;
    members.name = "members";
    members.kind = FieldKind::TextList;
    members.default_value = json::array();
    return {members};
}

// Cuts to the first `n` characters, a byte that is not UTF-8 counted as
// one (as the length check counts it) and kept as it is.
std::string cut_chars(const std::string& s, std::size_t n) {
    // end moves by whole sequences, so a cut never splits a character: "aé!" cut to 2 characters
    // gives end = 1, then 3, and returns "aé".
    std::size_t end = 0;
    for (std::size_t k = 0; k < n && end < s.size(); ++k) {
        const std::size_t len = utf8_seq_at(s, end);
        end += len ? len : 1;
    }
    return s.substr(0, end);
}

// A version too large for the record reads as the largest one (newer than
// supported either way).
std::int64_t clamp_version(const json& v) {
    // nlohmann counts unsigned values as integers too, so this test has to come first: 2^63 would
    // otherwise turn negative in the signed conversion and read as an old version.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : v.get<std::int64_t>();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // The import's digits_kept asks for oversized version numbers as floats. The sign picks the
    // end of the range, so a 30-digit version reads as newer than supported and its negative as
    // older.
    return v.get<double>() > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

const RequestModel StateServerEntry("StateServerEntry", server_entry_fields());
const RequestModel StateGroupEntry("StateGroupEntry", group_entry_fields());

json coerce_members(const json& value) {
    if (!value.is_array())
        throw ValidationError("StateGroupEntry",
                              {Violation{{std::string("members")}, ViolationKind::WrongType,
                                         "group members must be a list"}});
    json out = json::array();
    for (const json& m : value) {
        // Whole numbers become their digits, texts stay, anything else its
        // text form (True, 1.5, None, [1, 2]).
        const std::string text = m.is_string() ? m.get<std::string>() : text_form(m);
        // An overlong member is shortened, not refused; the members field sets no max_length of
        // its own.
        out.push_back(cut_chars(text, MAX_STRING_FIELD_LEN));
    }
    return out;
}

// A state file stores a group as a bare list under its name, while the model expects a record,
// hence the wrapping.
std::vector<std::string> validate_group_entry(const json& members) {
    json record = json::object();
    record["members"] = coerce_members(members);
    return StateGroupEntry.validate(record).text_list("members");
}

// Checks every field before throwing, so one exception carries all violations: first those of the
// table, in its order, then undeclared keys. An absent field is no error here and keeps the
// record's default. Sections are moved out of data, not copied.
StateFileRecord validate_state_file(json data) {
    if (!data.is_object())
        throw ValidationError("StateFileModel",
                              {Violation{{}, ViolationKind::WrongType, "Input should be a valid dictionary"}});

    struct Field {
        const char* name;
        const char* alias;  // nullptr: read under its own name only
        FieldKind kind;     // Text / Integer; objects are checked here
        bool object;
        bool nullable;
    };
    static const Field fields[] = {
        {"format", "__format", FieldKind::Text, false, false},
        {"version", "__version", FieldKind::Integer, false, false},
        {"exported_at", "__exported_at", FieldKind::Text, false, true},
        {"servers", nullptr, FieldKind::Text, true, false},
        {"groups", nullptr, FieldKind::Text, true, false},
        {"policies", nullptr, FieldKind::Text, true, false},
        {"config", nullptr, FieldKind::Text, true, false},
        {"ca_public_key", nullptr, FieldKind::Text, false, true},
    };

    std::vector<Violation> errors;
    std::vector<std::string> consumed;
    StateFileRecord rec;
    for (const Field& f : fields) {
        // The alias wins when both spellings are given; the other one is
        // then an undeclared key.
        auto it = f.alias ? data.find(f.alias) : data.end();
        if (it != data.end()) {
            consumed.emplace_back(f.alias);
        } else {
            it = data.find(f.name);
            if (it == data.end()) continue;
            consumed.emplace_back(f.name);
        }
        json& v = *it;
        if (f.object) {
            if (!v.is_object()) {
                errors.push_back({{std::string(f.name)}, ViolationKind::WrongType, "Input should be a valid dictionary"});
                continue;
            }
            // Config is the fallback branch, so a new object field needs a branch of its own or it
            // would overwrite rec.config.
            json* dest = std::string_view(f.name) == "servers"    ? &rec.servers
                         : std::string_view(f.name) == "groups"   ? &rec.groups
                         : std::string_view(f.name) == "policies" ? &rec.policies
                                                                  : &rec.config;
            *dest = std::move(v);
            continue;
        }
        FieldSpec spec;
        spec.name = f.name;
        spec.kind = f.kind;
        spec.nullable = f.nullable;
        const RequestModel one("StateFileModel", {spec});
        json probe = json::object();
        // The probe uses the plain name even when the file used the alias, so a violation on
        // "__version" is reported under "version".
        probe[f.name] = std::move(v);
        try {
            const RequestRecord r = one.validate(probe);
            const std::string_view n = f.name;
            if (n == "format")
                rec.format = r.text("format");
            else if (n == "version")
                rec.version = clamp_version(r.at("version"));
            else if (n == "exported_at")
                rec.exported_at = r.optional_text("exported_at");
            else
                rec.ca_public_key = r.optional_text("ca_public_key");
        } catch (const ValidationError& e) {
            for (const auto& viol : e.errors()) errors.push_back(viol);
        }
    }
    // Moving values out left their keys in data, so this loop still sees every key of the file.
    // With both "__format" and "format" present, only the first was consumed and the second is
    // reported.
    for (const auto& [key, value] : data.items()) {
        (void)value;
        bool known = false;
        for (const auto& c : consumed) known = known || c == key;
        if (!known) errors.push_back({{key}, ViolationKind::Undeclared, "Extra inputs are not permitted"});
    }
    if (!errors.empty()) throw ValidationError("StateFileModel", std::move(errors));
    return rec;
}

// ---------------------------------------------------------------------------
// Helpers

void _check_depth(const json& obj) {
    // The root has depth 0 and scalars count as a level: in {"groups": {"a": ["x"]}} the text "x"
    // is at depth 3.
    std::vector<std::pair<const json*, std::size_t>> stack{{&obj, 0}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (depth > MAX_STATE_DEPTH) detail::throw_too_deep();
        if (v->is_structured())
            for (const json& child : *v) stack.emplace_back(&child, depth + 1);
    }
}

// The temporary name is fixed for each destination, so two writers of one file would share it.
// Export and import avoid that by calling this with the state lock held.
void _atomic_write_text(const fs::path& dest, const std::string& text) {
    fs::path tmp = dest;
    tmp += ".tmp";
    // The shared writer removes a leftover (or planted) temporary file
    // instead of writing through it, and never leaves one behind.
    atomic_write(dest, text, 0600, tmp);
}

std::string _sha256_of_text(std::string_view text) {
    // The first 8 bytes of the digest.
    return sha256_hex(text).substr(0, 16);
}

// The constructor either gets the lock or throws, so an existing StateLock always means the lock
// was acquired. write_profiles takes the store lock after this one; keep that order to avoid a
// deadlock.
StateLock::StateLock(const fs::path& path, Seconds timeout)
    : lock_(FileLock::try_for(path, timeout, nullptr, std::chrono::milliseconds(50), false)) {
    if (lock_) return;
    // Whole seconds are shown as seconds and the rest in milliseconds: 2000 gives "2 seconds",
    // 1500 gives "1500 milliseconds".
    const long long ms = std::chrono::round<std::chrono::milliseconds>(timeout_duration(timeout)).count();
    const std::string span =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " milliseconds";
    throw StateLockTimeout("The state lock " + path.string() + " could not be acquired within " + span +
                           " (another state export or import holds it).");
}

}  // namespace bf::snapkeeper
