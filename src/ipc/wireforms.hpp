#pragma once
// Request models of the daemon's IPC protocol and the small validation layer
// they stand on: typed fields with defaults and bounds, rejection of keys a
// model does not declare, and one list of every violation found.
//
// Violation messages are fixed wordings that never contain the offending
// value: requests carry secrets, and the daemon logs and answers the first
// violation as it is.
//
// No text field of a request model admits a NUL character: every one of
// them ends up in a C string (a command line, a path, a name, a
// credential), where the text would silently stop at the NUL.
#include "core/pyform.hpp"
#include "core/timeutil.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bf {

// ---------------------------------------------------------------------------
// Validation layer

// One step of a location: a field name (or undeclared key), or a list index.
using LocPart = std::variant<std::string, std::size_t>;
using Loc = std::vector<LocPart>;

// A location as the daemon's log writes it: ('command',), ('excludes', 0).
std::string loc_text(const Loc& loc);

enum class ViolationKind {
    Missing,       // a required field is absent
    WrongType,     // a value of another JSON type (null where no value is not admitted included)
    NotWhole,      // a number with a fractional part for an integer field
    TooShort,      // text shorter than its minimum length
    TooLong,       // text longer than its maximum length
    BelowMin,      // number below its minimum
    AboveMax,      // number above its maximum
    NoMatch,       // text that is none of the admitted values
    Undeclared,    // a key the model does not declare
    HasNul,        // text holding a NUL character
};

struct Violation {
    Loc loc;
    ViolationKind kind;
    std::string msg;
};

class ValidationError : public std::runtime_error {
public:
    ValidationError(std::string model, std::vector<Violation> errors);
    const std::string& model() const noexcept { return model_; }
    // Never empty; in field order, undeclared keys last.
    const std::vector<Violation>& errors() const noexcept { return errors_; }
    const Violation& first() const noexcept { return errors_.front(); }

private:
    std::string model_;
    std::vector<Violation> errors_;
};

enum class FieldKind { Text, Integer, Number, Boolean, TextList };

struct FieldSpec {
    std::string name;
    FieldKind kind = FieldKind::Text;
    bool nullable = false;          // "or no value": JSON null admitted
    bool required = false;
    json default_value = nullptr;   // used when absent and not required
    bool hidden = false;            // left out of the printable form
    std::optional<std::size_t> min_length;  // code points
    std::optional<std::size_t> max_length;  // code points
    std::optional<double> ge;
    std::optional<double> le;
    std::vector<std::string> one_of;  // exact, case-sensitive; empty: any text
    std::string one_of_pattern;       // how the rule is shown in messages
    bool refuse_nul = false;          // text (and list elements) may not hold NUL
};

// An SSH port: an integer from 1 to 65535, 22 when absent.
FieldSpec port_field();

class RequestModel;

// A validated request: every field of its model, absent ones with their
// defaults, in the model's field order. Floating-point fields hold JSON
// floats (an integer 5 becomes 5.0).
class RequestRecord {
public:
    RequestRecord(const RequestModel* model, json data) : model_(model), data_(std::move(data)) {}

    const RequestModel& model() const noexcept { return *model_; }
    const std::string& model_name() const noexcept;
    // All fields, hidden ones included.
    const json& data() const noexcept { return data_; }
    const json& at(std::string_view field) const;  // throws std::out_of_range

    std::string text(std::string_view field) const;
    std::optional<std::string> optional_text(std::string_view field) const;
    std::int64_t integer(std::string_view field) const;
    std::optional<Seconds> optional_seconds(std::string_view field) const;
    bool boolean(std::string_view field) const;
    std::vector<std::string> text_list(std::string_view field) const;

    // ExecRequest(type='exec', server='', ...) without the hidden fields.
    std::string to_text() const;

private:
    const RequestModel* model_;
    json data_;
};

class RequestModel {
public:
    RequestModel(std::string name, std::vector<FieldSpec> fields);

    const std::string& name() const noexcept { return name_; }
    const std::vector<FieldSpec>& fields() const noexcept { return fields_; }
    const FieldSpec* field(std::string_view name) const noexcept;

    // Throws ValidationError listing every violation; std::invalid_argument
    // when `data` is not a JSON object.
    RequestRecord validate(const json& data) const;

private:
    std::string name_;
    std::vector<FieldSpec> fields_;
};

// ---------------------------------------------------------------------------
// The models

// Fields common to every request; the first four fields of every model.
extern const std::vector<FieldSpec> BASE_REQUEST_FIELDS;

extern const RequestModel PingRequest;
extern const RequestModel StatusRequest;
extern const RequestModel ConnectRequest;
extern const RequestModel ExecRequest;
extern const RequestModel UploadRequest;
extern const RequestModel DownloadRequest;
extern const RequestModel DisconnectRequest;
extern const RequestModel SyncRequest;

// Request type name -> model, in protocol order.
extern const std::vector<std::pair<std::string, const RequestModel*>> REQUEST_MODELS;

// The model of a type name (exact, case-sensitive), or nullptr.
const RequestModel* request_model(std::string_view type_name) noexcept;

// Validates a decoded request against the model its "type" names. No value
// when the type has no model (absent, not text, unknown): such a request is
// not examined further. Throws ValidationError when the request breaks its
// model, std::invalid_argument when `request` is not a JSON object.
std::optional<RequestRecord> validate_request(const json& request);

}  // namespace bf
