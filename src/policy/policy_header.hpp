#pragma once
// The descriptive header of a policy file: who wrote it, how to reach them,
// its version and its priority among the loaded policies.
#include "core/jsonform.hpp"

#include <cstdint>
#include <string>

namespace bf {

struct PolicyHeader {
    std::string author;
    std::string contact;
    std::string version;
    std::string description;
    std::int64_t priority = 0;

    // The header of a policy file that carries none.
    static PolicyHeader default_header();
    // Members that are absent or null keep their defaults; a member of the
    // wrong kind throws std::invalid_argument naming it.
    static PolicyHeader from_json(const json& obj);
    // {"author", "contact", "version", "description", "priority"}
    json to_json() const;
};

}  // namespace bf
