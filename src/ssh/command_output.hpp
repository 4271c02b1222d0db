// What a running command's output streams say, and what its input gets in
// return: the text handed out (streamed, or collected for one result), sudo
// prompts and the password they get, prompts nothing answers. Knows nothing
// of the channel: its runner reads the streams, hands the bytes over slice by
// slice and does what each slice asks of the input.
#pragma once

#include "ssh/output_filter.hpp"
#include "ssh/ssh_session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bf {

class PromptPattern;

class CommandOutput {
public:
    using Clock = std::chrono::steady_clock;
    // How long a prompt must stand unanswered before it is reported.
    static constexpr Seconds UNANSWERED_PROMPT_WAIT{3};
    // How long an unfinished line that may become a sudo prompt is held back.
    static constexpr Seconds HELD_LINE_WAIT = std::chrono::milliseconds(300);

    struct Setup {
        bool pty = true;
        // Output goes out as it comes; else it is collected for one result.
        bool realtime = true;
        std::optional<std::string> sudo_password;
        // The sudo prompt patterns of the connection (the user's, then the
        // learned one; empty ones are skipped), asked when first needed.
        std::function<std::vector<std::string>()> own_patterns;
        // A sudo prompt was answered after matching this pattern.
        std::function<void(const std::string& pattern)> answered_by;
    };
    // What the input is to get after a slice.
    struct Input {
        bool password = false;  // the sudo password and a line end
        bool end = false;       // the end of input
        bool any() const { return password || end; }
    };

    CommandOutput(Setup setup, MessageSink sink, Clock::time_point started);
    ~CommandOutput();
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;

    // Takes what one slice read of standard output and standard error;
    // `done`: the channel closed, nothing more comes.
    Input slice(const std::string& out, const std::string& err, bool done, Clock::time_point now);
    // Whether the input ends as the command starts: no terminal and no
    // password (the channel's EOF ends it at once, without a line
    // discipline between).
    bool input_ended() const { return input_ended_; }
    const std::string& password() const { return password_; }
    // The command's end: its "done", or its "result" with what was collected.
    void finish(std::int64_t exit_code);

private:
    bool have_password() const { return !password_.empty(); }
    const std::vector<std::unique_ptr<PromptPattern>>& sudo_patterns();
    bool take_stream(int i, const std::string& got, bool done);
    bool ended_line_is_prompt(const std::string& before, const std::string& text);
    void emit(int i, const std::string& text);
    void warn(const std::string& message);
    bool look_for_sudo(Input& input);
    bool look_for_unanswered(Clock::time_point now);

    Setup setup_;
    MessageSink sink_;
    std::string password_;
    std::vector<std::unique_ptr<PromptPattern>> patterns_;  // compiled when first needed
    bool compiled_ = false;
    std::unique_ptr<PromptPattern> secret_prompt_;
    OutputFilter filt_[2];
    PromptHold held_[2];     // held back while a sudo prompt may be forming
    std::string line_[2];    // the unfinished last line of each stream (after filtering)
    std::string acc_[2];     // collected output
    std::size_t acc_wire_ = 0;
    bool acc_full_ = false;
    bool watching_ = true;   // sudo prompts still looked for
    bool answered_ = false;
    bool prompt_went_by_ = false;
    bool prompt_reported_ = false;
    bool input_ended_;
    Clock::time_point last_data_;
};

}  // namespace bf
