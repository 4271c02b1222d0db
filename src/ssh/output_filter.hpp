// What a command's output goes through before it is handed out.
#pragma once

#include <string>

namespace bf {

// Turns one stream's raw bytes into the text to hand out: CR LF from a
// terminal becomes LF, the echo of an answer typed at a prompt is dropped,
// and a multi-byte UTF-8 character is never cut between two messages. All
// other bytes pass unchanged: the output is the command's own, whatever it
// holds (a password's text included).
class OutputFilter {
public:
    explicit OutputFilter(bool pty) : pty_(pty) {}

    std::string feed(const std::string& in);
    std::string flush();

    // An answer was typed at a prompt: the bytes that follow are dropped up
    // to the end of that line when they are its echo (or nothing but the
    // line end, as when the prompt turned echo off). Anything else ends the
    // watch and passes unchanged; at most the answer's size plus one byte is
    // held meanwhile.
    void expect_echo(const std::string& answer);

private:
    std::string stage_crlf(const std::string& in, bool final);
    std::string stage_echo(const std::string& in, bool final);
    std::string stage_utf8(const std::string& in, bool final);

    bool pty_;
    bool echo_watch_ = false;
    std::string echo_;     // the answer followed by LF
    std::string pending_;  // bytes so far that may be the echo
    bool cr_held_ = false;  // a CR that may start a CR LF
    std::string utf8_;
};

// The unfinished last line of a stream, kept back while it may still turn
// into a prompt whose text is not output. Only its last LIMIT bytes can be
// a prompt: anything before is let out at once, so no line is held whole.
class PromptHold {
public:
    static constexpr std::size_t LIMIT = 1024;

    // Takes filtered text; returns what may go out now (whole lines, and the
    // front of a line longer than LIMIT).
    std::string take(const std::string& text);
    // Everything held, for a pause or the end.
    std::string release();
    // The held line was a prompt: it is dropped.
    void drop() { held_.clear(); }
    const std::string& held() const { return held_; }

private:
    std::string held_;
};

}  // namespace bf
