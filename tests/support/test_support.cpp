/*
 * Supplies what the test programs share: scratch directories, log capture, file reads and writes,
 * readings of /proc, and forks that run work or yield a side tag. TempDir and ScopedLogCapture set
 * up in their constructors and undo it in their destructors. RemoteGate builds on TempDir: its
 * shell commands and its own methods meet only through two files in one directory, so a command in
 * another process can be held and released. The functions that fork reap their child before they
 * return normally.
 */
#include "support/test_support.hpp"

#include "core/side_name.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bf::testing {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brktest.XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl is the real directory name only after this call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload is used because an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Relies on tmp_ being declared before dir_: the temporary directory must exist when dir_ is
// derived from it.
ScopedConfigDir::ScopedConfigDir() : dir_(tmp_.path() / ".brackenfold") { set_config_dir_for_tests(dir_); }

// The old level is read in the initialiser list, before the body raises it, so the destructor
// restores the caller's level.
ScopedLogCapture::ScopedLogCapture() : h_(std::make_shared<CaptureHandler>()), old_level_(logging::root_level()) {
    logging::set_root_level(LOG_DEBUG);
    logging::add_handler(h_);
}

ScopedLogCapture::~ScopedLogCapture() {
    logging::remove_handler(h_);
    logging::set_root_level(old_level_);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the deadline, so even a limit of zero gives it one try.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// mkdtemp leaves the directory to its owner alone (0700); commands run by another account must be
// able to create files here.
RemoteGate::RemoteGate() { fs::permissions(dir_.path(), fs::perms::all); }

std::string RemoteGate::arrive_cmd() const { return "touch '" + (dir_ / "arrived").string() + "'"; }

std::string RemoteGate::wait_cmd() const {
    const std::string open = "'" + (dir_ / "open").string() + "'";
    // 1200 rounds of 0.1 s make the two minutes; the last test turns the outcome into the exit
    // status.
    return "i=0; while [ ! -e " + open + " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; [ -e " + open + " ]";
}

std::string RemoteGate::open_cmd() const { return "touch '" + (dir_ / "open").string() + "'"; }

bool RemoteGate::wait_arrived(std::chrono::milliseconds limit) const {
    return wait_until([&] { return fs::exists(dir_ / "arrived"); }, limit);
}

void RemoteGate::open() const { write_all(dir_ / "open", ""); }

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool never_signalled(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false, running = false;
    while (std::getline(in, line)) {
        // The mask starts after the seven characters of the label. Any character besides zeros and
        // blanks is a set bit, so 0000000000000100 counts as pending.
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            pending = pending || line.find_first_not_of("0 \t", 7) != std::string::npos;
        // T and t are stopped or traced, Z and X ended. With no status file, running stays false
        // and so does the answer.
        if (line.rfind("State:", 0) == 0) running = line.find_first_of("TtZX", 6) == std::string::npos;
    }
    return running && !pending;
}

void block_all_signals() {
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Steps on by one character, not by the length of what, so "aa" is found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::size_t count_in(const fs::path& file, const std::string& what) {
    std::error_code ec;
    return fs::exists(file, ec) ? count_of(read_all(file), what) : 0;
}

void write_all(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

unsigned file_mode(const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself, not its target; a path that cannot be examined gives 0.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

long status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon keeps a field from matching a longer name; stol skips the blanks before the number
    // and stops at the unit.
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

bool reset_peak_memory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // Without the flush the write could still sit in the buffer, and a refusal would not yet show
    // in the stream's state.
    out.flush();
    return static_cast<bool>(out);
}

bool run_in_two_processes(const std::function<void(const char* who)>& work) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // The child must leave through _exit: returning would run the rest of the test program a
    // second time.
    if (pid == 0) {
        int rc = 0;
        try {
            work("child");
        } catch (...) {
            rc = 1;
        }
        ::_exit(rc);
    }
    // The parent's exception is only noted, so that the child is still waited for.
    bool ok = true;
    try {
        work("parent");
    } catch (...) {
        ok = false;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool finishes_without_a_fifo_writer(const std::function<void()>& work, const fs::path& fifo) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        // get() rethrows here whatever work threw on its thread.
        done.get();
        return true;
    }
    // O_NONBLOCK makes the open fail at once when nobody reads the FIFO, instead of hanging this
    // thread too.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
    return false;
}

namespace {

// The tag a forked child makes, in a pid namespace of its own if asked.
std::string side_tag_of_child(bool own_namespace) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (own_namespace) {
            // unshare moves only children forked later into the new namespace, hence the second
            // fork.
            if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
            const pid_t inner = ::fork();  // process 1 of the new namespace
            if (inner != 0) {
                int st = 0;
                if (inner > 0) ::waitpid(inner, &st, 0);
                ::_exit(0);
            }
        }
        const std::string t = new_side_tag();
        (void)!::write(pipefd[1], t.data(), t.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char buf[64] = {};
    // The parent's write end is closed by now, so a child that ends without writing gives 0 here
    // rather than a wait without end.
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n <= 0) throw std::runtime_error("no tag from the child");
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string ended_process_side_tag() { return side_tag_of_child(false); }

std::optional<std::string> ended_namespace_side_tag() {
    if (::geteuid() != 0) return std::nullopt;
    return side_tag_of_child(true);
}

}  // namespace bf::testing
