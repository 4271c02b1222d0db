/*
 * Builds the usage line, help screen and version text of an argument parser as strings and prints
 * nothing itself. The constructor settles the line width and the farthest help column, and the
 * other methods work from these and the parser, which must outlive the formatter. usage() joins
 * the argument forms and breaks them over several lines if they are too long for one. help()
 * starts with usage(), then adds the description, the positional and option sections and the
 * epilog, with a common help column for both sections.
 */
#include "cli/helpformat.hpp"

#include "core/pyform.hpp"
#include "core/textutil.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace bf::cli {

namespace {

// Widths are counted in code points, not bytes, so a letter stored in two bytes still fills one
// column.
int text_len(std::string_view s) { return static_cast<int>(utf8_length(s)); }

// A negative count gives an empty string. Callers pass differences such as width minus length
// unchecked, and a negative one cast to size_t would ask for a huge string.
std::string spaces(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

std::string pad_right(const std::string& s, int width) { return s + spaces(width - text_len(s)); }

// COLUMNS wins over the real terminal, but only if the whole value is a number from 1 to 99999:
// "120" is taken, while "80x", "0" and an empty value fall through. The ioctl fails when standard
// output is a pipe or file, which leaves 80.
int terminal_columns() {
    if (const char* env = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end && *end == '\0' && v > 0 && v < 100000) return static_cast<int>(v);
    }
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
// 127 have where char is signed.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits a usage text into the pieces that may go to separate lines: a
// bracketed group "[...]" / "(...)" ending before white space, or a word.
std::vector<std::string> usage_parts(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_space(s[i])) {
            ++i;
            continue;
        }
        // npos means that no bracket group was found at i; the word scan below then takes over.
        // The search for a closer stops at a line break, so a group never spans two lines.
        std::size_t end = std::string::npos;
        if (s[i] == '[' || s[i] == '(') {
            char close = s[i] == '[' ? ']' : ')';
            for (std::size_t p = i + 1; p < s.size() && s[p] != '\n'; ++p) {
                if (s[p] != close) continue;
                // A run of closers is taken whole, so "[-f [F ...]]" stays one piece: the first
                // ']' is followed by another, and the run then ends at white space or the end of
                // the text. A closer with other text glued to it does not end the group.
                std::size_t q = p;
                while (q < s.size() && s[q] == close) ++q;
                if (q == s.size() || is_space(s[q])) {
                    end = q;
                    break;
                }
            }
        }
        // Plain words land here, and so do brackets without a fitting closer. s[i] is not white
        // space, so end moves at least one character on and the outer loop cannot stall.
        if (end == std::string::npos) {
            end = i;
            while (end < s.size() && !is_space(s[end])) ++end;
        }
        parts.push_back(s.substr(i, end - i));
        i = end;
    }
    return parts;
}

// Drops the blank after an opening and before a closing bracket and empty
// bracket pairs left by arguments without a usage form.
std::string tidy_usage(const std::string& text) {
    std::string a;
    for (std::size_t i = 0; i < text.size(); ++i) {
        a += text[i];
        // The three passes build on each other: "[ -x ]" becomes "[-x ]" here and "[-x]" in the
        // second pass, and the third removes pairs with nothing but blanks between them.
        if ((text[i] == '[' || text[i] == '(') && i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    std::string b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == ' ' && i + 1 < a.size() && (a[i + 1] == ']' || a[i + 1] == ')')) continue;
        b += a[i];
    }
    std::string c;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] == '[' || b[i] == '(') {
            std::size_t j = i + 1;
            while (j < b.size() && b[j] == ' ') ++j;
            if (j < b.size() && (b[j] == ']' || b[j] == ')')) {
                // Sets i on the closing bracket; the loop's own step then passes it, so neither
                // bracket reaches c.
                i = j;
                continue;
            }
        }
        c += b[i];
    }
    std::size_t f = c.find_first_not_of(" \t\n");
    std::size_t l = c.find_last_not_of(" \t\n");
    return f == std::string::npos ? std::string() : c.substr(f, l - f + 1);
}

// "%(prog)s" in a description, epilog or version text names the program.
std::string expand_prog(const std::string& text, const std::string& prog) {
    // Text without the program placeholder is returned untouched, "%%" included: "100%%" keeps
    // both signs, while "%(prog)s 100%%" ends in a single one.
    if (text.find("%(prog)") == std::string::npos) return text;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 8, "%(prog)s") == 0) {
            out += prog;
            // The placeholder has eight characters; the loop's own step adds the last.
            i += 7;
        } else if (text.compare(i, 2, "%%") == 0) {
            out += '%';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Puts each word on the current line while it fits. With width 10, "aaaa bbbb cc" gives "aaaa
// bbbb" (4 + 1 + 4 = 9) and "cc", since 9 + 1 + 2 = 12 is too long. Text of white space alone
// gives no lines at all, which callers have to allow for.
std::vector<std::string> wrap_text(const std::string& text, int width) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (is_space(c)) {
            if (!cur.empty()) words.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is cleared before it collects
            // the next word.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    std::vector<std::string> lines;
    std::string line;
    int len = 0;
    for (auto& w : words) {
        int wl = text_len(w);
        // An empty line accepts a word of any length, so a word wider than the limit stands alone
        // uncut and no empty line is produced.
        if (!line.empty() && len + 1 + wl > width) {
            lines.push_back(std::move(line));
            line.clear();
            len = 0;
        }
        if (!line.empty()) {
            line += ' ';
            ++len;
        }
        line += w;
        len += wl;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// A column count set on the parser overrides the terminal. 80 columns give a width of 78 and a
// help column of at most 24; 40 columns give 38 and 18. On very narrow terminals the help column
// stops at 4 and width_ may even be negative, which is why users of width_ put a floor of 11 under
// wrapped text.
HelpFormatter::HelpFormatter(const ArgParser& parser) : p_(parser) {
    int cols = parser.columns_ > 0 ? parser.columns_ : terminal_columns();
    width_ = cols - 2;
    max_help_position_ = std::min(24, std::max(width_ - 20, 4));
}

// The first source that is present wins: the explicit metavar, then the subcommand names, then the
// choices, both in braces as in "{start,stop}". The fallback is the caller's: positionals pass
// dest_ as it is, options pass it in upper case.
std::string HelpFormatter::metavar_of(const Argument& a, const std::string& fallback) const {
    if (a.metavar_) return *a.metavar_;
    if (a.sub_) return "{" + joined_text(a.sub_->names(), ",") + "}";
    if (a.choices_) {
        std::vector<std::string> forms;
        for (const auto& c : *a.choices_) forms.push_back(text_form(c));
        return "{" + joined_text(forms, ",") + "}";
    }
    return fallback;
}

// Repeats or brackets the metavar by the number of values taken: for FILE, one or more gives "FILE
// [FILE ...]" and an exact count of 2 gives "FILE FILE".
std::string HelpFormatter::format_args(const Argument& a, const std::string& fallback) const {
    std::string m = metavar_of(a, fallback);
    Nargs n = a.eff_nargs();
    switch (n.kind) {
        case Nargs::Single: return m;
        case Nargs::Optional: return "[" + m + "]";
        case Nargs::ZeroOrMore: return "[" + m + " ...]";
        case Nargs::OneOrMore: return m + " [" + m + " ...]";
        case Nargs::Parser: return m + " ...";
        case Nargs::Exact: {
            std::vector<std::string> v(static_cast<std::size_t>(n.count), m);
            return joined_text(v, " ");
        }
    }
    return m;
}

// Heads an entry on the help screen. Values are repeated after each spelling, as in "-o FILE,
// --output FILE"; a positional shows its bare metavar, without the brackets and dots that the
// usage line has.
std::string HelpFormatter::invocation(const Argument& a) const {
    if (a.is_positional()) return metavar_of(a, a.dest_);
    if (a.takes_no_values()) return joined_text(a.option_strings_, ", ");
    std::string args = format_args(a, upper(a.dest_));
    std::vector<std::string> parts;
    for (const auto& o : a.option_strings_) parts.push_back(o + " " + args);
    return joined_text(parts, ", ");
}

std::string HelpFormatter::actions_usage(const std::vector<const Argument*>& actions) const {
    std::vector<std::string> parts;
    for (const Argument* a : actions) {
        if (a->is_positional()) {
            parts.push_back(format_args(*a, a->dest_));
        } else {
            // Only the first spelling goes into the usage line, so an argument that is not
            // positional must have at least one option string.
            std::string part = a->option_strings_[0];
            if (!a->takes_no_values()) part += " " + format_args(*a, upper(a->dest_));
            if (!a->eff_required()) part = "[" + part + "]";
            parts.push_back(part);
        }
    }
    return tidy_usage(joined_text(parts, " "));
}

std::string HelpFormatter::usage() const {
    const std::string prefix = "usage: ";
    const std::string& prog = p_.prog_;
    std::vector<const Argument*> optionals, positionals, all;
    // The lists borrow pointers from the parser's own arguments and keep their order within each
    // kind; options come before positionals in the joined line.
    for (const auto& a : p_.actions_) (a->is_positional() ? positionals : optionals).push_back(a.get());
    all = optionals;
    all.insert(all.end(), positionals.begin(), positionals.end());
    std::string action_usage = actions_usage(all);
    std::string usage = action_usage.empty() ? prog : prog + " " + action_usage;

    int text_width = width_;
    // At 80 columns the limit is 78 and the prefix takes 7, so up to 71 code points after it stay
    // on one line.
    if (text_len(prefix) + text_len(usage) > text_width) {
        std::vector<std::string> opt_parts = usage_parts(actions_usage(optionals));
        std::vector<std::string> pos_parts = usage_parts(actions_usage(positionals));

        // Packs parts into indented lines. A given pfx means that the first line will follow that
        // text, so its length counts instead of the indent.
        auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                             const std::string* pfx) {
            std::vector<std::string> lines;
            std::vector<std::string> line;
            int indent_len = text_len(indent);
            // Starts one short because each part adds its length plus one blank, and the first has
            // no blank before it. After "usage: " the count is 6, and a program name "tool" makes
            // it 11, the true length of "usage: tool".
            int line_len = pfx ? text_len(*pfx) - 1 : indent_len - 1;
            for (const auto& part : parts) {
                if (line_len + 1 + text_len(part) > text_width && !line.empty()) {
                    lines.push_back(indent + joined_text(line, " "));
                    line.clear();
                    line_len = indent_len - 1;
                }
                line.push_back(part);
                line_len += text_len(part) + 1;
            }
            if (!line.empty()) lines.push_back(indent + joined_text(line, " "));
            // The first line was built with the indent like the others; it is cut off because the
            // prefix, added at the very end, takes its place.
            if (pfx && !lines.empty()) lines[0] = lines[0].substr(indent.size());
            return lines;
        };

        std::vector<std::string> lines;
        // A name that leaves at least a quarter of the width free has the arguments aligned to its
        // right; at width 78 that means up to 51 code points. A longer name gets a line of its
        // own, with the arguments below it.
        if (text_len(prefix) + text_len(prog) <= 0.75 * text_width) {
            std::string indent = spaces(text_len(prefix) + text_len(prog) + 1);
            if (!opt_parts.empty()) {
                std::vector<std::string> first{prog};
                first.insert(first.end(), opt_parts.begin(), opt_parts.end());
                lines = get_lines(first, indent, &prefix);
                // Positionals are packed separately, so they begin on a fresh line even if the
                // last option line has room.
                auto more = get_lines(pos_parts, indent, nullptr);
                lines.insert(lines.end(), more.begin(), more.end());
            } else if (!pos_parts.empty()) {
                std::vector<std::string> first{prog};
                first.insert(first.end(), pos_parts.begin(), pos_parts.end());
                lines = get_lines(first, indent, &prefix);
            } else {
                lines = {prog};
            }
        } else {
            std::string indent = spaces(text_len(prefix));
            std::vector<std::string> parts = opt_parts;
            parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
            lines = get_lines(parts, indent, nullptr);
            // Options and positionals share one line if they fit; otherwise they are packed again
            // with each kind starting its own line.
            if (lines.size() > 1) {
                lines = get_lines(opt_parts, indent, nullptr);
                auto more = get_lines(pos_parts, indent, nullptr);
                lines.insert(lines.end(), more.begin(), more.end());
            }
            lines.insert(lines.begin(), prog);
        }
        usage = joined_text(lines, "\n");
    }
    return prefix + usage + "\n";
}

// Fills in placeholders of the form "%(name)s". help_ must be set, which format_action() checks
// before the call. A name that param() does not know stays in the text as written.
std::string HelpFormatter::expand_help(const Argument& a) const {
    const std::string& h = *a.help_;
    if (h.find('%') == std::string::npos) return h;
    auto param = [&](const std::string& name, bool& ok) -> std::string {
        ok = true;
        if (name == "prog") return p_.prog_;
        if (name == "dest") return a.dest_;
        if (name == "metavar") return a.metavar_ ? *a.metavar_ : "None";
        if (name == "required") return a.eff_required() ? "True" : "False";
        if (name == "const") return text_form(a.eff_const());
        if (name == "type") return a.type_ ? a.type_->name : "None";
        // Gives the raw help text; inserted values are not scanned again, so this cannot recurse.
        if (name == "help") return h;
        if (name == "default") {
            // Without a default, ok ends up false and "%(default)s" remains visible in the help.
            auto d = a.eff_default();
            if (d) return text_form(*d);
        }
        if (name == "choices") {
            if (!a.choices_) return "None";
            std::vector<std::string> forms;
            for (const auto& c : *a.choices_) forms.push_back(text_form(c));
            return joined_text(forms, ", ");
        }
        ok = false;
        return {};
    };
    std::string out;
    for (std::size_t i = 0; i < h.size(); ++i) {
        // Tested before the placeholder, so "%%(prog)s" comes out as the literal "%(prog)s".
        if (h[i] == '%' && i + 1 < h.size() && h[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (h[i] == '%' && i + 1 < h.size() && h[i + 1] == '(') {
            std::size_t close = h.find(")s", i + 2);
            if (close != std::string::npos) {
                bool ok = false;
                std::string v = param(h.substr(i + 2, close - i - 2), ok);
                if (ok) {
                    out += v;
                    // close + 1 is the position of the 's'; the loop then steps past it.
                    i = close + 1;
                    continue;
                }
            }
        }
        out += h[i];
    }
    return out;
}

std::string HelpFormatter::format_entry(const std::string& header, const std::string& help_text,
                                        int indent, int max_len) const {
    // With indent 2 and max_len 12, help starts after 14 characters and action_width is 10: 2 of
    // indent, 10 of padded header and 2 blanks make 14. A longer header takes its own line, and
    // its help starts below at the same column.
    int help_position = std::min(max_len + 2, max_help_position_);
    int help_width = std::max(width_ - help_position, 11);
    int action_width = help_position - indent - 2;
    std::string out;
    int indent_first = 0;
    if (help_text.empty()) {
        out = spaces(indent) + header + "\n";
    } else if (text_len(header) <= action_width) {
        out = spaces(indent) + pad_right(header, action_width) + "  ";
    } else {
        out = spaces(indent) + header + "\n";
        indent_first = help_position;
    }
    std::vector<std::string> lines = wrap_text(help_text, help_width);
    if (!lines.empty()) {
        out += spaces(indent_first) + lines[0] + "\n";
        for (std::size_t i = 1; i < lines.size(); ++i) out += spaces(help_position) + lines[i] + "\n";
    } else if (out.back() != '\n') {
        out += "\n";
    }
    return out;
}

std::string HelpFormatter::format_action(const Argument& a, int indent, int max_len) const {
    std::string text = a.help_ ? expand_help(a) : std::string();
    std::string out = format_entry(invocation(a), text, indent, max_len);
    // Subcommands are listed two columns deeper under their argument, and only those with a help
    // text.
    if (a.sub_)
        for (const auto& c : a.sub_->choices_)
            if (c.help) out += format_entry(c.name, *c.help, indent + 2, max_len);
    return out;
}

std::string HelpFormatter::help() const {
    std::vector<const Argument*> positionals, optionals;
    int max_len = 0;
    for (const auto& a : p_.actions_) {
        (a->is_positional() ? positionals : optionals).push_back(a.get());
        // Every header is measured before any entry is formatted, since both sections share the
        // column. The 2 is the indent that section() passes.
        max_len = std::max(max_len, text_len(invocation(*a)) + 2);
        if (a->sub_)
            for (const auto& c : a->sub_->choices_)
                if (c.help) max_len = std::max(max_len, text_len(c.name) + 2);
    }
    std::string out = usage() + "\n";
    int text_width = std::max(width_, 11);
    if (!p_.description_.empty())
        out += joined_text(wrap_text(expand_prog(p_.description_, p_.prog_), text_width), "\n") + "\n\n";
    auto section = [&](const char* title, const std::vector<const Argument*>& items) {
        // A section without arguments gets no title either.
        if (items.empty()) return;
        out += "\n";
        out += title;
        out += ":\n";
        for (const Argument* a : items) out += format_action(*a, 2, max_len);
        out += "\n";
    };
    section("positional arguments", positionals);
    section("options", optionals);
    if (!p_.epilog_.empty())
        out += joined_text(wrap_text(expand_prog(p_.epilog_, p_.prog_), text_width), "\n") + "\n\n";

    // Runs of blank lines shrink to one; the text ends with one line break.
    std::string tidy;
    int newlines = 0;
    for (char c : out) {
        newlines = c == '\n' ? newlines + 1 : 0;
        // Two line breaks in a row make one blank line; the third and later ones are dropped.
        if (newlines <= 2) tidy += c;
    }
    std::size_t f = tidy.find_first_not_of('\n');
    std::size_t l = tidy.find_last_not_of('\n');
    if (f == std::string::npos) return "\n";
    return tidy.substr(f, l - f + 1) + "\n";
}

// Wrapping collapses white space, so line breaks written in the version text are not kept.
std::string HelpFormatter::version_text(const Argument& a) const {
    std::string v = expand_prog(a.version_, p_.prog_);
    return joined_text(wrap_text(v, std::max(width_, 11)), "\n") + "\n";
}

// Each call builds a new formatter, so a resized terminal is noticed the next time.
std::string ArgParser::format_usage() const { return HelpFormatter(*this).usage(); }
std::string ArgParser::format_help() const { return HelpFormatter(*this).help(); }

}  // namespace bf::cli
