/*
 * Filters a command's raw output in three chained stages, line ends, then echo, then UTF-8, each
 * holding back the few bytes it cannot judge yet. What one stage lets out feeds the next, so their
 * order matters. PromptHold is a separate buffer for filtered text that keeps back the unfinished
 * last line.
 */
#include "ssh/output_filter.hpp"

namespace bf {

std::string OutputFilter::feed(const std::string& in) {
    return stage_utf8(stage_echo(stage_crlf(in, false), false), false);
}

// The empty input with `final` set makes each stage let go of what it held, and a CR freed by the
// first still passes the other two.
std::string OutputFilter::flush() { return stage_utf8(stage_echo(stage_crlf("", true), true), true); }

void OutputFilter::expect_echo(const std::string& answer) {
    echo_watch_ = true;
    echo_ = answer + "\n";
    pending_.clear();
}

std::string OutputFilter::stage_crlf(const std::string& in, bool final) {
    if (!pty_) return in;
    std::string s = cr_held_ ? "\r" + in : in;
    cr_held_ = false;
    // A CR at the end waits for the next call: "a\r" then "\nb" gives "a" then "\nb".
    if (!final && !s.empty() && s.back() == '\r') {
        cr_held_ = true;
        s.pop_back();
    }
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out.push_back(s[i]);
    }
    return out;
}

std::string OutputFilter::stage_echo(const std::string& in, bool final) {
    if (!echo_watch_) return in;
    size_t i = 0;
    for (; i < in.size() && echo_watch_; ++i) {
        pending_.push_back(in[i]);
        if (pending_ == "\n" || pending_ == echo_) {
            // The prompt's line ended, with the echo or without any.
            echo_watch_ = false;
            pending_.clear();
        } else if (echo_.compare(0, pending_.size(), pending_) != 0) {
            // Not the echo: the command's own output.
            echo_watch_ = false;
        }
    }
    // After a full echo pending_ is empty, so nothing of it goes out; after a mismatch it holds
    // every byte withheld so far.
    std::string out;
    if (!echo_watch_ || final) {
        echo_watch_ = false;
        out.swap(pending_);
    }
    out.append(in, i, std::string::npos);
    return out;
}

std::string OutputFilter::stage_utf8(const std::string& in, bool final) {
    std::string s = utf8_ + in;
    utf8_.clear();
    if (final || s.empty()) return s;
    // Look at most 3 bytes back for the lead byte of an unfinished sequence.
    size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // For a tail of E2 82, the lead byte is found at back 2 and needs 3, so both bytes wait.
        size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (need > back) {
            utf8_ = s.substr(n - back);
            s.resize(n - back);
        }
        break;
    }
    return s;
}

std::string PromptHold::take(const std::string& text) {
    held_ += text;
    std::string out;
    auto nl = held_.rfind('\n');
    if (nl != std::string::npos) {
        out = held_.substr(0, nl + 1);
        held_.erase(0, nl + 1);
    }
    if (held_.size() > LIMIT) {
        // Cut before a character, not inside one.
        size_t cut = held_.size() - LIMIT;
        // With 1030 bytes held the cut starts at 6; if bytes 5 and 6 continue a character begun at
        // 4, it moves to 4 and 1026 stay.
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(held_[cut]) & 0xC0) == 0x80; ++back) --cut;
        out.append(held_, 0, cut);
        held_.erase(0, cut);
    }
    return out;
}

std::string PromptHold::release() {
    std::string out;
    out.swap(held_);
    return out;
}

}  // namespace bf
