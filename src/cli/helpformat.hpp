#pragma once
// Usage lines, help screens and version text of an ArgParser (internal).
#include "cli/argparser.hpp"

#include <string>
#include <vector>

namespace bf::cli {

class HelpFormatter {
public:
    explicit HelpFormatter(const ArgParser& parser);

    std::string usage() const;  // "usage: PROG ...\n"
    std::string help() const;
    std::string version_text(const Argument& a) const;
    // Usage form of the given arguments, as they appear after the program name.
    std::string actions_usage(const std::vector<const Argument*>& actions) const;

private:
    std::string metavar_of(const Argument& a, const std::string& fallback) const;
    std::string format_args(const Argument& a, const std::string& fallback) const;
    std::string invocation(const Argument& a) const;
    std::string expand_help(const Argument& a) const;
    std::string format_action(const Argument& a, int indent, int max_len) const;
    std::string format_entry(const std::string& header, const std::string& help, int indent,
                             int max_len) const;

    const ArgParser& p_;
    int width_;
    int max_help_position_;
};

// Greedy word wrap after collapsing white space (lengths in code points).
std::vector<std::string> wrap_text(const std::string& text, int width);

}  // namespace bf::cli
