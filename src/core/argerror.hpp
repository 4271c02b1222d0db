#pragma once
// Raised by a command-line value converter; the parser turns the message
// into the usage error of the option concerned.
#include <stdexcept>

namespace bf {

class ArgumentTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace bf
