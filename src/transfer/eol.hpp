#pragma once
// Line-ending decision for transferred text files and on-the-fly conversion.
#include "transfer/bytestream.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bf {

inline constexpr std::string_view CRLF = "\r\n";
inline constexpr std::string_view LF = "\n";
inline constexpr std::string_view CR = "\r";

// Values of the "eol" option, in declaration order; "auto" is the default.
inline constexpr std::string_view EOL_PARAM_ON = "on";
inline constexpr std::string_view EOL_PARAM_OFF = "off";
inline constexpr std::string_view EOL_PARAM_AUTO = "auto";

// Bytes requested from the source per conversion step.
inline constexpr std::int64_t CHUNK_SIZE = 65536;

std::string detect_local_eol();
// CRLF only for exactly "windows".
std::string get_eol_for_os(std::string_view os_type);
// The ending a file must have where it is written: a download lands here.
std::string detect_target_eol(std::string_view hostflavor, std::string_view direction);

// Equal endings never convert; a policy verdict ("enabled"/"disabled")
// overrides the option; "off" alone stops conversion.
bool should_convert(std::string_view local_eol, std::string_view remote_eol,
                    std::string_view eol_param = EOL_PARAM_AUTO,
                    const std::optional<std::string>& policy_verdict = std::nullopt);

// Wraps a readable stream (not owned; must outlive this object) and hands
// out its bytes with every CRLF, lone CR and lone LF turned into the target
// ending. Output does not depend on the chunk size: a CR ending one piece
// is held back until the next piece shows whether an LF follows.
class EOLConvertingStream {
public:
    // chunk_size below 1 is refused with std::invalid_argument.
    EOLConvertingStream(ByteStream& source, std::string_view target_eol, std::int64_t chunk_size = CHUNK_SIZE);

    // Negative size: everything left. Otherwise exactly `size` bytes while
    // the source lasts; empty only at the end (or for size 0).
    std::string read(std::int64_t size = -1);
    void close();

    // Closes the stream when it leaves scope. On an unwinding scope a
    // failing close cannot replace the error in flight and is dropped.
    class Scope {
    public:
        explicit Scope(EOLConvertingStream& s) : s_(s), uncaught_(std::uncaught_exceptions()) {}
        ~Scope() noexcept(false);
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        EOLConvertingStream& operator*() { return s_; }
        EOLConvertingStream* operator->() { return &s_; }

    private:
        EOLConvertingStream& s_;
        int uncaught_;
    };
    Scope scoped() { return Scope(*this); }

private:
    std::string _read_all();
    std::string _read_and_convert_chunk();
    std::string _convert(std::string_view data) const;

    ByteStream& _source;
    std::string _target_eol;
    std::size_t _chunk_size;
    bool _pending_cr = false;
    bool _eof = false;
    std::string _buffer;
    std::size_t _buffer_pos = 0;  // start of the bytes not yet handed out
};

// Copies source to target with converted endings; returns the bytes written.
// Neither stream is closed.
std::int64_t convert_stream(ByteStream& source, ByteStream& target, std::string_view target_eol,
                            std::int64_t chunk_size = CHUNK_SIZE);

}  // namespace bf
