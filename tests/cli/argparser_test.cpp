/*
 * Runs argument lists through parser trees and compares the stored values, the exit status and the
 * text on both output streams. Many tests build a Tree and hand its root to run, which turns a
 * ProgramExit into plain data in an Outcome, so success and failure are inspected the same way.
 * Expected strings repeat declaration order: reordering or renaming something in Tree changes
 * usage lines, choice lists and the JSON dump. The last tests call the converters, ParsedArgs and
 * contains_arg directly, without a command line.
 */
#include "cli/argparser.hpp"

#include "core/argerror.hpp"
#include "core/exit.hpp"
#include "core/pyform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace bf::cli {
namespace {

// Splits at the first '=' only, so the value may hold more of them: "B=2=3" gives "B" and "2=3".
// Text without '=' is refused, and the message thrown here reaches the user unchanged after
// "argument --env: ".
std::pair<std::string, std::string> kv_pair(std::string_view raw) {
    auto eq = raw.find('=');
    if (eq == std::string_view::npos)
        throw ArgumentTypeError("must be KEY=VALUE (got " + quote_text(raw) + ")");
    // When '=' is the last character, eq + 1 equals the length, which substr accepts, so "C="
    // yields "C" and an empty value.
    return {std::string(raw.substr(0, eq)), std::string(raw.substr(eq + 1))};
}

// Two kinds of failure leave this converter. Text that is no integer makes int_type throw, and the
// parser then reports the name given to type(): "invalid positive_int_type value: 'abc'". A number
// out of range throws ArgumentTypeError, whose own text is shown: "must be > 0 (got: 0)".
std::int64_t positive(std::string_view raw) {
    std::int64_t n = int_type().fn(std::string(raw)).get<std::int64_t>();
    if (n <= 0) throw ArgumentTypeError("must be > 0 (got: " + std::to_string(n) + ")");
    return n;
}

// A tree with one of everything the programs declare.
struct Tree {
    ArgParser root{"demo", "Demo tool."};
    Tree() {
        // Expected usage text is compared with its line breaks, so the width is pinned here
        // instead of being left to a default.
        root.columns(80);
        root.add_argument("--port").metavar("PORT").type(int_type()).default_value(19222)
            .help("TCP port (default: %(default)s)");
        root.add_argument("--log-level").choices({"DEBUG", "INFO", "WARNING", "ERROR"}).default_value("INFO");
        root.add_argument("-v", "--verbose").action(Action::Count);
        root.add_argument("-q").action(Action::StoreTrue);
        root.add_argument("-x").action(Action::StoreTrue);
        // Shares the prefix "--p" with --port, so the shortest unique abbreviation of --port in
        // this tree is "--po", which the value table uses.
        root.add_argument("-p", "--path").metavar("PATH");
        // "--env" is also a prefix of "--env-file", so it works only because an exact match wins.
        // The shorter "--e" fits both and must be reported as ambiguous.
        root.add_argument("--env").metavar("KEY=VALUE").action(Action::Append).type("kv_pair_type", kv_pair)
            .dest("env_args");
        root.add_argument("--env-file").metavar("PATH");
        root.add_argument("--ratio").type(float_type());
        root.add_argument("--version").action(Action::Version).version("demo 1.0");
        root.add_argument("-?", "--help-ai").action(Action::StoreTrue).dest("help_ai");
        // Gives three distinct results: "D" when the option is absent, "C" when it stands alone,
        // and the given text when a value follows.
        root.add_argument("--opt").nargs('?').const_value("C").default_value("D");
        root.add_argument("--two").nargs(2);
        root.add_argument("--many").nargs('*');
        root.add_argument("--some").nargs('+');
        // The field has a positive name and starts as true; giving the option turns it to false.
        root.add_argument("--no-policies").action(Action::StoreFalse).dest("include_policies");
        // Unlike the other options, this one must leave no field at all when it is not given, not
        // even a null one.
        root.add_argument("--sup").suppress_default();
        root.add_argument("--num").type(int_type()).default_value("7");
        // References returned by add_subparsers and add_parser are used again after more parsers
        // have been added; actions, for example, receives "list" once group is filled. The parser
        // must therefore keep these objects at stable addresses.
        auto& cmds = root.add_subparsers().dest("subcommand").metavar("COMMAND");
        auto& run = cmds.add_parser("run", "Run it.");
        run.add_argument("command").metavar("COMMAND").help("Shell command.");
        run.add_argument("--client-id").metavar("NAME").required();
        run.add_argument("-t", "--timeout").metavar("SECS").type("positive_int_type", positive);
        // The next option is this one plus an "s", which gives a pair for testing that "--server"
        // matches exactly while "--serv" is ambiguous.
        run.add_argument("--server").metavar("NAME").dest("server_name");
        run.add_argument("--servers").metavar("S1,S2,...").dest("multi_servers");
        auto& server = cmds.add_parser("server", "Manage servers.");
        auto& actions = server.add_subparsers().dest("server_action").metavar("ACTION");
        auto& group = actions.add_parser("group", "Manage groups.");
        auto& gactions = group.add_subparsers().dest("group_action").metavar("ACTION");
        auto& gadd = gactions.add_parser("add", "Add servers.");
        gadd.add_argument("group_name").metavar("NAME");
        // Needs at least one name, so "add g" fails with SERVER missing. The remove command below
        // takes '*' and accepts the same input.
        gadd.add_argument("servers").metavar("SERVER").nargs('+');
        auto& gremove = gactions.add_parser("remove", "Remove servers.");
        gremove.add_argument("group_name").metavar("NAME");
        // With no names given, the field is expected to hold an empty array, as declared here, so
        // readers of "servers" get a list and not null.
        gremove.add_argument("servers").metavar("SERVER").nargs('*').default_value(json::array());
        actions.add_parser("list", "List servers.");
        // Has no description, unlike its siblings. It still counts as a valid choice and appears
        // in the "choose from" text of the error tests.
        auto& copy = cmds.add_parser("copy");
        copy.add_argument("src");
        copy.add_argument("dst").nargs('?');
        copy.add_argument("--eol").metavar("MODE").choices({"auto", "on", "off"}).default_value("auto");
        copy.add_argument("--speed").metavar("N").type(float_type()).default_value(1.0);
    }
};

// What one parse left behind, whether it returned or ended the program.
struct Outcome {
    std::optional<int> exit_status;  // nullopt: the parse returned
    std::string out, err;
    // Stays JSON null when the parse exits. Tests that read fields check exit_status first,
    // because a null value contains no fields.
    json values;
};

// Only ProgramExit is caught; another exception type escapes and fails the test. The parser is
// taken as const, so one tree can serve a whole table of command lines.
Outcome run(const ArgParser& p, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Outcome o;
    try {
        o.values = p.parse_args(args, out, err).values();
    } catch (const ProgramExit& e) {
        o.exit_status = e.status;
    }
    // Read after the try block so that text written before an exit is captured as well.
    o.out = out.str();
    o.err = err.str();
    return o;
}

// Returns the final line without its newline: "usage: p\np: error: x\n" gives "p: error: x". Just
// one trailing newline is dropped, so text ending in a blank line gives an empty string, and so
// does empty text.
std::string last_line(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// ---------------------------------------------------------------- values

struct ValueCase {
    // One command line and the single field to look at afterwards. The field is the dest name,
    // such as "env_args" for --env.
    std::vector<std::string> args;
    std::string field;
    json expected;
};

// Some rows hide a rule. "-vvv" counts from null up to 3. "-p=foo" drops the '=' and stores "foo",
// as "-pfoo" does. After "--" the rest is positional even with a leading dash, so "-ls" becomes
// the command. For "server" alone the field server_action is present and null, because that level
// was entered but no action was named.
TEST(ArgParserValues, StoredValuesFollowTheCommandLine) {
    // All rows share this tree, so state kept between parses would show: the row that appends
    // three --env pairs is followed directly by one that expects env_args to be null again.
    Tree t;
    const std::vector<ValueCase> cases = {
        {{}, "port", 19222},
        {{"--port", "22"}, "port", 22},
        {{"--port=22"}, "port", 22},
        {{"--po", "22"}, "port", 22},               // unique prefix
        {{"--po=0"}, "port", 0},
        {{"--port", "-5"}, "port", -5},             // negative number is a value
        {{"--port", " 42 "}, "port", 42},
        {{"--port", "+7"}, "port", 7},
        {{"--port", "1_000"}, "port", 1000},
        {{"--port", "0080"}, "port", 80},
        {{"--log-level", "DEBUG"}, "log_level", "DEBUG"},
        {{"--log", "ERROR"}, "log_level", "ERROR"},
        {{}, "verbose", nullptr},
        {{"-vvv"}, "verbose", 3},
        {{"-v", "--verbose", "-v"}, "verbose", 3},
        {{"-qx"}, "x", true},
        {{"-xq"}, "q", true},
        {{"-pfoo"}, "path", "foo"},
        {{"-p", "foo"}, "path", "foo"},
        {{"-p=foo"}, "path", "foo"},
        {{"--path="}, "path", ""},                  // empty text, not "no value"
        {{"-p", "-5"}, "path", "-5"},
        {{"--env", "A=1", "--env", "B=2=3", "--env", "C="}, "env_args",
         json::array({json::array({"A", "1"}), json::array({"B", "2=3"}), json::array({"C", ""})})},
        {{}, "env_args", nullptr},
        {{"--ratio", "1.5"}, "ratio", 1.5},
        {{"--ratio", "-.5"}, "ratio", -0.5},
        {{"--ratio", " 1e3 "}, "ratio", 1000.0},
        {{"--opt"}, "opt", "C"},
        {{"--opt", "val"}, "opt", "val"},
        {{"--opt=val"}, "opt", "val"},
        {{}, "opt", "D"},
        {{"--two", "a", "b"}, "two", json::array({"a", "b"})},
        {{"--many"}, "many", json::array()},
        {{"--many", "a", "b"}, "many", json::array({"a", "b"})},
        {{"--some", "a", "b"}, "some", json::array({"a", "b"})},
        {{}, "include_policies", true},
        {{"--no-policies"}, "include_policies", false},
        {{"--sup", "s"}, "sup", "s"},
        {{}, "num", 7},                             // text default goes through the converter
        {{"--num", "3"}, "num", 3},
        {{"-?"}, "help_ai", true},
        {{"--help-ai"}, "help_ai", true},
        {{"--env-file=-?"}, "env_file", "-?"},
        {{}, "subcommand", nullptr},
        {{"--port", "1", "run", "--client-id", "x", "ls"}, "port", 1},
        {{"run", "--client-id", "me", "--", "-ls"}, "command", "-ls"},
        {{"run", "--client-id=me", "--server", "a", "ls"}, "server_name", "a"},  // exact beats prefix of --servers
        {{"run", "--client-id=me", "--servers=a,b", "ls"}, "multi_servers", "a,b"},
        {{"run", "--cl", "me", "ls"}, "client_id", "me"},
        {{"run", "--client-id", "me", "ls", "-t", "5"}, "timeout", 5},
        {{"run", "--client-id", "", "ls"}, "client_id", ""},
        {{"server"}, "server_action", nullptr},
        {{"server", "group"}, "group_action", nullptr},
        {{"server", "group", "add", "g", "a", "b"}, "servers", json::array({"a", "b"})},
        {{"server", "group", "add", "g", "--", "-x"}, "servers", json::array({"-x"})},
        {{"server", "group", "remove", "g"}, "servers", json::array()},
        {{"copy", "a"}, "dst", nullptr},
        {{"copy", "a", "b"}, "dst", "b"},
        {{"copy", "a", "--eol", "on"}, "eol", "on"},
        {{"copy", "a"}, "speed", 1.0},
        {{"copy", "--", "-a", "-b"}, "dst", "-b"},
    };
    for (const auto& c : cases) {
        // Names the command line in a failure message, since the assertions below are the same
        // lines for all rows.
        SCOPED_TRACE(json(c.args).dump());
        Outcome o = run(t.root, c.args);
        // A fatal check, because after an exit there are no values to look at. It ends the whole
        // test, so the rows after a failing one do not run.
        ASSERT_FALSE(o.exit_status.has_value()) << o.err;
        // Must come before the lookup below: operator[] on a missing key would insert null, and a
        // row that expects null would then pass for a field that does not exist.
        ASSERT_TRUE(o.values.contains(c.field)) << o.values.dump();
        EXPECT_EQ(o.values[c.field], c.expected);
        // JSON equality treats 1 and 1.0 as equal, so the type is compared too. Otherwise a float
        // option that stored an integer would go unnoticed.
        EXPECT_EQ(o.values[c.field].type(), c.expected.type());
        EXPECT_EQ(o.err, "");
    }
}

// Separates absent from null. A field belongs to its parser level and appears only once that level
// is entered; inside an entered level, an option that was not given shows up with its default or
// null.
TEST(ArgParserValues, FieldsOfSubParsersNotChosenAreAbsent) {
    Tree t;
    Outcome none = run(t.root, {});
    ASSERT_FALSE(none.exit_status);
    // Comparing the dump as text also pins the order of the fields, which follows the declarations
    // in Tree. A new root option has to be added to this string at the matching place.
    EXPECT_EQ(none.values.dump(),
              R"({"port":19222,"log_level":"INFO","verbose":null,"q":false,"x":false,"path":null,)"
              R"("env_args":null,"env_file":null,"ratio":null,"help_ai":false,"opt":"D","two":null,)"
              R"("many":null,"some":null,"include_policies":true,"num":7,"subcommand":null})");
    // Missing because its default is suppressed, whereas the two fields below are missing because
    // their parsers were not chosen.
    EXPECT_FALSE(none.values.contains("sup"));
    EXPECT_FALSE(none.values.contains("server_action"));
    EXPECT_FALSE(none.values.contains("client_id"));

    Outcome srv = run(t.root, {"server", "list"});
    ASSERT_FALSE(srv.exit_status);
    EXPECT_EQ(srv.values["subcommand"], "server");
    EXPECT_EQ(srv.values["server_action"], "list");
    EXPECT_FALSE(srv.values.contains("group_action"));  // the group level was not chosen
    EXPECT_FALSE(srv.values.contains("command"));

    // Going three levels deep keeps the choice made at each one, so the result records the full
    // path server, group, add.
    Outcome grp = run(t.root, {"server", "group", "add", "web", "a"});
    ASSERT_FALSE(grp.exit_status);
    EXPECT_EQ(grp.values["server_action"], "group");
    EXPECT_EQ(grp.values["group_action"], "add");
    EXPECT_EQ(grp.values["group_name"], "web");
}

// In Tree, "--port -5" stores -5 because no option there looks like a negative number. Declaring
// "-1" as an option changes the reading of such arguments for the whole parser.
TEST(ArgParserValues, NegativeNumberIsAnOptionWhenTheParserHasSuchOptions) {
    ArgParser p("plain");
    p.add_argument("-n").type(int_type());
    // An explicit dest gives the flag a usable field name, which the checks below read as "one".
    p.add_argument("-1").dest("one").action(Action::StoreTrue);
    p.add_argument("rest").nargs('*');
    Outcome o = run(p, {"-1", "-n", "3"});
    ASSERT_FALSE(o.exit_status) << o.err;
    EXPECT_EQ(o.values["one"], true);
    EXPECT_EQ(o.values["n"], 3);

    // "-1" is now an option, so it cannot serve as the value of -n, which is left with no
    // argument.
    Outcome e = run(p, {"-n", "-1"});
    EXPECT_EQ(e.exit_status, 2);
    EXPECT_EQ(last_line(e.err), "plain: error: argument -n: expected one argument");
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
    // The error line is written without its newline, as last_line returns it.
    std::vector<std::string> args;
    std::string error_line;
};

// Contrasts to keep in mind: "--port=" passes empty text to the converter and fails there, while
// "--port=--" counts as no argument at all. For "--bogus=1 x y" the bad sub-command is reported
// instead of the unknown option, because leftovers are only reported once parsing has got to the
// end. Options are named by their strings joined with '/', positionals by their metavar if they
// have one.
TEST(ArgParserErrors, UsageErrorsEndWithStatusTwoAndTheExactReason) {
    Tree t;
    const std::vector<ErrorCase> cases = {
        {{"--port", "abc"}, "demo: error: argument --port: invalid int value: 'abc'"},
        {{"--port", "0x10"}, "demo: error: argument --port: invalid int value: '0x10'"},
        {{"--port", "1__0"}, "demo: error: argument --port: invalid int value: '1__0'"},
        {{"--port", "1.5"}, "demo: error: argument --port: invalid int value: '1.5'"},
        {{"--port", ""}, "demo: error: argument --port: invalid int value: ''"},
        {{"--port"}, "demo: error: argument --port: expected one argument"},
        {{"--port="}, "demo: error: argument --port: invalid int value: ''"},
        {{"--port=--"}, "demo: error: argument --port: expected one argument"},
        {{"-p", "--"}, "demo: error: argument -p/--path: expected one argument"},
        {{"-p"}, "demo: error: argument -p/--path: expected one argument"},
        {{"-p", "-x"}, "demo: error: argument -p/--path: expected one argument"},
        {{"--ratio", "abc"}, "demo: error: argument --ratio: invalid float value: 'abc'"},
        {{"--ratio", "0x1p3"}, "demo: error: argument --ratio: invalid float value: '0x1p3'"},
        {{"--log-level", "debug"},
         "demo: error: argument --log-level: invalid choice: 'debug' (choose from 'DEBUG', 'INFO', "
         "'WARNING', 'ERROR')"},
        {{"--he"}, "demo: error: ambiguous option: --he could match --help, --help-ai"},
        {{"--e", "A=1"}, "demo: error: ambiguous option: --e could match --env, --env-file"},
        {{"--e=A=1"}, "demo: error: ambiguous option: --e=A=1 could match --env, --env-file"},
        {{"--env", "noequals"}, "demo: error: argument --env: must be KEY=VALUE (got 'noequals')"},
        {{"--env", "it's"}, "demo: error: argument --env: must be KEY=VALUE (got \"it's\")"},
        {{"--two", "a"}, "demo: error: argument --two: expected 2 arguments"},
        {{"--some"}, "demo: error: argument --some: expected at least one argument"},
        {{"-qz"}, "demo: error: argument -q: ignored explicit argument 'z'"},
        {{"-v2"}, "demo: error: argument -v/--verbose: ignored explicit argument '2'"},
        {{"-q=1"}, "demo: error: argument -q: ignored explicit argument '1'"},
        {{"--verbose=2"}, "demo: error: argument -v/--verbose: ignored explicit argument '2'"},
        {{"--bogus"}, "demo: error: unrecognized arguments: --bogus"},
        {{"--bogus=1", "x", "y"},
         "demo: error: argument COMMAND: invalid choice: 'x' (choose from 'run', 'server', 'copy')"},
        {{"frob"}, "demo: error: argument COMMAND: invalid choice: 'frob' (choose from 'run', 'server', 'copy')"},
        {{"run"}, "demo run: error: the following arguments are required: COMMAND, --client-id"},
        {{"run", "ls"}, "demo run: error: the following arguments are required: --client-id"},
        {{"run", "--client-id", "me", "--serv", "a", "ls"},
         "demo run: error: ambiguous option: --serv could match --server, --servers"},
        {{"run", "--client-id", "me", "ls", "-t", "0"},
         "demo run: error: argument -t/--timeout: must be > 0 (got: 0)"},
        {{"run", "--client-id", "me", "ls", "-t", "abc"},
         "demo run: error: argument -t/--timeout: invalid positive_int_type value: 'abc'"},
        // Leftovers of a sub-command are reported by the top-level parser.
        {{"run", "--client-id", "me", "ls", "extra"}, "demo: error: unrecognized arguments: extra"},
        {{"run", "--client-id", "me", "ls", "--port", "1"}, "demo: error: unrecognized arguments: --port 1"},
        {{"server", "frob"},
         "demo server: error: argument ACTION: invalid choice: 'frob' (choose from 'group', 'list')"},
        {{"server", "group", "add"}, "demo server group add: error: the following arguments are required: NAME, SERVER"},
        {{"server", "group", "add", "g"}, "demo server group add: error: the following arguments are required: SERVER"},
        {{"server", "list", "x"}, "demo: error: unrecognized arguments: x"},
        {{"copy", "a", "--eol", "ON"},
         "demo copy: error: argument --eol: invalid choice: 'ON' (choose from 'auto', 'on', 'off')"},
        {{"copy", "a", "--speed", "fast"}, "demo copy: error: argument --speed: invalid float value: 'fast'"},
        {{"copy", "a", "b", "c"}, "demo: error: unrecognized arguments: c"},
        {{"copy"}, "demo copy: error: the following arguments are required: src"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        Outcome o = run(t.root, c.args);
        // The status is an optional, and an empty one never equals 2, so a parse that wrongly
        // succeeds fails here too.
        EXPECT_EQ(o.exit_status, 2);
        EXPECT_EQ(o.out, "");
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(o.err.rfind("usage: ", 0), 0u) << o.err;
        // Only the last line is compared, since the usage before it differs between parsers. The
        // next test checks complete output.
        EXPECT_EQ(last_line(o.err), c.error_line);
    }
}

// The failing value belongs to the run parser, so its usage is printed and not that of the root.
// On one line the usage would exceed 80 columns; it is expected to wrap with a 16-space indent,
// the length of "usage: demo run ", and to put the positionals on their own line.
TEST(ArgParserErrors, ErrorShowsTheUsageOfTheParserConcerned) {
    Tree t;
    Outcome o = run(t.root, {"run", "ls", "-t", "0", "--client-id", "me"});
    EXPECT_EQ(o.exit_status, 2);
    EXPECT_EQ(o.err,
              "usage: demo run [-h] --client-id NAME [-t SECS] [--server NAME]\n"
              "                [--servers S1,S2,...]\n"
              "                COMMAND\n"
              "demo run: error: argument -t/--timeout: must be > 0 (got: 0)\n");

    ArgParser p("daemon");
    p.add_argument("--port").metavar("PORT").type(int_type()).default_value(19222);
    // Has both a metavar and choices. The usage shows LEVEL, so the metavar takes precedence over
    // the list in braces.
    p.add_argument("--log-level").metavar("LEVEL").choices({"DEBUG", "INFO"}).default_value("INFO");
    // Unknown arguments are collected and reported together in the order given, not just the first
    // one.
    Outcome d = run(p, {"--bogus", "-?"});
    EXPECT_EQ(d.exit_status, 2);
    EXPECT_EQ(d.err,
              "usage: daemon [-h] [--port PORT] [--log-level LEVEL]\n"
              "daemon: error: unrecognized arguments: --bogus -?\n");
}

TEST(ArgParserErrors, SubCommandLevelWithoutNameOrMetavarIsNamedByItsChoices) {
    ArgParser p("plain");
    p.columns(80);
    // Without required() an empty command line would parse, as it does for Tree, and the first
    // check would get no error.
    auto& cmds = p.add_subparsers().required();
    cmds.add_parser("alpha").add_argument("x").type(int_type());
    cmds.add_parser("beta");
    Outcome missing = run(p, {});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_EQ(missing.err,
              "usage: plain [-h] {alpha,beta} ...\n"
              "plain: error: the following arguments are required: {alpha,beta}\n");
    Outcome bad = run(p, {"gamma"});
    EXPECT_EQ(last_line(bad.err),
              "plain: error: argument {alpha,beta}: invalid choice: 'gamma' (choose from 'alpha', 'beta')");
    // The two x's in the expected message differ: the first is the name of the argument, the
    // quoted one is the text that failed to convert.
    Outcome conv = run(p, {"alpha", "x"});
    EXPECT_EQ(last_line(conv.err), "plain alpha: error: argument x: invalid int value: 'x'");

    // With a dest but no metavar, the error uses the dest name in place of the list of choices.
    ArgParser q("named");
    q.add_subparsers().dest("cmd").required().add_parser("one");
    EXPECT_EQ(last_line(run(q, {}).err), "named: error: the following arguments are required: cmd");
}

TEST(ArgParserErrors, TextDefaultThatFailsConversionIsAUsageError) {
    ArgParser p("p");
    // Declaring a bad text default does not throw. The converter runs on it during the parse, so
    // the mistake surfaces as a usage error with status 2.
    p.add_argument("--n").type(int_type()).default_value("abc");
    Outcome o = run(p, {});
    EXPECT_EQ(o.exit_status, 2);
    EXPECT_EQ(last_line(o.err), "p: error: argument --n: invalid int value: 'abc'");
    // Given on the command line, the default is never converted.
    Outcome given = run(p, {"--n", "4"});
    ASSERT_FALSE(given.exit_status);
    EXPECT_EQ(given.values["n"], 4);
}

// ---------------------------------------------------------------- help and version

struct HelpCase {
    // Only the beginning of the output is given, so a row does not depend on the wrapping or on
    // the help text further down.
    std::vector<std::string> args;
    std::string usage_start;
};

// Help takes effect as soon as it is met: "run -h" does not complain about the missing
// --client-id, and "run --help --bogus" does not mention the unknown option. The usage forms also
// show required options without brackets, '+' as "SERVER [SERVER ...]" and '?' as "[dst]".
TEST(ArgParserHelp, HelpAtEveryLevelGoesToStandardOutputWithStatusZero) {
    Tree t;
    const std::vector<HelpCase> cases = {
        {{"-h"}, "usage: demo [-h]"},
        {{"--help"}, "usage: demo [-h]"},
        {{"run", "-h"}, "usage: demo run [-h] --client-id NAME"},
        {{"run", "--help", "--bogus"}, "usage: demo run [-h]"},
        {{"server", "-h"}, "usage: demo server [-h] ACTION ..."},
        {{"server", "group", "-h"}, "usage: demo server group [-h] ACTION ..."},
        {{"server", "group", "add", "-h"}, "usage: demo server group add [-h] NAME SERVER [SERVER ...]"},
        {{"copy", "-h"}, "usage: demo copy [-h] [--eol MODE] [--speed N] src [dst]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        Outcome o = run(t.root, c.args);
        EXPECT_EQ(o.exit_status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out.rfind(c.usage_start, 0), 0u) << o.out;
    }
}

TEST(ArgParserHelp, VersionPrintsItsTextAndEndsWithZero) {
    Tree t;
    // Only the first list names its type. The loop deduces the element type from it, which nested
    // braces alone would not allow. The rows show that printing the version stops the parse before
    // later arguments matter, and that the "--vers" abbreviation works.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--version", "run"}, {"--vers", "--bogus"}}) {
        Outcome o = run(t.root, args);
        EXPECT_EQ(o.exit_status, 0);
        EXPECT_EQ(o.out, "demo 1.0\n");
        EXPECT_EQ(o.err, "");
    }
    // Not an option of the sub-parser.
    EXPECT_EQ(run(t.root, {"run", "--version"}).exit_status, 2);
}

// The usage wraps because the options take 76 columns and " COMMAND ..." would bring it to 88.
// Help text starts after 24 columns; "--log-level {DEBUG,INFO}" with its indent is 26 wide and has
// no help, so it stands alone on its line.
TEST(ArgParserHelp, HelpLayout) {
    ArgParser p("daemon", "Brackenfold daemon v0.1.0 \u2014 persistent SSH session manager.");
    p.columns(80);
    p.add_argument("--port").metavar("PORT").type(int_type()).default_value(19222)
        .help("TCP port (default: %(default)s)");
    p.add_argument("--log-level").choices({"DEBUG", "INFO"}).default_value("INFO");
    // The placeholder is replaced by the program name when the text is printed, giving "daemon 1".
    // The default in the --port help is filled in the same way.
    p.add_argument("--version").action(Action::Version).version("%(prog)s 1");
    p.add_argument("-?", "--help-ai").action(Action::StoreTrue).dest("help_ai")
        .help("Show AI-readable help and exit.");
    auto& cmds = p.add_subparsers().dest("subcommand").metavar("COMMAND");
    cmds.add_parser("ping", "Ping the daemon.");
    // Without a description, a sub-command is left out of the listing in the help.
    cmds.add_parser("hidden");
    EXPECT_EQ(p.format_help(),
              "usage: daemon [-h] [--port PORT] [--log-level {DEBUG,INFO}] [--version] [-?]\n"
              "              COMMAND ...\n"
              "\n"
              "Brackenfold daemon v0.1.0 \u2014 persistent SSH session manager.\n"
              "\n"
              "positional arguments:\n"
              "  COMMAND\n"
              "    ping                Ping the daemon.\n"
              "\n"
              "options:\n"
              "  -h, --help            show this help message and exit\n"
              "  --port PORT           TCP port (default: 19222)\n"
              "  --log-level {DEBUG,INFO}\n"
              "  --version             show program's version number and exit\n"
              "  -?, --help-ai         Show AI-readable help and exit.\n");
    EXPECT_EQ(run(p, {"--version"}).out, "daemon 1\n");
}

// ---------------------------------------------------------------- converters

TEST(ArgParserConverters, IntAndFloatFollowPythonGrammar) {
    // An empty optional means the text must be refused. A single underscore between digits is
    // allowed, but not a leading, trailing or doubled one. Outer whitespace is ignored, inner
    // whitespace is not, and both ends of the 64-bit range must convert exactly.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ints = {
        {"42", 42}, {" 42 ", 42}, {"\t-7\n", -7}, {"+7", 7}, {"1_000", 1000}, {"007", 7},
        {"-0", 0}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"", std::nullopt}, {" ", std::nullopt}, {"0x10", std::nullopt}, {"1.0", std::nullopt},
        {"8e1", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"1__0", std::nullopt},
        {"+-1", std::nullopt}, {"1 2", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& [text, want] : ints) {
        SCOPED_TRACE(text);
        if (want) {
            EXPECT_EQ(int_type().fn(text), *want);
        } else {
            // Accepts any standard exception, because the wording a user sees is covered by the
            // error table above.
            EXPECT_THROW(int_type().fn(text), std::exception);
        }
    }
    // "1_0.2_5" reads as 10.25, so underscores work on both sides of the point. Hexadecimal such
    // as "0x1p3" must be refused although the C function strtod would take it.
    const std::vector<std::pair<std::string, std::optional<double>>> floats = {
        {"1.5", 1.5}, {" -2 ", -2.0}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"1_0.2_5", 10.25},
        {"+1E-2", 0.01}, {"", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
        {"0x1p3", std::nullopt}, {"1,5", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& [text, want] : floats) {
        SCOPED_TRACE(text);
        if (want) {
            EXPECT_DOUBLE_EQ(float_type().fn(text).get<double>(), *want);
        } else {
            EXPECT_THROW(float_type().fn(text), std::exception);
        }
    }
    EXPECT_TRUE(std::isinf(float_type().fn("-Infinity").get<double>()));
    // NaN does not equal itself, so it could not be checked by comparison in the table above.
    EXPECT_TRUE(std::isnan(float_type().fn("nan").get<double>()));
}

// ---------------------------------------------------------------- result access

TEST(ParsedArgs, TypedGettersKeepAbsentNullAndEmptyApart) {
    // One field for each state the getters must tell apart, plus the name "absent", which is
    // deliberately not in the object.
    ParsedArgs a(json{{"s", "x"}, {"e", ""}, {"n", nullptr}, {"i", 5}, {"f", 1.5}, {"b", false},
                      {"l", json::array({"a", "b"})}, {"pairs", json::array({json::array({"K", "V"})})}});
    EXPECT_EQ(a.get_str("s"), "x");
    // Empty text is a real value and comes back as such, while null and absent both give nullopt.
    // To tell those two apart a caller needs has(), since is_null() is true for both.
    EXPECT_EQ(a.get_opt_str("e"), std::optional<std::string>(""));
    EXPECT_EQ(a.get_opt_str("n"), std::nullopt);
    EXPECT_EQ(a.get_opt_str("absent"), std::nullopt);
    EXPECT_TRUE(a.has("n"));
    EXPECT_FALSE(a.has("absent"));
    EXPECT_TRUE(a.is_null("n"));
    EXPECT_TRUE(a.is_null("absent"));
    EXPECT_FALSE(a.is_null("e"));
    EXPECT_EQ(a.get_int("i"), 5);
    // An integer is accepted where a float is asked for: 5 is returned as 5.0.
    EXPECT_EQ(a.get_float("i"), 5.0);
    EXPECT_EQ(a.get_float("f"), 1.5);
    EXPECT_FALSE(a.get_bool("b"));
    EXPECT_TRUE(a.get_bool_or("absent", true));
    EXPECT_EQ(a.get_str_or("n", "fallback"), "fallback");
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    EXPECT_EQ(a.get_str_list("l"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(a.get_str_list("n").empty());
    EXPECT_EQ(a.get_pairs("pairs"), (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));
    // A missing field gives out_of_range; one that is present but null or of another type gives
    // invalid_argument. Integers are not taken as booleans, so 5 does not count as true.
    EXPECT_THROW(a.get_str("absent"), std::out_of_range);
    EXPECT_THROW(a.get_str("n"), std::invalid_argument);
    EXPECT_THROW(a.get_int("s"), std::invalid_argument);
    EXPECT_THROW(a.get_bool("i"), std::invalid_argument);
}

TEST(ParsedArgs, ContainsArgMatchesWholeArgumentsOnly) {
    EXPECT_TRUE(contains_arg({"ping", "-?"}, {"-?", "--help-ai"}));
    EXPECT_TRUE(contains_arg({"--help-ai"}, {"-?", "--help-ai"}));
    // Both arguments contain "-?" as part of a longer text. The first is a file name for
    // --env-file, which must not be mistaken for the help option.
    EXPECT_FALSE(contains_arg({"--env-file=-?", "-?x"}, {"-?", "--help-ai"}));
}

// ---------------------------------------------------------------- declaration

TEST(ArgParserDeclaration, MisuseIsAProgrammingError) {
    // Wrong declarations throw logic_error, not ProgramExit, so they are not turned into a usage
    // error. Refused are a repeated option string, required() on a positional, an option and a
    // positional name in one call, and a second set of sub-commands on the same parser.
    ArgParser p("p");
    p.add_argument("-p", "--port");
    EXPECT_THROW(p.add_argument("--port"), std::logic_error);
    EXPECT_THROW(p.add_argument("pos").required(), std::logic_error);
    EXPECT_THROW(p.add_argument("--x", "y"), std::logic_error);
    p.add_subparsers();
    EXPECT_THROW(p.add_subparsers(), std::logic_error);
}

}  // namespace
}  // namespace bf::cli
