/*
 * Checks JSON requests against tables of field rules and turns them into typed records.
 * validate_request picks a model by the request's type, and RequestModel::validate sends the
 * fields through a Checker, which gathers violations in a shared list. An empty list yields a
 * RequestRecord, whose accessors convert the stored JSON; otherwise one ValidationError carries
 * the whole list. A record keeps a pointer to its model, so the model must outlive it, as the
 * global ones here do. Those globals depend on each other and must be initialised in the order
 * written.
 */
#include "ipc/wireforms.hpp"

#include <cmath>
#include <limits>

namespace bf {

namespace {

// Bounds are shown as integers where they are whole (1, 65535, 0), so the
// message reads the same for integer and floating-point fields.
std::string bound_text(double b) {
    // The size limit keeps the cast within long long and where a double still holds whole numbers
    // exactly. 65535.0 prints as 65535, while 0.5 goes to float_repr.
    if (std::isfinite(b) && std::trunc(b) == b && std::fabs(b) < 1e15)
        return std::to_string(static_cast<long long>(b));
    return float_repr(b);
}

std::string type_message(FieldKind kind) {
    switch (kind) {
        case FieldKind::Text: return "Input should be a valid string";
        case FieldKind::Integer: return "Input should be a valid integer";
        case FieldKind::Number: return "Input should be a valid number";
        case FieldKind::Boolean: return "Input should be a valid boolean";
        case FieldKind::TextList: return "Input should be a valid list";
    }
    return "Input has the wrong type";
}

std::string loc_dotted(const Loc& loc) {
    std::string out;
    for (const auto& part : loc) {
        if (!out.empty()) out += '.';
        if (const auto* s = std::get_if<std::string>(&part))
            out += *s;
        else
            out += std::to_string(std::get<std::size_t>(part));
    }
    return out;
}

// One line per violation follows the headline. A lone missing command gives "1 validation error
// for ExecRequest" and then "command: Field required".
std::string summary(const std::string& model, const std::vector<Violation>& errors) {
    std::string out = std::to_string(errors.size()) +
                      (errors.size() == 1 ? " validation error for " : " validation errors for ") + model;
    for (const auto& v : errors) out += "\n" + loc_dotted(v.loc) + ": " + v.msg;
    return out;
}

// Holds a reference to the caller's list, which must outlive it. A check either returns the value
// to store, perhaps converted, or adds to the list and returns no value, so validation can go on
// to the next field.
class Checker {
public:
    explicit Checker(std::vector<Violation>& errors) : errors_(errors) {}

    // Returns the value to store, or nullopt after recording a violation.
    std::optional<json> check(const FieldSpec& f, const json& v) {
        // Null is settled before the kind is looked at, so the checks below do not see it. A field
        // that is not nullable reports it as a wrong type.
        if (v.is_null()) {
            if (f.nullable) return json(nullptr);
            return fail({f.name}, ViolationKind::WrongType, type_message(f.kind));
        }
        switch (f.kind) {
            case FieldKind::Text: return check_text(f, {f.name}, v);
            case FieldKind::Integer: return check_integer(f, v);
            case FieldKind::Number: return check_number(f, v);
            case FieldKind::Boolean:
                if (v.is_boolean()) return v;
                return fail({f.name}, ViolationKind::WrongType, type_message(f.kind));
            case FieldKind::TextList: return check_list(f, v);
        }
        return fail({f.name}, ViolationKind::WrongType, type_message(f.kind));
    }

    std::nullopt_t fail(Loc loc, ViolationKind kind, std::string msg) {
        errors_.push_back(Violation{std::move(loc), kind, std::move(msg)});
        return std::nullopt;
    }

private:
    std::optional<json> check_text(const FieldSpec& f, Loc loc, const json& v) {
        // The type test must come first, since get_ref throws on a JSON value that is not a
        // string. The later tests stop at the first failure, so a text value yields at most one
        // violation.
        if (!v.is_string()) return fail(std::move(loc), ViolationKind::WrongType, type_message(FieldKind::Text));
        const auto& s = v.get_ref<const std::string&>();
        if (f.refuse_nul && s.find('\0') != std::string::npos)
            return fail(std::move(loc), ViolationKind::HasNul, "String should not contain NUL characters");
        const std::size_t n = utf8_length(s);
        if (f.min_length && n < *f.min_length)
            return fail(std::move(loc), ViolationKind::TooShort,
                        "String should have at least " + std::to_string(*f.min_length) +
                            (*f.min_length == 1 ? " character" : " characters"));
        if (f.max_length && n > *f.max_length)
            return fail(std::move(loc), ViolationKind::TooLong,
                        "String should have at most " + std::to_string(*f.max_length) +
                            (*f.max_length == 1 ? " character" : " characters"));
        // The comparison is exact and case-sensitive. one_of_pattern is not evaluated here; it
        // words the message, so it must be kept in step with one_of.
        if (!f.one_of.empty()) {
            bool hit = false;
            for (const auto& allowed : f.one_of) hit = hit || s == allowed;
            if (!hit)
                return fail(std::move(loc), ViolationKind::NoMatch,
                            "String should match pattern " + quote_text(f.one_of_pattern));
        }
        return v;
    }

    // Compares value but returns stored, so the caller can test the exact number and keep another
    // form of it. Both bounds are inclusive. The negated tests also refuse a NaN, for which >= and
    // <= are false.
    std::optional<json> check_bounds(const FieldSpec& f, long double value, json stored) {
        if (f.ge && !(value >= static_cast<long double>(*f.ge)))
            return fail({f.name}, ViolationKind::BelowMin,
                        "Input should be greater than or equal to " + bound_text(*f.ge));
        if (f.le && !(value <= static_cast<long double>(*f.le)))
            return fail({f.name}, ViolationKind::AboveMax,
                        "Input should be less than or equal to " + bound_text(*f.le));
        return stored;
    }

    std::optional<json> check_integer(const FieldSpec& f, const json& v) {
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            const auto i = v.get<std::int64_t>();
            return check_bounds(f, static_cast<long double>(i), json(i));
        }
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // Values up to the signed maximum are stored as signed, so a port parsed as unsigned
            // 22 is kept like a signed 22. Larger ones stay unsigned, because the cast would
            // change them.
            json stored = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              ? json(static_cast<std::int64_t>(u))
                              : json(u);
            return check_bounds(f, static_cast<long double>(u), std::move(stored));
        }
        // 22.0 is stored as 22 and 22.5 is refused as not whole. The limits of 9.2e18 lie just
        // inside the signed 64-bit range, where the cast is defined; a whole float beyond them,
        // such as 1e19, stays a float.
        if (v.is_number_float()) {
            const double d = v.get<double>();
            if (!std::isfinite(d)) return fail({f.name}, ViolationKind::WrongType, type_message(f.kind));
            if (std::trunc(d) != d)
                return fail({f.name}, ViolationKind::NotWhole,
                            "Input should be a valid integer, got a number with a fractional part");
            // A whole float such as 22.0 counts as the integer 22.
            json stored = (d >= -9.2e18 && d <= 9.2e18) ? json(static_cast<std::int64_t>(d)) : json(d);
            return check_bounds(f, static_cast<long double>(d), std::move(stored));
        }
        return fail({f.name}, ViolationKind::WrongType, type_message(f.kind));
    }

    std::optional<json> check_number(const FieldSpec& f, const json& v) {
        // Any JSON number; booleans are not numbers.
        if (!v.is_number()) return fail({f.name}, ViolationKind::WrongType, type_message(f.kind));
        // The record keeps a double, while the bounds are tested on a long double taken from the
        // original integer. The two can differ: 9007199254740993 is stored as 9007199254740992,
        // since beyond 2 to the power 53 a double no longer holds every whole number.
        const double d = v.get<double>();
        long double exact = v.is_number_integer() && !v.is_number_unsigned()
                                ? static_cast<long double>(v.get<std::int64_t>())
                            : v.is_number_unsigned() ? static_cast<long double>(v.get<std::uint64_t>())
                                                     : static_cast<long double>(d);
        return check_bounds(f, exact, json(d));
    }

    std::optional<json> check_list(const FieldSpec& f, const json& v) {
        if (!v.is_array()) return fail({f.name}, ViolationKind::WrongType, type_message(f.kind));
        bool ok = true;
        std::size_t index = 0;
        // The loop goes on after a bad entry, and the index marks its place: ["a", 3, 4] in
        // excludes records two violations, at excludes.1 and excludes.2. One bad entry is enough
        // to refuse the list.
        for (const auto& e : v) {
            if (!e.is_string()) {
                fail({f.name, index}, ViolationKind::WrongType, type_message(FieldKind::Text));
                ok = false;
            } else if (f.refuse_nul && e.get_ref<const std::string&>().find('\0') != std::string::npos) {
                fail({f.name, index}, ViolationKind::HasNul, "String should not contain NUL characters");
                ok = false;
            }
            ++index;
        }
        if (!ok) return std::nullopt;
        return v;
    }

    std::vector<Violation>& errors_;
};

FieldSpec text_field(std::string name, json dflt = "", bool hidden = false) {
    FieldSpec f;
    f.name = std::move(name);
    f.kind = FieldKind::Text;
    f.default_value = std::move(dflt);
    f.hidden = hidden;
    f.refuse_nul = true;
    return f;
}

FieldSpec optional_text_field(std::string name, bool hidden = false) {
    FieldSpec f = text_field(std::move(name), nullptr, hidden);
    f.nullable = true;
    return f;
}

// A required field's default is not used, as validate reports its absence instead; null replaces
// the empty text set by text_field.
FieldSpec required_text(std::string name, std::size_t min_length,
                        std::optional<std::size_t> max_length = std::nullopt) {
    FieldSpec f = text_field(std::move(name));
    f.required = true;
    f.default_value = nullptr;
    f.min_length = min_length;
    f.max_length = max_length;
    return f;
}

FieldSpec bool_field(std::string name, bool dflt) {
    FieldSpec f;
    f.name = std::move(name);
    f.kind = FieldKind::Boolean;
    f.default_value = dflt;
    return f;
}

FieldSpec optional_seconds(std::string name) {
    FieldSpec f;
    f.name = std::move(name);
    f.kind = FieldKind::Number;
    f.nullable = true;
    f.default_value = nullptr;
    f.ge = 0;
    return f;
}

// Base fields come first and a model's own follow; this order sets the order of violations for
// declared fields and of to_text.
std::vector<FieldSpec> with_base(const std::string& type_name, std::vector<FieldSpec> own) {
    std::vector<FieldSpec> fields = BASE_REQUEST_FIELDS;
    // Each model names its own type as the default; the field keeps its place.
    fields.front().default_value = type_name;
    // RequestModel::validate can thus be called without a type; validate_request has needed one
    // already to find the model.
    fields.front().required = false;
    for (auto& f : own) fields.push_back(std::move(f));
    return fields;
}

// type must stay first, because with_base rewrites the first entry. auth is hidden, so to_text
// leaves the secret out.
std::vector<FieldSpec> base_fields() {
    FieldSpec type = text_field("type");
    type.required = true;
    type.default_value = nullptr;
    return {type, text_field("server"), text_field("client_id"), text_field("auth", "", true)};
}

std::vector<FieldSpec> connect_fields() {
    return with_base("connect", {
                                    text_field("host"),
                                    port_field(),
                                    text_field("username"),
                                    text_field("password", "", true),
                                    optional_text_field("hostkey_fingerprint"),
                                    optional_text_field("identity_file"),
                                    optional_text_field("sudo_password", true),
                                });
}

std::vector<FieldSpec> exec_fields() {
    return with_base("exec", {
                                 required_text("command", 1, 65536),
                                 bool_field("realtime", true),
                                 bool_field("stream", false),
                                 optional_seconds("timeout"),
                                 optional_text_field("sudo_password", true),
                                 bool_field("sudo_password_saved", false),
                                 bool_field("wait", false),
                                 optional_seconds("wait_timeout"),
                             });
}

// first and second set the names and their order: upload lists local_path first, download
// remote_path.
std::vector<FieldSpec> transfer_fields(const std::string& type_name, const char* first, const char* second) {
    return with_base(type_name, {
                                    required_text(first, 1),
                                    required_text(second, 1),
                                    bool_field("resume", false),
                                    text_field("eol", "auto"),
                                });
}

std::vector<FieldSpec> sync_fields() {
    FieldSpec direction = text_field("direction", "upload");
    direction.one_of = {"upload", "download"};
    direction.one_of_pattern = "^(upload|download)$";
    FieldSpec excludes;
    excludes.name = "excludes";
    excludes.kind = FieldKind::TextList;
    excludes.default_value = json::array();
    excludes.refuse_nul = true;
    return with_base("sync", {
                                 required_text("local_dir", 1),
                                 required_text("remote_dir", 1),
                                 direction,
                                 excludes,
                                 bool_field("delete", false),
                                 bool_field("force", false),
                                 bool_field("dry_run", false),
                                 bool_field("checksum", false),
                                 bool_field("no_checksum", false),
                             });
}

}  // namespace

// Accepts 1 to 65535 and uses 22 when the port is left out. A port of 70000 passes the type check
// and then fails the upper bound with "Input should be less than or equal to 65535".
FieldSpec port_field() {
    FieldSpec port;
    port.name = "port";
    port.kind = FieldKind::Integer;
    port.default_value = 22;
    port.ge = 1;
    port.le = 65535;
    return port;
}

// Writes the place as a Python tuple, and so with a trailing comma after a single part. Unlike
// loc_dotted it quotes names, which keeps them apart from indexes.
std::string loc_text(const Loc& loc) {
    std::string out = "(";
    for (std::size_t i = 0; i < loc.size(); ++i) {
        if (i) out += ", ";
        if (const auto* s = std::get_if<std::string>(&loc[i]))
            out += quote_text(*s);
        else
            out += std::to_string(std::get<std::size_t>(loc[i]));
    }
    if (loc.size() == 1) out += ',';
    return out + ")";
}

// The base class is initialised first, so summary reads model and errors before they are moved
// into the members. An empty list throws logic_error, so a finished object starts with at least
// one violation.
ValidationError::ValidationError(std::string model, std::vector<Violation> errors)
    : std::runtime_error(summary(model, errors)), model_(std::move(model)), errors_(std::move(errors)) {
    if (errors_.empty()) throw std::logic_error("ValidationError without violations");
}

// ---------------------------------------------------------------------------

const std::string& RequestRecord::model_name() const noexcept { return model_->name(); }

// validate stores a value for each declared field, so a miss in its records means the name is not
// declared in the model. The reference is into the record's own data.
const json& RequestRecord::at(std::string_view field) const {
    auto it = data_.find(std::string(field));
    if (it == data_.end()) throw std::out_of_range("no field " + std::string(field) + " in " + model_name());
    return *it;
}

// Throws on null, so a nullable field needs optional_text.
std::string RequestRecord::text(std::string_view field) const { return at(field).get<std::string>(); }

std::optional<std::string> RequestRecord::optional_text(std::string_view field) const {
    const json& v = at(field);
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

std::int64_t RequestRecord::integer(std::string_view field) const { return at(field).get<std::int64_t>(); }

// Null means no value, which differs from a stored 0 seconds.
std::optional<Seconds> RequestRecord::optional_seconds(std::string_view field) const {
    const json& v = at(field);
    if (v.is_null()) return std::nullopt;
    return Seconds(v.get<double>());
}

bool RequestRecord::boolean(std::string_view field) const { return at(field).get<bool>(); }

std::vector<std::string> RequestRecord::text_list(std::string_view field) const {
    return at(field).get<std::vector<std::string>>();
}

// Follows the model's field order, not the JSON object's. Hidden fields are skipped before the
// separator is written, so they leave no stray comma. The lookup needs a record that holds every
// declared field, as validate makes it.
std::string RequestRecord::to_text() const {
    std::string out = model_name() + "(";
    bool first = true;
    for (const auto& f : model_->fields()) {
        if (f.hidden) continue;
        if (!first) out += ", ";
        first = false;
        out += f.name + "=" + literal_form(data_.at(f.name));
    }
    return out + ")";
}

// ---------------------------------------------------------------------------

RequestModel::RequestModel(std::string name, std::vector<FieldSpec> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

const FieldSpec* RequestModel::field(std::string_view name) const noexcept {
    for (const auto& f : fields_)
        if (f.name == name) return &f;
    return nullptr;
}

RequestRecord RequestModel::validate(const json& data) const {
    if (!data.is_object()) throw std::invalid_argument(name_ + ": the input must be a JSON object");
    std::vector<Violation> errors;
    Checker checker(errors);
    json record = json::object();
    for (const auto& f : fields_) {
        auto it = data.find(f.name);
        // A default is stored without being checked, so the tables must hold defaults that fit
        // their own rules.
        if (it == data.end()) {
            if (f.required)
                checker.fail({f.name}, ViolationKind::Missing, "Field required");
            else
                record[f.name] = f.default_value;  // a fresh copy for every record
            continue;
        }
        if (auto value = checker.check(f, *it)) record[f.name] = std::move(*value);
    }
    // Second pass, over the input's own keys: a misspelt name such as comand is reported here,
    // besides the missing command from the first pass.
    for (const auto& [key, value] : data.items()) {
        (void)value;
        if (!field(key)) checker.fail({key}, ViolationKind::Undeclared, "Extra inputs are not permitted");
    }
    if (!errors.empty()) throw ValidationError(name_, std::move(errors));
    return RequestRecord(this, std::move(record));
}

// ---------------------------------------------------------------------------
// Definitions in dependency order: the base fields, the models, the table.

const std::vector<FieldSpec> BASE_REQUEST_FIELDS = base_fields();

// with_base copies BASE_REQUEST_FIELDS while a model is built, and globals in one file are
// initialised top to bottom. Placed above it, a model would find an empty vector, and front() on
// that is undefined.
const RequestModel PingRequest("PingRequest", with_base("ping", {}));
const RequestModel StatusRequest("StatusRequest", with_base("status", {}));
const RequestModel ConnectRequest("ConnectRequest", connect_fields());
const RequestModel ExecRequest("ExecRequest", exec_fields());
const RequestModel UploadRequest("UploadRequest", transfer_fields("upload", "local_path", "remote_path"));
const RequestModel DownloadRequest("DownloadRequest", transfer_fields("download", "remote_path", "local_path"));
const RequestModel DisconnectRequest("DisconnectRequest", with_base("disconnect", {}));
const RequestModel SyncRequest("SyncRequest", sync_fields());

// Each key repeats the type name given to with_base for the same model. A new request type needs
// both, as a model missing here is not found by request_model.
const std::vector<std::pair<std::string, const RequestModel*>> REQUEST_MODELS = {
    {"ping", &PingRequest},
    {"status", &StatusRequest},
    {"connect", &ConnectRequest},
    {"exec", &ExecRequest},
    {"upload", &UploadRequest},
    {"download", &DownloadRequest},
    {"disconnect", &DisconnectRequest},
    {"sync", &SyncRequest},
};

const RequestModel* request_model(std::string_view type_name) noexcept {
    for (const auto& [name, model] : REQUEST_MODELS)
        if (name == type_name) return model;
    return nullptr;
}

// There are four outcomes: invalid_argument for input that is not an object, no value for a
// missing or unknown type, ValidationError for a known type with bad fields, and otherwise the
// record. A missing type becomes empty text, which matches no entry in REQUEST_MODELS.
std::optional<RequestRecord> validate_request(const json& request) {
    if (!request.is_object()) throw std::invalid_argument("validate_request: request must be a JSON object");
    auto it = request.find("type");
    // A type that is not text stands for its text form, which names no model.
    const std::string type_name = it == request.end() ? std::string() : text_form(*it);
    const RequestModel* model = request_model(type_name);
    if (!model) return std::nullopt;
    return model->validate(request);
}

}  // namespace bf
