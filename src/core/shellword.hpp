#pragma once
// Words of the POSIX shell command lines sent to servers.
#include <string>
#include <string_view>

namespace bf {

// One shell word that the shell turns back into exactly `text`: bare when
// every byte is a letter, digit or one of "%+,-./:=@_", else single-quoted
// with a quote written '"'"'. The empty text is ''.
std::string shell_quote(std::string_view text);

// The same word always between single quotes, a quote written '\''. The
// upload, hash and facts commands have always been sent in this form.
std::string shell_quote_always(std::string_view text);

}  // namespace bf
