/*
 * Picks the line ending a transferred file needs and rewrites text to it while it streams. The
 * decision functions keep no state. The converter pulls pieces from its source on demand and
 * carries two leftovers between calls: converted bytes not yet handed out, and a trailing CR whose
 * LF may still arrive. A sized read and a read to the end share that position, so one continues
 * where the other stopped.
 */
#include "transfer/eol.hpp"

#include <exception>
#include <stdexcept>

namespace bf {

std::string detect_local_eol() {
#ifdef _WIN32
    return std::string(CRLF);
#else
    return std::string(LF);
#endif
}

std::string get_eol_for_os(std::string_view os_type) {
    return std::string(os_type == "windows" ? CRLF : LF);
}

std::string detect_target_eol(std::string_view hostflavor, std::string_view direction) {
    // A download ignores the remote system altogether; every other direction text takes the remote
    // one, where an undetected system gets LF.
    if (direction == "download") return detect_local_eol();
    return get_eol_for_os(hostflavor);
}

bool should_convert(std::string_view local_eol, std::string_view remote_eol, std::string_view eol_param,
                    const std::optional<std::string>& policy_verdict) {
    if (local_eol == remote_eol) return false;
    // The verdict is tested before the option, so "enabled" converts even with "off". Any other
    // verdict text falls through to the option.
    if (policy_verdict && *policy_verdict == "enabled") return true;
    if (policy_verdict && *policy_verdict == "disabled") return false;
    if (eol_param == EOL_PARAM_OFF) return false;
    return true;
}

EOLConvertingStream::EOLConvertingStream(ByteStream& source, std::string_view target_eol, std::int64_t chunk_size)
    : _source(source), _target_eol(target_eol), _chunk_size(0) {
    // A zero-byte request would read "nothing" forever.
    if (chunk_size < 1) throw std::invalid_argument("chunk_size must be at least 1");
    _chunk_size = static_cast<std::size_t>(chunk_size);
}

std::string EOLConvertingStream::read(std::int64_t size) {
    if (size < 0) return _read_all();
    const auto want = static_cast<std::size_t>(size);
    // An empty piece does not mean the end: a source piece holding only a CR yields nothing yet.
    // The loop therefore stops on an empty piece only when _eof is set too.
    while (_buffer.size() - _buffer_pos < want && !_eof) {
        std::string piece = _read_and_convert_chunk();
        if (piece.empty() && _eof) break;
        // Drop what was handed out only when a new piece arrives, so small
        // reads do not shift the whole buffer each time.
        _buffer.erase(0, _buffer_pos);
        _buffer_pos = 0;
        _buffer += piece;
    }
    std::string out = _buffer.substr(_buffer_pos, want);
    _buffer_pos += out.size();
    if (_buffer_pos == _buffer.size()) {
        _buffer.clear();
        _buffer_pos = 0;
    }
    return out;
}

std::string EOLConvertingStream::_read_all() {
    std::string out = _buffer.substr(_buffer_pos);
    _buffer.clear();
    _buffer_pos = 0;
    while (!_eof) out += _read_and_convert_chunk();
    return out;
}

std::string EOLConvertingStream::_read_and_convert_chunk() {
    if (_eof) return {};
    std::string data = _source.read(_chunk_size);
    if (data.empty()) {
        _eof = true;
        if (_pending_cr) {
            _pending_cr = false;
            // The held CR had no LF after it, so it becomes one ending of its own. It is returned
            // with _eof already set, which is why callers must still use the piece.
            return std::string(_target_eol == CRLF ? CRLF : LF);
        }
        return {};
    }
    if (_pending_cr) {
        // Rejoins the pair before conversion: "a\r" then "\nb" is converted as "a" and "\r\nb",
        // giving one ending instead of two.
        data.insert(data.begin(), '\r');
        _pending_cr = false;
    }
    if (data.back() == '\r') {
        _pending_cr = true;
        data.pop_back();
        if (data.empty()) return {};
    }
    return _convert(data);
}

std::string EOLConvertingStream::_convert(std::string_view data) const {
    // One pass equal to: CRLF -> LF, remaining CR -> LF, then (for a CRLF
    // target) LF -> CRLF.
    const std::string_view eol = _target_eol == CRLF ? CRLF : LF;
    std::string out;
    // An eighth extra is only a starting capacity, 900 for 800 bytes; text with very short lines
    // makes the string grow further.
    out.reserve(eol.size() == 2 ? data.size() + data.size() / 8 : data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == '\r') {
            if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
            out += eol;
        } else if (c == '\n') {
            out += eol;
        } else {
            out += c;
        }
    }
    return out;
}

void EOLConvertingStream::close() { _source.close(); }

EOLConvertingStream::Scope::~Scope() noexcept(false) {
    // Comparing with the count taken at construction, not with zero, lets a scope opened during
    // another unwinding still report its own close failure.
    if (std::uncaught_exceptions() > uncaught_) {
        try {
            s_.close();
        } catch (...) {
        }
        return;
    }
    s_.close();
}

std::int64_t convert_stream(ByteStream& source, ByteStream& target, std::string_view target_eol,
                            std::int64_t chunk_size) {
    EOLConvertingStream conv(source, target_eol, chunk_size);
    std::int64_t total = 0;
    for (;;) {
        std::string piece = conv.read(chunk_size);
        // Empty can only mean the end here, because the constructor has refused a chunk_size below
        // 1.
        if (piece.empty()) break;
        target.write(piece);
        // Counts converted bytes, so "a\n" written with CRLF adds 3.
        total += static_cast<std::int64_t>(piece.size());
    }
    return total;
}

}  // namespace bf
