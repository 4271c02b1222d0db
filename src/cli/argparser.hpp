#pragma once
// Command-line parsing shared by the programs of this system.
//
// A parser is declared as a tree of options, positional arguments and
// sub-command levels. Parsing follows the conventions of Python-style command
// lines that users and scripts already rely on:
//   - a usage error prints the usage line(s) and "PROG: error: REASON" on the
//     error stream and ends the program with status 2 (bf::ProgramExit{2});
//   - -h/--help prints the help of the parser concerned and ends with 0, at
//     every level; a version option prints its text and ends with 0;
//   - long options take "--opt=value" and any unique prefix; short options take
//     "-p 22", "-p22", and flags combine ("-ab");
//   - "-5" is a value unless the parser defines an option that looks like a
//     negative number; "--" ends the options;
//   - text defaults pass through the option's converter, other defaults are
//     stored as given; fields of sub-parsers that were not chosen are absent.
//
// Example:
//   bf::cli::ArgParser p("tool", "Does things.");
//   p.add_argument("--port").metavar("PORT").type(bf::cli::int_type()).default_value(22);
//   p.add_argument("-v", "--verbose").action(bf::cli::Action::Count);
//   auto& cmds = p.add_subparsers().dest("subcommand").metavar("COMMAND");
//   auto& run = cmds.add_parser("run", "Run something.");
//   run.add_argument("target").metavar("TARGET");
//   bf::cli::ParsedArgs a = p.parse_args(argv_vector);
#include "core/jsonform.hpp"

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf::cli {

enum class Action {
    Store,        // keep the converted value(s)
    StoreConst,   // keep const_value
    StoreTrue,    // flag: true (default false)
    StoreFalse,   // inverted flag: false (default true)
    Append,       // add each occurrence's value to a list
    AppendConst,  // add const_value to a list
    Count,        // number of occurrences (default no value)
    Help,         // print the help and end with status 0
    Version,      // print the version text and end with status 0
};

// Turns an argument text into the stored value. bf::ArgumentTypeError's
// message becomes the usage error reason; any other exception gives
// "invalid NAME value: 'text'".
struct Converter {
    std::string name;
    std::function<json(const std::string&)> fn;
};

// Integer in the grammar of Python's int(): surrounding white space, one
// sign, decimal digits with single underscores between them.
Converter int_type();
// Floating-point number in the grammar of Python's float().
Converter float_type();

// Wraps any callable taking the text (std::string or std::string_view) and
// returning something convertible to bf::json (a pair becomes a 2-item list).
template <class F>
Converter converter(std::string name, F fn) {
    return Converter{std::move(name), [fn = std::move(fn)](const std::string& s) -> json {
                         return json(fn(s));
                     }};
}

struct Nargs {
    enum Kind { Single, Optional, ZeroOrMore, OneOrMore, Exact, Parser };
    Kind kind = Single;
    int count = 1;  // for Exact
};

class ArgParser;
class SubCommands;
class HelpFormatter;
class ParsedArgs;

class Argument {
public:
    Argument(const Argument&) = delete;
    Argument& operator=(const Argument&) = delete;

    Argument& action(Action a);
    Argument& nargs(char spec);  // '?', '*' or '+'
    Argument& nargs(int n);      // exactly n values (a list)
    Argument& const_value(json v);
    Argument& default_value(json v);
    // The field is absent from the result unless the argument is given.
    Argument& suppress_default();
    Argument& type(Converter c);
    template <class F>
    Argument& type(std::string name, F fn) {
        return type(converter(std::move(name), std::move(fn)));
    }
    Argument& choices(std::vector<json> values);
    Argument& required(bool r = true);
    Argument& help(std::string text);
    Argument& metavar(std::string name);
    Argument& dest(std::string name);
    Argument& version(std::string text);  // for Action::Version; "%(prog)s" expands

    const std::vector<std::string>& option_strings() const { return option_strings_; }
    const std::string& dest_name() const { return dest_; }
    bool is_positional() const { return option_strings_.empty(); }
    // Name used in error messages: "-p/--port", or the metavar / dest.
    std::string display_name() const;

private:
    friend class ArgParser;
    friend class SubCommands;
    friend class HelpFormatter;
    Argument() = default;

    Nargs eff_nargs() const;
    std::optional<json> eff_default() const;  // nullopt: suppressed
    json eff_const() const;
    bool eff_required() const;
    bool dest_suppressed() const;
    bool takes_no_values() const { return eff_nargs().kind == Nargs::Exact && eff_nargs().count == 0; }

    std::vector<std::string> option_strings_;
    std::string dest_;
    bool dest_explicit_ = false;
    Action action_ = Action::Store;
    bool is_subcommands_ = false;
    std::optional<Nargs> nargs_;
    std::optional<json> const_;
    std::optional<json> default_;
    bool default_suppressed_ = false;
    std::optional<Converter> type_;
    std::optional<std::vector<json>> choices_;
    std::optional<bool> required_;
    std::optional<std::string> help_;
    std::optional<std::string> metavar_;
    std::string version_;
    SubCommands* sub_ = nullptr;
};

// A sub-command level: each name selects a parser that takes all the
// arguments after it.
class SubCommands {
public:
    SubCommands(const SubCommands&) = delete;
    SubCommands& operator=(const SubCommands&) = delete;

    // Field that receives the chosen name (none by default: not stored).
    SubCommands& dest(std::string name);
    SubCommands& metavar(std::string name);
    SubCommands& required(bool r = true);
    SubCommands& help(std::string text);

    ArgParser& add_parser(const std::string& name);
    // With a help text the name is listed in the parent's help.
    ArgParser& add_parser(const std::string& name, std::string help);

    const ArgParser* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    friend class ArgParser;
    friend class HelpFormatter;
    SubCommands() = default;

    struct Choice {
        std::string name;
        std::unique_ptr<ArgParser> parser;
        std::optional<std::string> help;
    };
    Argument* action_ = nullptr;
    ArgParser* parent_ = nullptr;
    std::string prog_prefix_;
    std::vector<Choice> choices_;
};

class ArgParser {
public:
    explicit ArgParser(std::string prog, std::string description = {}, bool add_help = true);
    ~ArgParser();
    ArgParser(const ArgParser&) = delete;
    ArgParser& operator=(const ArgParser&) = delete;

    // Names: "-p", "--port" for an option (dest from the first long name,
    // "-" becomes "_"), or one name for a positional argument.
    template <class... Names>
    Argument& add_argument(Names&&... names) {
        return add_argument_list(std::vector<std::string>{std::string(std::forward<Names>(names))...});
    }
    Argument& add_argument_list(std::vector<std::string> names);
    SubCommands& add_subparsers();

    ArgParser& description(std::string text);
    ArgParser& epilog(std::string text);
    // Width used for help and usage (terminal columns); 0: COLUMNS, else the
    // terminal, else 80. Applies to this parser and all sub-parsers.
    ArgParser& columns(int cols);

    const std::string& prog() const { return prog_; }

    // Parses the arguments (without the program name). Ends the program via
    // bf::ProgramExit on usage errors (2), help and version (0).
    ParsedArgs parse_args(const std::vector<std::string>& args, std::ostream& out = std::cout,
                          std::ostream& err = std::cerr) const;
    // argv[0] is skipped.
    ParsedArgs parse_args(int argc, const char* const* argv, std::ostream& out = std::cout,
                          std::ostream& err = std::cerr) const;

    std::string format_usage() const;  // "usage: ...\n"
    std::string format_help() const;
    void print_usage(std::ostream& os) const;
    void print_help(std::ostream& os) const;
    // Usage line(s) and "PROG: error: MESSAGE" on err, then ProgramExit{2}.
    [[noreturn]] void error(const std::string& message, std::ostream& err = std::cerr) const;

private:
    friend class SubCommands;
    friend class HelpFormatter;
    struct Ctx;
    struct OptTuple;

    json parse_known(const std::vector<std::string>& args, Ctx& ctx,
                     std::vector<std::string>& extras) const;
    void parse_known_impl(const std::vector<std::string>& args, json& ns, Ctx& ctx,
                          std::vector<std::string>& extras,
                          std::vector<std::string>& unrecognized) const;
    std::optional<OptTuple> parse_optional(const std::string& arg, Ctx& ctx) const;
    std::vector<OptTuple> option_tuples(const std::string& arg, Ctx& ctx) const;
    Argument* find_option(std::string_view s) const;
    json get_value(const Argument& a, const std::string& text) const;
    void check_value(const Argument& a, const json& value) const;
    json get_values(const Argument& a, std::vector<std::string> args) const;

    std::string prog_;
    std::string description_;
    std::string epilog_;
    int columns_ = 0;
    std::vector<std::unique_ptr<Argument>> actions_;
    std::vector<std::pair<std::string, Argument*>> option_map_;  // in order of definition
    bool has_negative_number_optionals_ = false;
    std::unique_ptr<SubCommands> subcommands_;
};

// Result of a successful parse: an ordered mapping from field name to value
// that keeps absent, no value (null), empty text, false and 0 apart.
class ParsedArgs {
public:
    ParsedArgs() : values_(json::object()) {}
    explicit ParsedArgs(json values) : values_(std::move(values)) {}

    const json& values() const { return values_; }
    json& values() { return values_; }

    bool has(std::string_view dest) const;     // the field exists (null included)
    bool is_null(std::string_view dest) const;  // absent or no value
    // The field's value; std::out_of_range when absent.
    const json& get(std::string_view dest) const;

    // Typed getters throw std::out_of_range when the field is absent and
    // std::invalid_argument when it holds another type (null included).
    std::string get_str(std::string_view dest) const;
    std::int64_t get_int(std::string_view dest) const;
    double get_float(std::string_view dest) const;  // integers too
    bool get_bool(std::string_view dest) const;
    // nullopt when absent or null.
    std::optional<std::string> get_opt_str(std::string_view dest) const;
    std::optional<std::int64_t> get_opt_int(std::string_view dest) const;
    std::optional<double> get_opt_float(std::string_view dest) const;
    // Fallback when absent or null.
    bool get_bool_or(std::string_view dest, bool fallback) const;
    std::string get_str_or(std::string_view dest, std::string fallback) const;
    // Lists: empty when absent or null.
    std::vector<std::string> get_str_list(std::string_view dest) const;
    std::vector<std::pair<std::string, std::string>> get_pairs(std::string_view dest) const;

private:
    const json* find(std::string_view dest) const;
    json values_;
};

// True when one of the raw arguments is exactly one of the given texts
// (options answered before parsing, such as an agent help flag).
bool contains_arg(const std::vector<std::string>& args, std::initializer_list<std::string_view> texts);

}  // namespace bf::cli
