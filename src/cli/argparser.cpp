#include "cli/argparser.hpp"

#include "cli/helpformat.hpp"
#include "core/argerror.hpp"
#include "core/exit.hpp"
#include "core/pyform.hpp"
#include "core/textutil.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

namespace bf::cli {

namespace {

// Usage error tied to one argument; becomes "argument NAME: MESSAGE".
struct ArgError {
    const Argument* arg;
    std::string message;
    std::string text() const {
        return arg ? "argument " + arg->display_name() + ": " + message : message;
    }
};

bool is_negative_number(std::string_view s) {
    // -123 or -1.5 / -.5
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t i = 1;
    std::size_t int_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
    if (i == s.size()) return int_digits > 0;
    if (s[i] != '.') return false;
    ++i;
    std::size_t frac = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    return i == s.size() && frac > 0;
}

// The argument-count patterns: each argument's share of the classified
// command line ('O' option, 'A' value, '-' the "--" marker) is one group of
// elements "class{min,max}", matched greedily from the start with
// backtracking, as a regular expression engine would.
struct Elem {
    std::string_view cls;
    std::size_t min;
    std::size_t max;
};
constexpr std::size_t kMany = static_cast<std::size_t>(-1);
using Group = std::vector<Elem>;

Group nargs_pattern(Nargs n, bool optional) {
    Group g;
    auto dashes = [&]() { if (!optional) g.push_back({"-", 0, kMany}); };
    switch (n.kind) {
        case Nargs::Single: dashes(); g.push_back({"A", 1, 1}); dashes(); break;
        case Nargs::Optional: dashes(); g.push_back({"A", 0, 1}); dashes(); break;
        case Nargs::ZeroOrMore: dashes(); g.push_back({optional ? "A" : "A-", 0, kMany}); break;
        case Nargs::OneOrMore:
            dashes();
            g.push_back({"A", 1, 1});
            g.push_back({optional ? "A" : "A-", 0, kMany});
            break;
        case Nargs::Parser:
            dashes();
            g.push_back({"A", 1, 1});
            g.push_back({optional ? "AO" : "-AO", 0, kMany});
            break;
        case Nargs::Exact:
            dashes();
            for (int i = 0; i < n.count; ++i) {
                if (i) dashes();
                g.push_back({"A", 1, 1});
            }
            dashes();
            break;
    }
    return g;
}

bool match_from(const std::vector<Group>& groups, std::size_t gi, std::size_t ei, std::size_t pos,
                std::string_view s, std::vector<std::size_t>& ends) {
    if (gi == groups.size()) return true;
    if (ei == groups[gi].size()) {
        ends[gi] = pos;
        return match_from(groups, gi + 1, 0, pos, s, ends);
    }
    const Elem& e = groups[gi][ei];
    std::size_t avail = 0;
    while (pos + avail < s.size() && avail < e.max &&
           e.cls.find(s[pos + avail]) != std::string_view::npos)
        ++avail;
    if (avail < e.min) return false;
    for (std::size_t k = avail + 1; k-- > e.min;)
        if (match_from(groups, gi, ei + 1, pos + k, s, ends)) return true;
    return false;
}

// Lengths of the groups when all of them match at the start of s.
std::optional<std::vector<std::size_t>> match_groups(const std::vector<Group>& groups, std::string_view s) {
    std::vector<std::size_t> ends(groups.size(), 0);
    if (!match_from(groups, 0, 0, 0, s, ends)) return std::nullopt;
    std::vector<std::size_t> lens;
    std::size_t prev = 0;
    for (auto e : ends) {
        lens.push_back(e - prev);
        prev = e;
    }
    return lens;
}

// Number of values an option takes from the classified arguments after it.
std::size_t match_argument(const Argument& a, Nargs n, std::string_view s) {
    auto m = match_groups({nargs_pattern(n, !a.is_positional())}, s);
    if (!m) {
        std::string msg;
        switch (n.kind) {
            case Nargs::Single: msg = "expected one argument"; break;
            case Nargs::Optional: msg = "expected at most one argument"; break;
            case Nargs::OneOrMore: msg = "expected at least one argument"; break;
            default:
                msg = "expected " + std::to_string(n.count) + (n.count == 1 ? " argument" : " arguments");
        }
        throw ArgError{&a, msg};
    }
    return (*m)[0];
}

}  // namespace

// ---------------------------------------------------------------- Argument

Argument& Argument::action(Action a) {
    if (is_subcommands_) throw std::logic_error("sub-command level has a fixed action");
    action_ = a;
    if (a == Action::Version && !help_) help_ = "show program's version number and exit";
    if ((a == Action::Help || a == Action::Version) && is_positional())
        throw std::logic_error("help and version need option strings");
    return *this;
}

Argument& Argument::nargs(char spec) {
    switch (spec) {
        case '?': nargs_ = Nargs{Nargs::Optional, 0}; break;
        case '*': nargs_ = Nargs{Nargs::ZeroOrMore, 0}; break;
        case '+': nargs_ = Nargs{Nargs::OneOrMore, 0}; break;
        default: throw std::logic_error(std::string("invalid nargs value: ") + spec);
    }
    return *this;
}

Argument& Argument::nargs(int n) {
    if (n < 0) throw std::logic_error("nargs must not be negative");
    nargs_ = Nargs{Nargs::Exact, n};
    return *this;
}

Argument& Argument::const_value(json v) { const_ = std::move(v); return *this; }
Argument& Argument::default_value(json v) {
    default_ = std::move(v);
    default_suppressed_ = false;
    return *this;
}
Argument& Argument::suppress_default() { default_suppressed_ = true; return *this; }
Argument& Argument::type(Converter c) { type_ = std::move(c); return *this; }
Argument& Argument::choices(std::vector<json> values) { choices_ = std::move(values); return *this; }

Argument& Argument::required(bool r) {
    if (is_positional() && !is_subcommands_)
        throw std::logic_error("'required' is an invalid argument for positionals");
    required_ = r;
    return *this;
}

Argument& Argument::help(std::string text) { help_ = std::move(text); return *this; }
Argument& Argument::metavar(std::string name) { metavar_ = std::move(name); return *this; }
Argument& Argument::dest(std::string name) {
    if (is_positional() && !is_subcommands_)
        throw std::logic_error("dest supplied twice for positional argument");
    dest_ = std::move(name);
    dest_explicit_ = true;
    return *this;
}
Argument& Argument::version(std::string text) { version_ = std::move(text); return *this; }

Nargs Argument::eff_nargs() const {
    if (is_subcommands_) return Nargs{Nargs::Parser, 0};
    switch (action_) {
        case Action::Store:
        case Action::Append:
            if (nargs_ && nargs_->kind == Nargs::Exact && nargs_->count == 0)
                throw std::logic_error("nargs for store actions must be != 0");
            return nargs_.value_or(Nargs{});
        default:
            return Nargs{Nargs::Exact, 0};
    }
}

std::optional<json> Argument::eff_default() const {
    if (default_suppressed_) return std::nullopt;
    if (action_ == Action::Help || action_ == Action::Version) return std::nullopt;
    if (default_) return *default_;
    if (action_ == Action::StoreTrue) return json(false);
    if (action_ == Action::StoreFalse) return json(true);
    return json(nullptr);
}

json Argument::eff_const() const {
    if (action_ == Action::StoreTrue) return true;
    if (action_ == Action::StoreFalse) return false;
    return const_.value_or(json(nullptr));
}

bool Argument::eff_required() const {
    if (is_subcommands_) return required_.value_or(false);
    if (is_positional()) {
        Nargs n = eff_nargs();
        if (n.kind != Nargs::Optional && n.kind != Nargs::ZeroOrMore) return true;
        return n.kind == Nargs::ZeroOrMore && !default_ && !default_suppressed_;
    }
    return required_.value_or(false);
}

bool Argument::dest_suppressed() const {
    if (action_ == Action::Help || action_ == Action::Version) return !dest_explicit_;
    if (is_subcommands_) return !dest_explicit_;
    return false;
}

std::string Argument::display_name() const {
    if (!option_strings_.empty()) return joined_text(option_strings_, "/");
    if (metavar_) return *metavar_;
    if (!dest_suppressed()) return dest_;
    if (sub_) return "{" + joined_text(sub_->names(), ",") + "}";
    return {};
}

// ---------------------------------------------------------------- SubCommands

SubCommands& SubCommands::dest(std::string name) { action_->dest(std::move(name)); return *this; }
SubCommands& SubCommands::metavar(std::string name) { action_->metavar_ = std::move(name); return *this; }
SubCommands& SubCommands::required(bool r) { action_->required_ = r; return *this; }
SubCommands& SubCommands::help(std::string text) { action_->help_ = std::move(text); return *this; }

ArgParser& SubCommands::add_parser(const std::string& name) {
    if (find(name)) throw std::logic_error("conflicting subparser: " + name);
    auto p = std::make_unique<ArgParser>(prog_prefix_ + " " + name);
    p->columns_ = parent_->columns_;
    ArgParser& ref = *p;
    choices_.push_back(Choice{name, std::move(p), std::nullopt});
    return ref;
}

ArgParser& SubCommands::add_parser(const std::string& name, std::string help) {
    ArgParser& p = add_parser(name);
    choices_.back().help = std::move(help);
    return p;
}

const ArgParser* SubCommands::find(std::string_view name) const {
    for (const auto& c : choices_)
        if (c.name == name) return c.parser.get();
    return nullptr;
}

std::vector<std::string> SubCommands::names() const {
    std::vector<std::string> out;
    for (const auto& c : choices_) out.push_back(c.name);
    return out;
}

// ---------------------------------------------------------------- ArgParser

struct ArgParser::Ctx {
    std::ostream* out;
    std::ostream* err;
};

struct ArgParser::OptTuple {
    Argument* action;  // nullptr: looks like an option this parser lacks
    std::string option_string;
    std::optional<std::string> explicit_arg;
};

ArgParser::ArgParser(std::string prog, std::string description, bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)) {
    if (add_help)
        add_argument("-h", "--help").action(Action::Help).help("show this help message and exit");
}

ArgParser::~ArgParser() = default;

ArgParser& ArgParser::description(std::string text) { description_ = std::move(text); return *this; }
ArgParser& ArgParser::epilog(std::string text) { epilog_ = std::move(text); return *this; }

ArgParser& ArgParser::columns(int cols) {
    columns_ = cols;
    if (subcommands_)
        for (auto& c : subcommands_->choices_) c.parser->columns(cols);
    return *this;
}

Argument& ArgParser::add_argument_list(std::vector<std::string> names) {
    if (names.empty()) throw std::logic_error("add_argument needs at least one name");
    auto arg = std::unique_ptr<Argument>(new Argument());
    bool optional = !names[0].empty() && names[0][0] == '-';
    if (!optional) {
        if (names.size() != 1) throw std::logic_error("a positional argument has exactly one name");
        arg->dest_ = names[0];
    } else {
        std::string long_name;
        for (const auto& n : names) {
            if (n.empty() || n[0] != '-')
                throw std::logic_error("invalid option string " + n + ": must start with '-'");
            if (long_name.empty() && n.size() > 1 && n[1] == '-') long_name = n;
            if (find_option(n)) throw std::logic_error("conflicting option string: " + n);
        }
        std::string base = long_name.empty() ? names[0] : long_name;
        std::size_t k = base.find_first_not_of('-');
        std::string dest = k == std::string::npos ? std::string() : base.substr(k);
        if (dest.empty()) throw std::logic_error("dest= is required for options like " + names[0]);
        std::replace(dest.begin(), dest.end(), '-', '_');
        arg->dest_ = dest;
        arg->option_strings_ = names;
        for (const auto& n : names) {
            option_map_.emplace_back(n, arg.get());
            if (is_negative_number(n)) has_negative_number_optionals_ = true;
        }
    }
    actions_.push_back(std::move(arg));
    return *actions_.back();
}

SubCommands& ArgParser::add_subparsers() {
    if (subcommands_) throw std::logic_error("cannot have multiple subparser arguments");
    // Sub-parsers are named after this parser and the positionals before them.
    std::string prefix = prog_;
    {
        std::vector<const Argument*> positionals;
        for (const auto& a : actions_)
            if (a->is_positional()) positionals.push_back(a.get());
        std::string forms = HelpFormatter(*this).actions_usage(positionals);
        if (!forms.empty()) prefix += " " + forms;
    }
    auto arg = std::unique_ptr<Argument>(new Argument());
    arg->is_subcommands_ = true;
    arg->dest_ = "==SUPPRESS==";
    subcommands_ = std::unique_ptr<SubCommands>(new SubCommands());
    subcommands_->action_ = arg.get();
    subcommands_->parent_ = this;
    subcommands_->prog_prefix_ = prefix;
    arg->sub_ = subcommands_.get();
    actions_.push_back(std::move(arg));
    return *subcommands_;
}

Argument* ArgParser::find_option(std::string_view s) const {
    for (const auto& [name, a] : option_map_)
        if (name == s) return a;
    return nullptr;
}

ParsedArgs ArgParser::parse_args(int argc, const char* const* argv, std::ostream& out,
                                 std::ostream& err) const {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_args(args, out, err);
}

ParsedArgs ArgParser::parse_args(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) const {
    Ctx ctx{&out, &err};
    std::vector<std::string> extras;
    json ns = parse_known(args, ctx, extras);
    if (!extras.empty()) error("unrecognized arguments: " + joined_text(extras, " "), err);
    return ParsedArgs(std::move(ns));
}

void ArgParser::error(const std::string& message, std::ostream& err) const {
    print_usage(err);
    err << prog_ << ": error: " << message << "\n";
    err.flush();
    request_exit(2);
}

void ArgParser::print_usage(std::ostream& os) const { os << format_usage(); os.flush(); }
void ArgParser::print_help(std::ostream& os) const { os << format_help(); os.flush(); }

json ArgParser::parse_known(const std::vector<std::string>& args, Ctx& ctx,
                            std::vector<std::string>& extras) const {
    json ns = json::object();
    for (const auto& a : actions_) {
        if (a->dest_suppressed() || ns.contains(a->dest_)) continue;
        if (auto d = a->eff_default()) ns[a->dest_] = *d;
    }
    std::vector<std::string> unrecognized;
    try {
        parse_known_impl(args, ns, ctx, extras, unrecognized);
    } catch (const ArgError& e) {
        error(e.text(), *ctx.err);
    }
    extras.insert(extras.end(), unrecognized.begin(), unrecognized.end());
    return ns;
}

std::vector<ArgParser::OptTuple> ArgParser::option_tuples(const std::string& arg, Ctx&) const {
    std::vector<OptTuple> result;
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
        std::string prefix = arg;
        std::optional<std::string> explicit_arg;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            prefix = arg.substr(0, eq);
            explicit_arg = arg.substr(eq + 1);
        }
        for (const auto& [name, a] : option_map_)
            if (name.starts_with(prefix)) result.push_back(OptTuple{a, name, explicit_arg});
    } else if (arg.size() >= 2 && arg[0] == '-') {
        std::string short_prefix = arg.substr(0, 2);
        std::string short_explicit = arg.substr(2);
        for (const auto& [name, a] : option_map_) {
            if (name == short_prefix)
                result.push_back(OptTuple{a, name, short_explicit});
            else if (name.starts_with(arg))
                result.push_back(OptTuple{a, name, std::nullopt});
        }
    }
    return result;
}

std::optional<ArgParser::OptTuple> ArgParser::parse_optional(const std::string& arg, Ctx& ctx) const {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (Argument* a = find_option(arg)) return OptTuple{a, arg, std::nullopt};
    if (arg.size() == 1) return std::nullopt;
    if (auto eq = arg.find('='); eq != std::string::npos) {
        std::string opt = arg.substr(0, eq);
        if (Argument* a = find_option(opt)) return OptTuple{a, opt, arg.substr(eq + 1)};
    }
    auto tuples = option_tuples(arg, ctx);
    if (tuples.size() > 1) {
        std::vector<std::string> names;
        for (const auto& t : tuples) names.push_back(t.option_string);
        error("ambiguous option: " + arg + " could match " + joined_text(names, ", "), *ctx.err);
    }
    if (tuples.size() == 1) return tuples[0];
    if (is_negative_number(arg) && !has_negative_number_optionals_) return std::nullopt;
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    return OptTuple{nullptr, arg, std::nullopt};
}

json ArgParser::get_value(const Argument& a, const std::string& text) const {
    if (!a.type_) return json(text);
    try {
        return a.type_->fn(text);
    } catch (const ArgumentTypeError& e) {
        throw ArgError{&a, e.what()};
    } catch (const std::exception&) {
        throw ArgError{&a, "invalid " + a.type_->name + " value: " + quote_text(text)};
    }
}

void ArgParser::check_value(const Argument& a, const json& value) const {
    if (a.sub_) {
        if (!value.is_string() || !a.sub_->find(value.get_ref<const std::string&>())) {
            std::vector<std::string> forms;
            for (const auto& n : a.sub_->names()) forms.push_back(quote_text(n));
            throw ArgError{&a, "invalid choice: " + literal_form(value) + " (choose from " +
                                   joined_text(forms, ", ") + ")"};
        }
        return;
    }
    if (!a.choices_) return;
    for (const auto& c : *a.choices_)
        if (c == value) return;
    std::vector<std::string> forms;
    for (const auto& c : *a.choices_) forms.push_back(literal_form(c));
    throw ArgError{&a, "invalid choice: " + literal_form(value) + " (choose from " + joined_text(forms, ", ") + ")"};
}

json ArgParser::get_values(const Argument& a, std::vector<std::string> args) const {
    Nargs n = a.eff_nargs();
    if (n.kind != Nargs::Parser) {
        auto it = std::find(args.begin(), args.end(), "--");
        if (it != args.end()) args.erase(it);
    }
    // "--opt=--" leaves an option of one value without it: no empty list
    // stands in for the value its readers expect.
    if (args.empty() && n.kind == Nargs::Single) throw ArgError{&a, "expected one argument"};
    json value;
    if (args.empty() && n.kind == Nargs::Optional) {
        value = a.is_positional() ? a.eff_default().value_or(json(nullptr)) : a.eff_const();
        if (value.is_string()) {
            value = get_value(a, value.get<std::string>());
            check_value(a, value);
        }
    } else if (args.empty() && n.kind == Nargs::ZeroOrMore && a.is_positional()) {
        auto d = a.eff_default();
        value = (d && !d->is_null()) ? *d : json::array();
        check_value(a, value);
    } else if (args.size() == 1 && (n.kind == Nargs::Single || n.kind == Nargs::Optional)) {
        value = get_value(a, args[0]);
        check_value(a, value);
    } else if (n.kind == Nargs::Parser) {
        value = json::array();
        for (const auto& s : args) value.push_back(get_value(a, s));
        check_value(a, value[0]);
    } else {
        value = json::array();
        for (const auto& s : args) value.push_back(get_value(a, s));
        for (const auto& v : value) check_value(a, v);
    }
    return value;
}

void ArgParser::parse_known_impl(const std::vector<std::string>& args, json& ns, Ctx& ctx,
                                 std::vector<std::string>& extras,
                                 std::vector<std::string>& unrecognized) const {
    // Classify every argument: 'O' option, 'A' value, '-' the first "--".
    std::map<std::size_t, OptTuple> option_indices;
    std::string pattern;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            pattern += '-';
            for (++i; i < args.size(); ++i) pattern += 'A';
            break;
        }
        auto t = parse_optional(args[i], ctx);
        if (!t) {
            pattern += 'A';
        } else {
            option_indices.emplace(i, std::move(*t));
            pattern += 'O';
        }
    }

    std::set<const Argument*> seen;
    std::set<std::string> assigned;

    auto take_action = [&](Argument* a, const std::vector<std::string>& arg_strings) {
        seen.insert(a);
        json values = get_values(*a, arg_strings);
        const std::string& dest = a->dest_;
        // The namespace holds its own copy of any default, so a list is
        // extended where it stands: copying it for every item made many
        // repeated options cost the square of their number.
        auto current_list = [&]() -> json& {
            json& slot = ns[dest];
            if (!slot.is_array()) slot = json::array();
            return slot;
        };
        if (a->sub_) {
            std::string name = values[0].get<std::string>();
            if (!a->dest_suppressed()) {
                ns[dest] = name;
                assigned.insert(dest);
            }
            const ArgParser* sub = a->sub_->find(name);
            std::vector<std::string> rest(arg_strings.begin() + 1, arg_strings.end());
            std::vector<std::string> sub_extras;
            json subns = sub->parse_known(rest, ctx, sub_extras);
            for (auto& [k, v] : subns.items()) {
                ns[k] = v;
                assigned.insert(k);
            }
            // Left for the top-level parser to report.
            unrecognized.insert(unrecognized.end(), sub_extras.begin(), sub_extras.end());
            return;
        }
        switch (a->action_) {
            case Action::Store: ns[dest] = values; break;
            case Action::StoreConst:
            case Action::StoreTrue:
            case Action::StoreFalse: ns[dest] = a->eff_const(); break;
            case Action::Append: current_list().push_back(values); break;
            case Action::AppendConst: current_list().push_back(a->eff_const()); break;
            case Action::Count: {
                std::int64_t c = ns.contains(dest) && ns[dest].is_number_integer()
                                     ? ns[dest].get<std::int64_t>()
                                     : 0;
                ns[dest] = c + 1;
                break;
            }
            case Action::Help:
                print_help(*ctx.out);
                request_exit(0);
            case Action::Version:
                *ctx.out << HelpFormatter(*this).version_text(*a);
                ctx.out->flush();
                request_exit(0);
        }
        assigned.insert(dest);
    };

    std::size_t stop = 0;
    auto consume_optional = [&](std::size_t start_index) -> std::size_t {
        OptTuple t = option_indices.at(start_index);
        Argument* action = t.action;
        std::string option_string = t.option_string;
        std::optional<std::string> explicit_arg = t.explicit_arg;
        std::vector<std::pair<Argument*, std::vector<std::string>>> action_tuples;
        while (true) {
            if (!action) {
                extras.push_back(args[start_index]);
                return start_index + 1;
            }
            if (explicit_arg) {
                std::size_t arg_count = match_argument(*action, action->eff_nargs(), "A");
                if (arg_count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
                    // -xyz: -x takes nothing, so y starts the next short option.
                    action_tuples.push_back({action, {}});
                    option_string = std::string("-") + (*explicit_arg)[0];
                    std::optional<std::string> rest;
                    if (explicit_arg->size() > 1) rest = explicit_arg->substr(1);
                    if (Argument* next = find_option(option_string)) {
                        action = next;
                        explicit_arg = rest;
                    } else {
                        throw ArgError{action, "ignored explicit argument " + quote_text(*explicit_arg)};
                    }
                } else if (arg_count == 1) {
                    stop = start_index + 1;
                    action_tuples.push_back({action, {*explicit_arg}});
                    break;
                } else {
                    throw ArgError{action, "ignored explicit argument " + quote_text(*explicit_arg)};
                }
            } else {
                std::size_t start = start_index + 1;
                std::string_view selected =
                    start <= pattern.size() ? std::string_view(pattern).substr(start) : std::string_view();
                std::size_t arg_count = match_argument(*action, action->eff_nargs(), selected);
                stop = start + arg_count;
                action_tuples.push_back(
                    {action, std::vector<std::string>(args.begin() + start, args.begin() + stop)});
                break;
            }
        }
        for (auto& [a, vals] : action_tuples) take_action(a, vals);
        return stop;
    };

    std::vector<Argument*> positionals;
    for (const auto& a : actions_)
        if (a->is_positional()) positionals.push_back(a.get());

    auto consume_positionals = [&](std::size_t start_index) -> std::size_t {
        std::string_view selected =
            start_index <= pattern.size() ? std::string_view(pattern).substr(start_index) : std::string_view();
        std::vector<std::size_t> counts;
        for (std::size_t i = positionals.size(); i > 0; --i) {
            std::vector<Group> groups;
            for (std::size_t k = 0; k < i; ++k) groups.push_back(nargs_pattern(positionals[k]->eff_nargs(), false));
            if (auto m = match_groups(groups, selected)) {
                counts = *m;
                break;
            }
        }
        for (std::size_t k = 0; k < counts.size(); ++k) {
            std::vector<std::string> vals(args.begin() + start_index, args.begin() + start_index + counts[k]);
            start_index += counts[k];
            take_action(positionals[k], vals);
        }
        positionals.erase(positionals.begin(), positionals.begin() + counts.size());
        return start_index;
    };

    std::size_t start_index = 0;
    long max_option_index = option_indices.empty() ? -1 : static_cast<long>(option_indices.rbegin()->first);
    while (static_cast<long>(start_index) <= max_option_index) {
        std::size_t next_option = option_indices.lower_bound(start_index)->first;
        if (start_index != next_option) {
            std::size_t positionals_end = consume_positionals(start_index);
            if (positionals_end > start_index) {
                start_index = positionals_end;
                continue;
            }
            start_index = positionals_end;
        }
        if (!option_indices.contains(start_index)) {
            extras.insert(extras.end(), args.begin() + start_index, args.begin() + next_option);
            start_index = next_option;
        }
        start_index = consume_optional(start_index);
    }
    std::size_t stop_index = consume_positionals(start_index);
    extras.insert(extras.end(), args.begin() + stop_index, args.end());

    std::vector<std::string> missing;
    for (const auto& a : actions_) {
        if (seen.contains(a.get())) continue;
        if (a->eff_required()) {
            missing.push_back(a->display_name());
            continue;
        }
        // A text default goes through the converter, unless something else
        // already stored a value under the same field.
        auto d = a->eff_default();
        if (d && d->is_string() && !a->dest_suppressed() && ns.contains(a->dest_) &&
            !assigned.contains(a->dest_))
            ns[a->dest_] = get_value(*a, d->get<std::string>());
    }
    if (!missing.empty()) error("the following arguments are required: " + joined_text(missing, ", "), *ctx.err);
}

}  // namespace bf::cli
