// The small files of the configuration folder as another process (or a
// damaged disk) may leave them, each read by what reads it: daemon.pid (by
// the daemon's start-up and by the programs), daemon.port, ipc_secret, and
// the readers under them. The file may also be a link, a FIFO or a folder.
// Whatever is there:
//   - a reader returns the file's bytes, all of them, or refuses; a bounded
//     reader never returns more than its bound;
//   - a link is never followed and a FIFO or folder never read (and
//     nothing waits on one);
//   - a PID or port is returned only when the text is that number, and a
//     secret only as the file's text.
#include "core/fileio.hpp"
#include "core/textclass.hpp"
#include "core/pyform.hpp"
#include "core/textutil.hpp"
#include "daemon/startup_state.hpp"
#include "fuzz_support.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/wiregate.hpp"
#include "startup/procmark.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

enum Kind : std::uint8_t { Regular, Link, Fifo, Folder, Missing, KindCount };

// Puts what the input says at `path`: the text as a file, a link to such a
// file, a FIFO, a folder, or nothing.
void plant(const fs::path& path, Kind kind, const std::string& text) {
    std::error_code ec;
    fs::remove_all(path, ec);
    const fs::path target = path.string() + ".target";
    switch (kind) {
        case Regular: bf::fuzz::write_file(path, text); break;
        case Link:
            bf::fuzz::write_file(target, text);
            fs::create_symlink(target, path);
            break;
        case Fifo: ::mkfifo(path.c_str(), 0600); break;
        case Folder: fs::create_directory(path); break;
        default: break;
    }
}

bool is_kind_error(const std::system_error& e, bf::FileKindError k) { return e.code() == bf::make_error_code(k); }

// The number a PID or port file's text says, as its readers take it: white
// space around, an optional sign, ASCII digits; none when the text is
// anything else, not UTF-8 or beyond a 64-bit integer.
std::optional<std::int64_t> number_in(const std::string& text) {
    if (!bf::is_valid_utf8(text)) return std::nullopt;
    const std::string t = bf::strip_ascii_ws(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(t[i] - '0');
        if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    const auto n = static_cast<std::int64_t>(v);
    return negative ? -n : n;
}

// The plain readers: the file's bytes, all of them, or a refusal that
// says why.
void plain_readers(const fs::path& path, Kind kind, const std::string& text, std::size_t limit, std::uint8_t which) {
    std::optional<std::string> got;
    try {
        switch (which % 3) {
            case 0: got = bf::read_regular_file(path); break;
            case 1: got = bf::read_regular_file(path, limit); break;
            default: got = bf::read_named_regular_file(path, limit); break;
        }
    } catch (const std::system_error& e) {
        const bool follows = which % 3 == 2;
        const bool bounded = which % 3 != 0;
        switch (kind) {
            case Regular: PROMISE(bounded && text.size() > limit && is_kind_error(e, bf::FileKindError::too_large)); break;
            case Link:
                if (follows)
                    PROMISE(text.size() > limit && is_kind_error(e, bf::FileKindError::too_large));
                else
                    PROMISE(is_kind_error(e, bf::FileKindError::symlink));
                break;
            case Fifo:
            case Folder: PROMISE(is_kind_error(e, bf::FileKindError::not_regular)); break;
            default: PROMISE(false);
        }
        return;
    }
    if (kind == Missing) {
        PROMISE(!got);
        return;
    }
    PROMISE(got);
    PROMISE(kind == Regular || (kind == Link && which % 3 == 2));
    PROMISE(*got == text);
    if (which % 3 != 0) PROMISE(got->size() <= limit);
}

void number_readers(const fs::path& path, Kind kind, const std::string& text, std::uint8_t which) {
    const bool readable = kind == Regular && text.size() <= bf::NUMBER_FILE_MAX;
    const std::optional<std::int64_t> said = readable ? number_in(text) : std::nullopt;
    switch (which % 3) {
        case 0: {  // the daemon's start-up
            const auto got = bf::_read_pid_file(path);
            PROMISE(got == said);
            break;
        }
        case 1: {  // the programs' look at a running daemon
            std::optional<std::int64_t> got;
            try {
                got = bf::read_pid(path);
            } catch (const bf::PidFileDecodeError&) {
                PROMISE(readable && !bf::is_valid_utf8(text));
                return;
            } catch (const std::system_error&) {
                PROMISE(!readable && kind != Missing);
                return;
            }
            PROMISE(got == (said && *said > 0 ? said : std::nullopt));
            break;
        }
        default: {  // the port a client connects to
            plant(bf::_PORT_FILE(), kind, text);
            const auto got = bf::_read_port_file();
            // Digits beyond 64 bits say the largest port (the connection
            // fails, naming it); a number that fits is that number.
            if (said)
                PROMISE(got == said);
            else if (got)
                PROMISE(readable && bf::textclass::read_int(text));
            break;
        }
    }
}

void secret_reader(Kind kind, const std::string& text) {
    plant(bf::IPC_SECRET_FILE(), kind, text);
    std::optional<std::string> got;
    try {
        got = bf::read_secret();
    } catch (const bf::SecretDecodeError&) {
        PROMISE(kind == Regular && !bf::is_valid_utf8(text));
        return;
    }
    if (!got) {
        PROMISE(kind != Regular || text.size() > 4096);
        return;
    }
    PROMISE(kind == Regular && text.size() <= 4096);
    PROMISE(*got == bf::strip_ascii_ws(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& dir = bf::fuzz::setup();
    bf::fuzz::Input in(data, size);
    const auto kind = static_cast<Kind>(in.byte() % KindCount);
    const std::uint8_t which = in.byte();
    const std::size_t limit = in.byte() * 8u;
    const std::string text(in.rest());
    const fs::path path = dir / "number";
    switch (which % 3) {
        case 0:
            plant(path, kind, text);
            plain_readers(path, kind, text, limit, which / 3);
            break;
        case 1:
            plant(path, kind, text);
            number_readers(path, kind, text, which / 3);
            break;
        default: secret_reader(kind, text); break;
    }
    return 0;
}
