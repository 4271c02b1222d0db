#include "ssh/command_output.hpp"

#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <string_view>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// sudo's own prompt, in any language: "[sudo] password for ann: ",
// "[sudo] Passwort für ann: ". Other prompts that end in "password:" (a
// script's read, ssh to a further host) never get the sudo password.
const char* const DEFAULT_SUDO_PATTERNS[] = {
    R"((^|\r)\[sudo\] [^\r\n]*:\s*$)",
};

// A line that asks for a secret, or sudo's: when nothing answers it and the
// command falls silent, it waits for input that will never come.
const char* const SECRET_PROMPT =
    R"((?i)(pass(word|phrase|wort|wd)?|mot de passe|contrase|senha|parola|wachtwoord|\x{043F}\x{0430}\x{0440}\x{043E}\x{043B}\x{044C}|\[sudo\])[^\r\n]*[:?\x{FF1A}]\s*$)";

const char* const STREAM_NAMES[2] = {"stdout", "stderr"};

// Only each line's last bytes can be a prompt.
constexpr std::size_t LINE_KEPT = PromptHold::LIMIT;

}  // namespace

class PromptPattern {
public:
    explicit PromptPattern(const std::string& text) : text_(text) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                              &err, &off, nullptr);
        if (code_) md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~PromptPattern() {
        if (md_) pcre2_match_data_free(md_);
        if (code_) pcre2_code_free(code_);
    }
    PromptPattern(const PromptPattern&) = delete;
    PromptPattern& operator=(const PromptPattern&) = delete;
    bool ok() const { return code_ != nullptr; }
    bool search(const std::string& s) const {
        if (!code_) return false;
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md_, nullptr);
        return rc >= 0;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    pcre2_code* code_ = nullptr;
    pcre2_match_data* md_ = nullptr;
};

CommandOutput::CommandOutput(Setup setup, MessageSink sink, Clock::time_point started)
    : setup_(std::move(setup)),
      sink_(std::move(sink)),
      password_(setup_.sudo_password.value_or("")),
      filt_{OutputFilter(setup_.pty), OutputFilter(setup_.pty)},
      input_ended_(password_.empty() && !setup_.pty),
      last_data_(started) {}

CommandOutput::~CommandOutput() = default;

// Compiled when the first line is looked at: most commands print none.
const std::vector<std::unique_ptr<PromptPattern>>& CommandOutput::sudo_patterns() {
    if (compiled_) return patterns_;
    compiled_ = true;
    std::vector<std::string> texts;
    for (const std::string& own : setup_.own_patterns ? setup_.own_patterns() : std::vector<std::string>{}) {
        if (own.empty() || std::find(texts.begin(), texts.end(), own) != texts.end()) continue;
        auto p = std::make_unique<PromptPattern>(own);
        if (p->ok()) {
            texts.push_back(own);
            patterns_.push_back(std::move(p));
        } else {
            log().warning("Ignoring invalid sudo prompt pattern");
        }
    }
    for (auto* d : DEFAULT_SUDO_PATTERNS)
        if (std::find(texts.begin(), texts.end(), d) == texts.end()) patterns_.push_back(std::make_unique<PromptPattern>(d));
    return patterns_;
}

// Whether a line that ended, with `before` the unfinished line it
// continues, was a sudo prompt; only each line's last 1024 bytes count.
bool CommandOutput::ended_line_is_prompt(const std::string& before, const std::string& text) {
    for (std::size_t start = 0, at = text.find('\n'); at != std::string::npos;
         start = at + 1, at = text.find('\n', start)) {
        const std::size_t from = at - start > LINE_KEPT ? at - LINE_KEPT : start;
        const std::string_view seg(text.data() + from, at - from);
        // Only a line ending in ':' is looked at any closer.
        const std::string_view tail =
            seg.find_last_not_of(" \t\r") == std::string_view::npos && start == 0 ? std::string_view(before) : seg;
        const auto last = tail.find_last_not_of(" \t\r");
        if (last == std::string_view::npos || tail[last] != ':') continue;
        const std::string candidate = (start == 0 ? before : std::string()) + std::string(seg);
        for (auto& p : sudo_patterns())
            if (p->search(candidate)) return true;
    }
    return false;
}

// Collected output stops where the one reply that carries it would pass
// what a client reads; the command runs on, and its client is told.
void CommandOutput::emit(int i, const std::string& text) {
    if (text.empty()) return;
    if (setup_.realtime) {
        sink_(json{{"type", "output"}, {"data", text}, {"stream", STREAM_NAMES[i]}});
        return;
    }
    if (acc_full_) return;
    const std::size_t more = json_wire_text_size_bound(text);
    if (acc_wire_ + more > MAX_COLLECTED_OUTPUT_BYTES) {
        acc_full_ = true;
        sink_(json{{"type", "warning"}, {"code", WARN_OUTPUT_TRUNCATED}, {"message", COLLECTED_OUTPUT_TRUNCATED}});
        return;
    }
    acc_wire_ += more;
    acc_[i] += text;
}

void CommandOutput::warn(const std::string& message) { sink_(json{{"type", "warning"}, {"message", message}}); }

// One stream's bytes: filtered, its last line kept for the prompt watch,
// handed out unless a sudo prompt may be forming. True when text came.
bool CommandOutput::take_stream(int i, const std::string& got, bool done) {
    const std::string text = done ? filt_[i].feed(got) + filt_[i].flush() : filt_[i].feed(got);
    if (text.empty()) return false;
    const auto nl = text.rfind('\n');
    // Once the input has ended (no password to send, or it was sent), a
    // prompt may also be over by the time it is read (the end of input
    // answered it): the lines that ended are looked at too, those ending
    // in ':'.
    if (watching_ && (!have_password() || answered_) && !prompt_went_by_ && nl != std::string::npos)
        prompt_went_by_ = ended_line_is_prompt(line_[i], text);
    line_[i] = nl == std::string::npos ? line_[i] + text : text.substr(nl + 1);
    if (line_[i].size() > LINE_KEPT) line_[i].erase(0, line_[i].size() - LINE_KEPT);
    emit(i, watching_ && have_password() ? held_[i].take(text) : text);
    return true;
}

// A sudo prompt on a stream's last line: answered once with the password,
// else (none given, or a second prompt: the password was refused) the
// input ends. True when one was found.
bool CommandOutput::look_for_sudo(Input& input) {
    for (int i = 0; i < 2; ++i) {
        if (line_[i].empty()) continue;
        for (auto& p : sudo_patterns()) {
            if (!p->search(line_[i])) continue;
            if (!have_password()) {
                input.end = true;
                watching_ = false;
                warn("sudo asked for a password, but none was given.");
            } else if (input_ended_ && !answered_) {
                // Nothing can be written after the end of input: the prompt
                // stays in the output, unanswered.
                watching_ = false;
                warn("sudo asked for a password after the command's input had ended (it printed nothing for " +
                     fmt_seconds(UNANSWERED_PROMPT_WAIT) + " seconds); the password was not sent.");
            } else if (!answered_) {
                input.password = true;
                answered_ = true;
                held_[i].drop();  // the prompt itself is not output
                filt_[i].expect_echo(password_);
                if (setup_.answered_by) setup_.answered_by(p->text());
            } else {
                input.end = true;
                watching_ = false;
                held_[i].drop();
                warn("The sudo password was not accepted.");
            }
            line_[i].clear();
            return true;
        }
    }
    return false;
}

// A prompt for a secret that nothing answers, with the command silent
// since: said once, and the input ended, since no input can come (instead
// of a silent wait for the time-out).
bool CommandOutput::look_for_unanswered(Clock::time_point now) {
    if (prompt_reported_ || now - last_data_ < UNANSWERED_PROMPT_WAIT) return false;
    for (int i = 0; i < 2; ++i) {
        if (line_[i].empty()) continue;
        if (!secret_prompt_) secret_prompt_ = std::make_unique<PromptPattern>(SECRET_PROMPT);
        if (!secret_prompt_->search(line_[i])) continue;
        prompt_reported_ = true;
        watching_ = false;
        warn("The command waits for input at a prompt that is not answered: " + quote_text(sanitize_utf8(line_[i])) +
             "; its input was ended.");
        return true;
    }
    return false;
}

CommandOutput::Input CommandOutput::slice(const std::string& out, const std::string& err, bool done,
                                          Clock::time_point now) {
    bool got_text = take_stream(0, out, done);
    got_text = take_stream(1, err, done) || got_text;
    if (got_text) last_data_ = now;

    enum { NONE, PASSWORD, END } action = NONE;
    if (watching_ && prompt_went_by_) {
        action = END;
        watching_ = false;
        warn(answered_ ? "The sudo password was not accepted." : "sudo asked for a password, but none was given.");
    }
    if (watching_) {
        Input found;
        if (look_for_sudo(found)) action = found.password ? PASSWORD : END;
    }
    if (action == NONE && !done && look_for_unanswered(now)) action = END;
    // An unfinished line that is no prompt is let out after a pause.
    if (!watching_ || done || now - last_data_ > HELD_LINE_WAIT)
        for (int i = 0; i < 2; ++i) emit(i, held_[i].release());
    // On a terminal the input ends once the command is silent with no
    // prompt pending, never in answer to its output: sudo's own terminal
    // (use_pty) that reads input in the same round as it learns the command
    // ended passes it on afterwards and then waits for more from the user's
    // terminal for ever, so an end sent on output that came just before the
    // exit hung `sudo docker ps` until the time-out. Nor sooner: sudo
    // throws away what came with the password when it puts the terminal
    // back, and a Ctrl-D that waits in the terminal while sudo switches it
    // to pass bytes on reaches the command as a NUL byte instead of an end.
    if (action == NONE && !done && !input_ended_ && now - last_data_ >= UNANSWERED_PROMPT_WAIT) action = END;
    if (action == NONE || done) return {};
    Input input;
    // A second prompt (a refused password) reads the end of input and fails,
    // as it is told then.
    input.password = action == PASSWORD;
    input.end = action == END;
    if (input.end) input_ended_ = true;
    return input;
}

void CommandOutput::finish(std::int64_t exit_code) {
    if (setup_.realtime) sink_(json{{"type", "done"}, {"exit_code", exit_code}});
    else sink_(json{{"type", "result"}, {"stdout", acc_[0]}, {"stderr", acc_[1]}, {"exit_code", exit_code}});
}

}  // namespace bf
