#include "cli/argscrub.hpp"

#include <cstring>
#include <string_view>

namespace bf::cli {

namespace {

void wipe(char* s) { std::memset(s, 0, std::strlen(s)); }

int g_argc = 0;
char** g_argv = nullptr;

// The option `word` names with its value attached: "--password=V", a long
// name's abbreviation "--pass=V", or "-PV". npos when it names none of them;
// otherwise the offset of the attached value (== size when none is).
std::size_t value_offset(std::string_view word, const std::vector<std::string>& options) {
    for (const auto& opt : options) {
        const bool is_long = opt.rfind("--", 0) == 0;
        if (is_long) {
            const std::string_view name = word.substr(0, word.find('='));
            // At least one letter of the name: "--" alone ends the options.
            if (name.size() > 2 && opt.rfind(name, 0) == 0)
                return name.size() < word.size() ? name.size() + 1 : word.size();
        } else if (word.rfind(opt, 0) == 0) {
            return opt.size();
        }
    }
    return std::string_view::npos;
}

}  // namespace

void scrub_secret_args(int argc, char** argv, const std::vector<std::string>& options,
                       const std::vector<std::string>& operand_after) {
    bool operand_next = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") break;
        if (operand_next && !word.empty() && word[0] != '-') {
            wipe(argv[i]);
            operand_next = false;
            continue;
        }
        for (const auto& cmd : operand_after)
            if (word == cmd) operand_next = true;
        const std::size_t at = value_offset(word, options);
        if (at == std::string_view::npos) continue;
        if (at < word.size()) {
            wipe(argv[i] + at);
        } else if (i + 1 < argc) {
            wipe(argv[++i]);
        }
    }
}

void set_argument_area(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
}

void scrub_parsed_secrets(const std::vector<std::string>& values) {
    for (int i = 1; i < g_argc; ++i) {
        const std::string_view word = g_argv[i];
        for (const auto& v : values) {
            if (v.empty()) continue;
            if (word == v) {
                wipe(g_argv[i]);
                break;
            }
            if (word.size() > v.size() && word[0] == '-' && word.substr(word.size() - v.size()) == v) {
                wipe(g_argv[i] + (word.size() - v.size()));
                break;
            }
        }
    }
}

}  // namespace bf::cli
