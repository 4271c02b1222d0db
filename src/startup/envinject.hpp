#pragma once
// Environment injection: the command-line programs put variables into their
// own environment from env.json in the configuration directory, then from an
// --env-file, then from --env options, a later source overriding an earlier
// one. Bad sources are reported and skipped; nothing here ends the program.
#include "core/jsonform.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bf {

namespace cli {
class ArgParser;
}

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// env.json in the configuration directory.
std::filesystem::path ENV_FILE();

// The variables of a JSON environment file, in file order, values in their
// text form. Empty when the file is missing, not a regular file, unreadable,
// malformed (reported on the logger) or not an object (reported).
EnvVars load_env_file(const std::filesystem::path& path);

// One --env entry: a (name, value) pair from the converter, or "KEY=VALUE".
using EnvArg = std::variant<std::pair<std::string, std::string>, std::string>;

void inject_env(const std::optional<std::vector<EnvArg>>& env_args = std::nullopt,
                const std::optional<std::string>& env_file = std::nullopt);

// The same for generically stored option values: `env_args` is null or an
// array whose entries are two-item arrays or "KEY=VALUE" strings; `env_file`
// is null or a string. Other kinds of either throw std::invalid_argument
// naming the parameter, before anything is read or set.
void inject_env_json(const json& env_args, const json& env_file);

// The options whose values inject_env_json takes: --env KEY=VALUE
// (repeatable) into "env_args" and --env-file PATH into "env_file".
void add_env_arguments(cli::ArgParser& parser);

}  // namespace bf
