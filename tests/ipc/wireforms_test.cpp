/*
 * Checks that request validation accepts, rejects or passes over JSON requests as a table of rows
 * lays down, and that the records it builds print and convert as expected. CasesTable parses each
 * row, hands it to validate_request and expects one of three results: a filled RequestRecord, an
 * empty optional, or a ValidationError that lists the violations. The tests after it call the same
 * function for arguments that are no objects and for the printable form of a record. The last test
 * goes the other way round: it writes sync options into a request, validates that and reads the
 * options back.
 */
#include "ipc/wireforms.hpp"
#include "ipc/sync_request.hpp"

#include "core/jsonform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bf {
namespace {

// The three ways validate_request can end for an object: a record comes back, an empty optional
// comes back because the type has no model, or ValidationError is thrown.
enum class Outcome { Valid, NoModel, Invalid };

// One row of the table. The outcome decides which of the later fields are looked at, and the
// helpers in cases() fill the struct by position, so a field added or moved here must be matched
// there.
struct Case {
    std::string name;
    std::string request;  // JSON text
    // Selects the branch of the switch in CasesTable; the fields below it that belong to another
    // outcome are not read.
    Outcome outcome;
    // Invalid: location of the first violation as the daemon logs it, its kind
    // and how many violations there are in all.
    std::string loc = {};
    // For rows that are not Invalid this is only a filler: Missing then says nothing about the
    // request.
    ViolationKind kind = ViolationKind::Missing;
    std::size_t count = 1;
    // Valid: fields the record must hold (JSON text of an object, compared in
    // wire form so 30 and 30.0 differ); whole = the record must be exactly this.
    std::string record = {};
    // Matters only together with a non-empty record, since a row without one is finished before
    // this flag is read.
    bool whole = false;
};

// Offending values carry this marker: no message may repeat it, since
// requests carry secrets and the daemon logs and answers the message.
constexpr const char* MARK = "hunter2";

// Pastes the text into the JSON without escaping, so it must hold no quote, backslash or control
// character. The count is in copies, not bytes: 65536 copies of a two-byte character make 131072
// bytes yet still 65536 characters, which is how the table shows that the limit on a command
// counts characters.
std::string exec_with_command(const std::string& repeated, std::size_t times) {
    std::string command;
    for (std::size_t i = 0; i < times; ++i) command += repeated;
    return R"({"type": "exec", "command": ")" + command + R"("})";
}

// Builds the whole table anew on each call. Rows are independent of each other and grouped by
// request type, and the name is what a failure report shows, so it should tell the rows apart.
std::vector<Case> cases() {
    using K = ViolationKind;
    // Without a record the row claims only that validation passes and picks the right model. With
    // one, the named fields are compared, and with whole set the record must match in full,
    // filled-in defaults included.
    const auto valid = [](std::string n, std::string req, std::string record = {}, bool whole = false) {
        return Case{std::move(n), std::move(req), Outcome::Valid, {}, K::Missing, 0, std::move(record), whole};
    };
    // The location is the text that loc_text gives, written like a tuple: "('port',)" for a field,
    // "('excludes', 1)" for the second entry of a list, as positions count from 0. The count
    // covers all violations of the request, not just the one described.
    const auto invalid = [](std::string n, std::string req, std::string loc, K kind, std::size_t count = 1) {
        return Case{std::move(n), std::move(req), Outcome::Invalid, std::move(loc), kind, count};
    };
    // Leaves location, kind, count and record at their defaults, as there is neither a violation
    // nor a record to compare.
    const auto none = [](std::string n, std::string req) {
        return Case{std::move(n), std::move(req), Outcome::NoModel};
    };
    // Limits are tested from both sides: port 1 and 65535 pass, while 0 is BelowMin and 65536 is
    // AboveMax. Where a row has several violations, its location and kind describe the first. In
    // the row with "bogus", "stream" and no command, the three are the missing command, the text
    // given for a boolean and the undeclared key; the command comes first although "bogus" leads
    // the request. Excludes of ["a", 3, "b", null] go wrong at positions 1 and 3, hence a count of
    // 2.
    return {
        // Base fields and undeclared keys.
        valid("ping with type only", R"({"type": "ping"})",
              R"({"type": "ping", "server": "", "client_id": "", "auth": ""})", true),
        invalid("ping with any other key", R"({"type": "ping", "extra": "hunter2"})", "('extra',)", K::Undeclared),
        invalid("ping with null auth", R"({"type": "ping", "auth": null})", "('auth',)", K::WrongType),
        invalid("auth that is not text", R"({"type": "status", "auth": 12})", "('auth',)", K::WrongType),
        invalid("server_name is declared by no model", R"({"type": "exec", "command": "ls", "server_name": "web"})",
                "('server_name',)", K::Undeclared),
        invalid("server_name on connect", R"({"type": "connect", "server_name": "web"})", "('server_name',)",
                K::Undeclared),
        valid("status with empty client_id", R"({"type": "status", "client_id": ""})"),
        valid("disconnect with every base field",
              R"({"type": "disconnect", "server": "web", "client_id": "me", "auth": "s"})",
              R"({"type": "disconnect", "server": "web", "client_id": "me", "auth": "s"})", true),
        invalid("every violation is listed, fields first", R"({"bogus": 1, "type": "exec", "stream": "hunter2"})",
                "('command',)", K::Missing, 3),

        // exec
        invalid("exec without command", R"({"type": "exec"})", "('command',)", K::Missing),
        invalid("exec with null command", R"({"type": "exec", "command": null})", "('command',)", K::WrongType),
        invalid("exec with empty command", R"({"type": "exec", "command": ""})", "('command',)", K::TooShort),
        valid("command of 65536 characters", exec_with_command("a", 65536)),
        invalid("command of 65537 characters", exec_with_command("a", 65537), "('command',)", K::TooLong),
        valid("command of 65536 two-byte characters", exec_with_command("\xc3\xa9", 65536)),
        valid("command of 65536 four-byte characters", exec_with_command("\xf0\x9f\x98\x80", 65536)),
        invalid("command of 65537 two-byte characters", exec_with_command("\xc3\xa9", 65537), "('command',)",
                K::TooLong),
        valid("exec defaults", R"({"type": "exec", "command": "ls"})",
              R"({"type": "exec", "server": "", "client_id": "", "auth": "", "command": "ls", "realtime": true,
                  "stream": false, "timeout": null, "sudo_password": null, "sudo_password_saved": false,
                  "wait": false, "wait_timeout": null})",
              true),
        valid("timeout 0", R"({"type": "exec", "command": "ls", "timeout": 0})", R"({"timeout": 0.0})"),
        valid("integer timeout becomes a float", R"({"type": "exec", "command": "ls", "timeout": 30})",
              R"({"timeout": 30.0})"),
        valid("null timeout", R"({"type": "exec", "command": "ls", "timeout": null})", R"({"timeout": null})"),
        invalid("negative timeout", R"({"type": "exec", "command": "ls", "timeout": -0.5})", "('timeout',)",
                K::BelowMin),
        invalid("timeout as text", R"({"type": "exec", "command": "ls", "timeout": "hunter2"})", "('timeout',)",
                K::WrongType),
        invalid("timeout as boolean", R"({"type": "exec", "command": "ls", "timeout": true})", "('timeout',)",
                K::WrongType),
        valid("wait_timeout 0", R"({"type": "exec", "command": "ls", "wait": true, "wait_timeout": 0})",
              R"({"wait": true, "wait_timeout": 0.0})"),
        valid("integer wait_timeout", R"({"type": "exec", "command": "ls", "wait_timeout": 5})",
              R"({"wait_timeout": 5.0})"),
        valid("null wait_timeout", R"({"type": "exec", "command": "ls", "wait_timeout": null})"),
        invalid("negative wait_timeout", R"({"type": "exec", "command": "ls", "wait_timeout": -1})",
                "('wait_timeout',)", K::BelowMin),
        invalid("boolean as text", R"({"type": "exec", "command": "ls", "realtime": "hunter2"})", "('realtime',)",
                K::WrongType),
        invalid("boolean as number", R"({"type": "exec", "command": "ls", "stream": 1})", "('stream',)",
                K::WrongType),
        invalid("null boolean", R"({"type": "exec", "command": "ls", "wait": null})", "('wait',)", K::WrongType),
        valid("null sudo_password", R"({"type": "exec", "command": "ls", "sudo_password": null})"),
        invalid("sudo_password that is not text", R"({"type": "exec", "command": "ls", "sudo_password": 7})",
                "('sudo_password',)", K::WrongType),

        // connect
        valid("connect defaults", R"({"type": "connect"})",
              R"({"type": "connect", "server": "", "client_id": "", "auth": "", "host": "", "port": 22,
                  "username": "", "password": "", "hostkey_fingerprint": null, "identity_file": null,
                  "sudo_password": null})",
              true),
        valid("port 1", R"({"type": "connect", "port": 1})", R"({"port": 1})"),
        valid("port 65535", R"({"type": "connect", "port": 65535})", R"({"port": 65535})"),
        valid("whole float port", R"({"type": "connect", "port": 2222.0})", R"({"port": 2222})"),
        invalid("port 0", R"({"type": "connect", "port": 0})", "('port',)", K::BelowMin),
        invalid("port 65536", R"({"type": "connect", "port": 65536})", "('port',)", K::AboveMax),
        invalid("negative port", R"({"type": "connect", "port": -22})", "('port',)", K::BelowMin),
        invalid("port beyond 64 bits", R"({"type": "connect", "port": 18446744073709551615})", "('port',)",
                K::AboveMax),
        invalid("port with a fraction", R"({"type": "connect", "port": 22.5})", "('port',)", K::NotWhole),
        invalid("port as text", R"({"type": "connect", "port": "hunter2"})", "('port',)", K::WrongType),
        invalid("port as numeric text", R"({"type": "connect", "port": "22"})", "('port',)", K::WrongType),
        invalid("port as boolean", R"({"type": "connect", "port": true})", "('port',)", K::WrongType),
        invalid("null port", R"({"type": "connect", "port": null})", "('port',)", K::WrongType),
        valid("null fingerprint and identity", R"({"type": "connect", "hostkey_fingerprint": null,
              "identity_file": null, "sudo_password": null})"),
        invalid("null password", R"({"type": "connect", "password": null})", "('password',)", K::WrongType),
        invalid("identity_file that is not text", R"({"type": "connect", "identity_file": ["hunter2"]})",
                "('identity_file',)", K::WrongType),

        // upload and download
        valid("upload defaults", R"({"type": "upload", "local_path": "a", "remote_path": "b"})",
              R"({"type": "upload", "server": "", "client_id": "", "auth": "", "local_path": "a",
                  "remote_path": "b", "resume": false, "eol": "auto"})",
              true),
        valid("upload with any eol", R"({"type": "upload", "local_path": "a", "remote_path": "b", "eol": "x\r\n"})",
              R"({"eol": "x\r\n"})"),
        valid("upload with empty eol", R"({"type": "upload", "local_path": "a", "remote_path": "b", "eol": ""})"),
        invalid("upload without remote_path", R"({"type": "upload", "local_path": "a"})", "('remote_path',)",
                K::Missing),
        invalid("upload with empty local_path", R"({"type": "upload", "local_path": "", "remote_path": "b"})",
                "('local_path',)", K::TooShort),
        invalid("resume as text", R"({"type": "upload", "local_path": "a", "remote_path": "b", "resume": "true"})",
                "('resume',)", K::WrongType),
        valid("download paths in their own order", R"({"type": "download", "local_path": "a", "remote_path": "b",
              "eol": "crlf"})",
              R"({"type": "download", "server": "", "client_id": "", "auth": "", "remote_path": "b",
                  "local_path": "a", "resume": false, "eol": "crlf"})",
              true),
        invalid("download without paths", R"({"type": "download"})", "('remote_path',)", K::Missing, 2),

        // sync
        valid("sync defaults", R"({"type": "sync", "local_dir": "l", "remote_dir": "r"})",
              R"({"type": "sync", "server": "", "client_id": "", "auth": "", "local_dir": "l", "remote_dir": "r",
                  "direction": "upload", "excludes": [], "delete": false, "force": false, "dry_run": false,
                  "checksum": false, "no_checksum": false})",
              true),
        valid("direction download", R"({"type": "sync", "local_dir": "l", "remote_dir": "r", "direction": "download",
              "excludes": ["*.log", ".git"]})",
              R"({"direction": "download", "excludes": ["*.log", ".git"]})"),
        invalid("capitalised direction", R"({"type": "sync", "local_dir": "l", "remote_dir": "r",
                "direction": "Upload"})",
                "('direction',)", K::NoMatch),
        invalid("direction with trailing space", R"({"type": "sync", "local_dir": "l", "remote_dir": "r",
                "direction": "upload "})",
                "('direction',)", K::NoMatch),
        invalid("direction with trailing line break", R"({"type": "sync", "local_dir": "l", "remote_dir": "r",
                "direction": "upload\n"})",
                "('direction',)", K::NoMatch),
        invalid("other direction", R"({"type": "sync", "local_dir": "l", "remote_dir": "r",
                "direction": "hunter2"})",
                "('direction',)", K::NoMatch),
        invalid("number among excludes", R"({"type": "sync", "local_dir": "l", "remote_dir": "r",
                "excludes": ["a", 3, "b", null]})",
                "('excludes', 1)", K::WrongType, 2),
        invalid("excludes as text", R"({"type": "sync", "local_dir": "l", "remote_dir": "r",
                "excludes": "hunter2"})",
                "('excludes',)", K::WrongType),
        invalid("empty remote_dir", R"({"type": "sync", "local_dir": "l", "remote_dir": ""})", "('remote_dir',)",
                K::TooShort),
        invalid("sync flag as text", R"({"type": "sync", "local_dir": "l", "remote_dir": "r", "dry_run": "yes"})",
                "('dry_run',)", K::WrongType),

        // NUL would cut a text short wherever it becomes a C string.
        invalid("NUL in a command", R"({"type": "exec", "command": "echo a\u0000b"})", "('command',)", K::HasNul),
        invalid("NUL in a server name", R"({"type": "exec", "command": "ls", "server": "web\u0000x"})",
                "('server',)", K::HasNul),
        invalid("NUL in a client id", R"({"type": "status", "client_id": "a\u0000"})", "('client_id',)", K::HasNul),
        invalid("NUL in an upload path", R"({"type": "upload", "local_path": "/tmp/a\u0000b", "remote_path": "r"})",
                "('local_path',)", K::HasNul),
        invalid("NUL in a download path", R"({"type": "download", "remote_path": "\u0000", "local_path": "l"})",
                "('remote_path',)", K::HasNul),
        invalid("NUL in a sync folder", R"({"type": "sync", "local_dir": "l", "remote_dir": "r\u0000"})",
                "('remote_dir',)", K::HasNul),
        invalid("NUL among excludes", R"({"type": "sync", "local_dir": "l", "remote_dir": "r",
                "excludes": ["*.o", "a\u0000"]})",
                "('excludes', 1)", K::HasNul),
        invalid("NUL in connection details", R"({"type": "connect", "host": "h\u0000", "password": "hunter2\u0000"})",
                "('host',)", K::HasNul, 2),
        valid("a command of other control characters", R"({"type": "exec", "command": "printf 'a\tb\n'"})"),

        // Types without a model are not examined.
        none("no type", R"({"command": 5, "anything": null})"),
        none("type that is not text", R"({"type": 5, "extra": 1})"),
        none("null type", R"({"type": null})"),
        none("list type", R"({"type": ["ping"]})"),
        none("unknown type", R"({"type": "reboot"})"),
        none("type in capitals", R"({"type": "PING", "extra": 1})"),
        none("type with trailing space", R"({"type": "exec "})"),
        none("invalidate_session", R"({"type": "invalidate_session", "host": "h", "port": "x", "more": [1]})"),
    };
}

// Failed EXPECT checks let the loop go on to the next row, while a failed ASSERT returns from the
// test and leaves the remaining rows unchecked. ASSERT is therefore kept for conditions that the
// lines after it cannot do without.
TEST(ValidateRequest, CasesTable) {
    // The vector returned by cases() lives until the loop ends, so the reference to each row stays
    // valid.
    for (const Case& c : cases()) {
        // Adds the row's name to each failure reported in this pass of the loop; without it a
        // failure would not tell which row it came from.
        SCOPED_TRACE(c.name);
        const json request = json_parse(c.request);
        switch (c.outcome) {
            case Outcome::NoModel:
                // An empty optional is not the same as a rejection. Rows such as the one with
                // "type": 5 and an extra key would break the rules of a model, but without a model
                // no rule applies and nothing may be thrown.
                EXPECT_FALSE(validate_request(request).has_value());
                break;
            case Outcome::Valid: {
                // Declared outside the try block so that the checks after it can still use the
                // record.
                std::optional<RequestRecord> rec;
                try {
                    // Only this call is guarded, so an exception from the comparisons further down
                    // is not mistaken for a rejected request.
                    rec = validate_request(request);
                } catch (const ValidationError& e) {
                    // Records the failure together with the violations' text; the break then
                    // leaves the switch, and the table goes on with the next row.
                    ADD_FAILURE() << "unexpected failure: " << e.what();
                    break;
                }
                // The lines below dereference the optional, which is undefined when it is empty,
                // so the test must not go past this point without a record.
                ASSERT_TRUE(rec.has_value());
                // Compares the record's model with the one looked up from the type text, so a
                // request checked against another type's model fails even if its fields happen to
                // fit. Reading the type as a string needs no check, since each valid row has a
                // text there.
                EXPECT_EQ(rec->model().name(), request_model(request.at("type").get<std::string>())->name());
                // The break belongs to the switch, not to the loop: only this row ends here.
                if (c.record.empty()) break;
                const json expected = json_parse(c.record);
                if (c.whole) {
                    // Comparing the complete record also catches what a field by field look would
                    // miss: a default that was not filled in, or a field that should not be there.
                    // A field added to a model with whole rows has to be added to those rows too.
                    EXPECT_EQ(json_wire(rec->data()), json_wire(expected));
                } else {
                    // Goes through the expected fields only, so the others in the record stay
                    // unchecked and a row can name just what it is about, such as {"timeout":
                    // 30.0} for a request that gave 30.
                    for (const auto& [key, value] : expected.items())
                        EXPECT_EQ(json_wire(rec->at(key)), json_wire(value)) << key;
                }
                break;
            }
            case Outcome::Invalid:
                try {
                    // The result is dropped on purpose: for these rows, returning at all is the
                    // failure that the next line reports.
                    validate_request(request);
                    ADD_FAILURE() << "validated";
                } catch (const ValidationError& e) {
                    // The first violation is read right below, so an exception with an empty list
                    // has to stop the test here.
                    ASSERT_FALSE(e.errors().empty());
                    // Pins the order of the violations as well as their place: for a download
                    // without paths it must be remote_path, although local_path is missing too.
                    EXPECT_EQ(loc_text(e.first().loc), c.loc);
                    EXPECT_EQ(e.first().kind, c.kind);
                    // A validator that gave up at the first problem would pass the two checks
                    // above; the count shows that it went on to the end of the request.
                    EXPECT_EQ(e.errors().size(), c.count);
                    // Looks at all messages, not just the first, because the marked value may
                    // belong to a later violation: in the row with "bogus" it sits in "stream",
                    // while the first violation is the missing command.
                    for (const Violation& v : e.errors()) {
                        EXPECT_FALSE(v.msg.empty());
                        EXPECT_EQ(v.msg.find(MARK), std::string::npos) << v.msg;
                    }
                    // The exception's own text is searched separately, since messages free of the
                    // marker do not prove that this one is.
                    EXPECT_EQ(std::string(e.what()).find(MARK), std::string::npos) << e.what();
                }
                break;
        }
    }
}

// An argument that is not an object is the caller's mistake rather than a bad request, so it must
// be reported as std::invalid_argument, neither as a ValidationError nor as an empty optional.
TEST(ValidateRequest, ArgumentThatIsNotAnObjectIsAProgrammingError) {
    // The first text is a list around a valid ping: the validator must not look inside it for a
    // request.
    for (const char* text : {R"([{"type": "ping"}])", R"("ping")", "null", "3"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(validate_request(json_parse(text)), std::invalid_argument);
    }
}

// The connect text is compared in full, so it pins field order, the quoting of text, None for null
// and the default port 22. A new visible field in that model changes this text and has to be added
// here.
TEST(RequestRecord, PrintableFormLeavesOutHiddenFields) {
    // Each hidden value has a prefix of its own, so the checks below would notice an accessor that
    // returned another field's value.
    const json request = json_parse(R"({"type": "connect", "server": "web", "client_id": "me", "auth": "tok-hunter2",
        "host": "h", "username": "u", "password": "pw-hunter2", "sudo_password": "sudo-hunter2"})");
    const auto rec = validate_request(request);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->to_text(),
              "ConnectRequest(type='connect', server='web', client_id='me', host='h', port=22, username='u', "
              "hostkey_fingerprint=None, identity_file=None)");
    // Hidden is about printing only: the record still carries the values.
    EXPECT_EQ(rec->text("auth"), "tok-hunter2");
    // Read as plain text because a connect request may not carry null here; sudo_password, which
    // may be null, needs the optional accessor.
    EXPECT_EQ(rec->text("password"), "pw-hunter2");
    EXPECT_EQ(rec->optional_text("sudo_password"), "sudo-hunter2");

    // For exec it is enough that the marker does not appear, so this part keeps working when the
    // model gains or reorders fields.
    const auto exec = validate_request(json_parse(
        R"({"type": "exec", "command": "ls", "timeout": 5, "sudo_password": "s-hunter2", "auth": "a-hunter2"})"));
    ASSERT_TRUE(exec.has_value());
    EXPECT_EQ(exec->to_text().find(MARK), std::string::npos) << exec->to_text();
    // The request holds the integer 5, which the record keeps as a float and this accessor returns
    // as a duration.
    EXPECT_EQ(exec->optional_seconds("timeout"), Seconds(5.0));
}

// What the client writes into a "sync" request is what the daemon reads
// out of it, each option on its own so that no two are crossed.
TEST(SyncRequestOptions, EachOptionComesBackAsWritten) {
    // Each row changes one option from its default, through a lambda without captures, which
    // converts to the plain function pointer. A new option needs a row here and a comparison
    // below, or nothing notices that it gets lost on the way.
    const std::vector<std::pair<const char*, void (*)(SyncOptions&)>> cases = {
        {"defaults", [](SyncOptions&) {}},
        {"download", [](SyncOptions& o) { o.direction = "download"; }},
        {"delete", [](SyncOptions& o) { o.del = true; }},
        {"force", [](SyncOptions& o) { o.force = true; }},
        {"dry_run", [](SyncOptions& o) { o.dry_run = true; }},
        {"checksum", [](SyncOptions& o) { o.checksum = true; }},
        {"no_checksum", [](SyncOptions& o) { o.no_checksum = true; }},
        {"excludes", [](SyncOptions& o) { o.excludes = {"*.log", "build/"}; }},
    };
    for (const auto& [name, set] : cases) {
        SCOPED_TRACE(name);
        // Starts from fresh defaults in each pass, so an option set by one row does not carry over
        // into the next.
        SyncOptions written;
        // The two folders differ, so swapping them would show. They also have to be filled in, as
        // the table above has an empty remote_dir rejected.
        written.local_dir = "/l";
        written.remote_dir = "r";
        set(written);
        // The options become JSON, pass through the sync model and are read back from the record,
        // so the writer, the model and the reader must agree on each key.
        const SyncOptions read = sync_options(SyncRequest.validate(sync_request(written, "me", "web", "s")));
        // All fields are compared in each row, not just the one it sets. If force were read from
        // the dry_run key, the row "force" would fail because force came back false, and the row
        // "dry_run" because force came back true.
        EXPECT_EQ(read.local_dir, written.local_dir);
        EXPECT_EQ(read.remote_dir, written.remote_dir);
        EXPECT_EQ(read.direction, written.direction);
        EXPECT_EQ(read.del, written.del);
        EXPECT_EQ(read.force, written.force);
        EXPECT_EQ(read.dry_run, written.dry_run);
        EXPECT_EQ(read.checksum, written.checksum);
        EXPECT_EQ(read.no_checksum, written.no_checksum);
        EXPECT_EQ(read.excludes, written.excludes);
    }
    // The round trip compares the two flags as they are stored; this checks what follows from
    // them. With both set, no_checksum wins.
    SyncOptions both;
    both.checksum = both.no_checksum = true;
    EXPECT_FALSE(both.use_checksum());
}

}  // namespace
}  // namespace bf
