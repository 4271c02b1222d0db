#pragma once
// An operating-system error whose text is exactly the message given
// (std::system_error would append the errno description).
#include <cstring>
#include <string>
#include <system_error>

namespace bf {

class OsError : public std::system_error {
public:
    OsError(int err, std::string msg)
        : std::system_error(err, std::generic_category()), msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

// The system's text for an errno value.
inline std::string errno_text(int err) { return std::strerror(err); }

}  // namespace bf
