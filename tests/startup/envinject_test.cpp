/*
 * Injects environment variables from env.json in the configuration directory, from a named file
 * and from --env entries, and checks what ends up set and what is reported. The sources apply in
 * that order, so a later one replaces a value of an earlier one. Problems of a file's content go
 * to the logger, while a file not found, a bad entry or a refused name goes to standard error; the
 * tests watch both. The tests at the end start a shell to see what a child process receives. The
 * fixture clears the names used, because the injection changes the environment of the test process
 * itself.
 */
#include "startup/envinject.hpp"

#include "core/fileio.hpp"
#include "core/procenv.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

using bf::EnvArg;
using bf::json;
using bf::testing::getenv_opt;
using bf::testing::ScopedEnv;
using bf::testing::write_all;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// What `sh -c script` prints when started with the environment a program
// of this system hands its children; "exec failed: ..." when it cannot start.
std::string child_output(const std::string& script) {
    const std::vector<std::string> argv = {"/bin/sh", "-c", script};
    // The limit of exec covers arguments and environment together, so the environment is built for
    // this very argv.
    bf::ChildEnvironment env(argv);
    std::vector<char*> cargv;
    // The pointers lead into argv, which must stay unchanged until the spawn; posix_spawn wants
    // char* but does not write to the strings.
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    // In the child the pipe's write end becomes standard output, and the read end is closed.
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    ::posix_spawn_file_actions_addclose(&fa, p[0]);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), env.envp());
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string out;
    char buf[4096];
    // Our own write end is closed by now, otherwise this loop would never see the end of the
    // output. Reading comes before waiting because a child that fills the pipe would block and not
    // exit.
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    // Without a child there is nothing to wait for, and a pid still at -1 would make waitpid take
    // any child of this process.
    if (rc != 0) return std::string("exec failed: ") + std::strerror(rc);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return out;
}

// The NAME=value strings as a set, so that two snapshots compare equal whatever order the
// variables stand in.
std::set<std::string> environment() {
    std::set<std::string> out;
    for (char** e = environ; *e; ++e) out.insert(*e);
    return out;
}

// A private configuration directory, the variables the tests touch saved and
// restored, and the log captured.
class EnvInjection : public ::testing::Test {
protected:
    void SetUp() override {
        // With these names unset at the start, an empty optional later means that the injection
        // did not set the variable.
        for (const char* n : {"BRKT_PATH", "BRKT_A", "BRKT_B", "BRKT_C", "BRKT_D", "BRKT_E", "BRKT_F", "BRKT_G",
                              "BRKT_H", "BRKT_I", "BRKT_EMPTY", "BRKT_SECRET"})
            env.unset(n);
        bf::make_dirs(cfg.dir());
    }
    // The file that inject_env reads without being told its path; writing it again replaces the
    // earlier content.
    void write_env_json(const std::string& text) { write_all(cfg.dir() / "env.json", text); }
    // Files made here lie in tmp and not in the configuration directory, so they count only when a
    // test passes the returned path.
    std::string file(const std::string& name, const std::string& text) {
        auto p = tmp / name;
        write_all(p, text);
        return p.string();
    }
    // Runs the injection, returns what it wrote to standard error.
    template <class F>
    std::string run(F&& f) {
        // The capture of standard error cannot be nested, so f must not call run itself.
        CaptureStderr();
        f();
        return GetCapturedStderr();
    }

    bf::testing::ScopedConfigDir cfg;
    bf::testing::TempDir tmp;
    ScopedEnv env;
    bf::testing::ScopedLogCapture logs;
};

TEST_F(EnvInjection, NothingToDoSetsAndSaysNothing) {
    // No env.json has been written here: a missing one is normal and leaves no record, not even at
    // debug level.
    auto before = environment();
    EXPECT_EQ(run([] { bf::inject_env(); }), "");
    EXPECT_EQ(environment(), before);
    EXPECT_TRUE(logs->snapshot().empty());
}

TEST_F(EnvInjection, LaterSourcesWin) {
    write_env_json(R"({"BRKT_PATH": "/usr/bin:/bin", "BRKT_A": "from-json"})");
    std::string f = file("extra.json", R"({"BRKT_PATH": "/x", "BRKT_B": "from-file"})");

    // The entry comes after env.json, so /opt/bin replaces /usr/bin:/bin, while BRKT_A, which no
    // entry names, keeps the value from the file.
    bf::inject_env(std::vector<EnvArg>{std::pair<std::string, std::string>{"BRKT_PATH", "/opt/bin"}});
    EXPECT_EQ(getenv_opt("BRKT_PATH"), "/opt/bin");
    EXPECT_EQ(getenv_opt("BRKT_A"), "from-json");

    // Each call applies env.json again: BRKT_PATH goes from /opt/bin back to /usr/bin:/bin and
    // then to /x from the named file.
    bf::inject_env(std::nullopt, f);
    EXPECT_EQ(getenv_opt("BRKT_PATH"), "/x");
    EXPECT_EQ(getenv_opt("BRKT_B"), "from-file");

    // An entry may be a KEY=VALUE string or a pair. Both set BRKT_C here and the last in the list
    // wins; BRKT_PATH is in no entry and stays /x.
    bf::inject_env(std::vector<EnvArg>{std::string("BRKT_C=1"), std::pair<std::string, std::string>{"BRKT_C", "2"}},
                   f);
    EXPECT_EQ(getenv_opt("BRKT_C"), "2");
    EXPECT_EQ(getenv_opt("BRKT_PATH"), "/x");
}

TEST_F(EnvInjection, ExistingVariablesAreOverriddenNeverRemoved) {
    env.set("BRKT_A", "old");
    env.set("BRKT_B", "untouched");
    write_env_json(R"({"BRKT_A": "new"})");
    bf::inject_env();
    EXPECT_EQ(getenv_opt("BRKT_A"), "new");
    EXPECT_EQ(getenv_opt("BRKT_B"), "untouched");
}

TEST_F(EnvInjection, ValuesTakeTheirTextForm) {
    // Values that are not strings take the form Python prints: None, True, 1e+16. Integers beyond
    // 64 bits keep all their digits instead of turning into floating point. Inside a list, strings
    // are quoted, with double quotes if they contain a single one, whereas a string on its own is
    // set without quotes. An empty string sets an empty variable, which differs from an unset one.
    write_env_json(R"({"BRKT_A": 12345678901234567890123, "BRKT_B": 1.0, "BRKT_C": null, "BRKT_D": true,
                       "BRKT_E": [1, "it's", {"k": null, "f": false}], "BRKT_F": 1e16, "BRKT_G": -98765432109876543210,
                       "BRKT_H": 0.0001, "BRKT_I": "", "BRKT_EMPTY": "x", "BRKT_EMPTY": "last"})");
    bf::inject_env();
    EXPECT_EQ(getenv_opt("BRKT_A"), "12345678901234567890123");
    EXPECT_EQ(getenv_opt("BRKT_B"), "1.0");
    EXPECT_EQ(getenv_opt("BRKT_C"), "None");
    EXPECT_EQ(getenv_opt("BRKT_D"), "True");
    EXPECT_EQ(getenv_opt("BRKT_E"), "[1, \"it's\", {'k': None, 'f': False}]");
    EXPECT_EQ(getenv_opt("BRKT_F"), "1e+16");
    EXPECT_EQ(getenv_opt("BRKT_G"), "-98765432109876543210");
    EXPECT_EQ(getenv_opt("BRKT_H"), "0.0001");
    EXPECT_EQ(getenv_opt("BRKT_I"), "");
    EXPECT_EQ(getenv_opt("BRKT_EMPTY"), "last");

    // The object has eleven members but ten names, since BRKT_EMPTY is there twice; its later
    // value is the one kept.
    auto vars = bf::load_env_file(cfg.dir() / "env.json");
    ASSERT_EQ(vars.size(), 10u);  // a repeated name keeps its first place
    EXPECT_EQ(vars[9], (std::pair<std::string, std::string>{"BRKT_EMPTY", "last"}));
}

struct BadFile {
    const char* what;
    std::string content;
    // Compared as a prefix only, because what follows in some messages is the parser's own
    // wording.
    std::string log_start;
};

TEST_F(EnvInjection, BadEnvJsonIsReportedAndSkippedOtherSourcesStillApply) {
    const std::string path = (cfg.dir() / "env.json").string();
    // The first six are valid JSON of the wrong kind, and the message names the kind the Python
    // way, such as list or NoneType. The others fail to parse as a whole: a good object does not
    // count if a byte-order mark stands before it or a comment after it. The last case has 100000
    // open brackets and is refused at the limit of 64 levels.
    const std::vector<BadFile> cases = {
        {"array", R"(["BRKT_A"])", "env file " + path + ": expected JSON object, got list"},
        {"string", R"("x")", "env file " + path + ": expected JSON object, got str"},
        {"integer", "5", "env file " + path + ": expected JSON object, got int"},
        {"float", "5.5", "env file " + path + ": expected JSON object, got float"},
        {"boolean", "true", "env file " + path + ": expected JSON object, got bool"},
        {"null", "null", "env file " + path + ": expected JSON object, got NoneType"},
        {"byte-order mark", "\xEF\xBB\xBF{\"BRKT_A\": \"x\"}", "Failed to read env file " + path + ": "},
        {"zero bytes", "", "Failed to read env file " + path + ": "},
        {"malformed", "{\"BRKT_A\": ", "Failed to read env file " + path + ": "},
        {"trailing text", "{\"BRKT_A\": \"x\"} {}", "Failed to read env file " + path + ": "},
        {"invalid UTF-8", "{\"BRKT_A\": \"\xFF\"}", "Failed to read env file " + path + ": "},
        {"comment", "{\"BRKT_A\": \"x\"} // c", "Failed to read env file " + path + ": "},
        // What the parser read last is a value: never shown.
        {"value left open", "{\"BRKT_A\": \"s3cr3t-value-123", "Failed to read env file " + path + ": "},
        {"value with a control character", "{\"BRKT_A\": \"s3cr3t-value-123\x01\"}",
         "Failed to read env file " + path + ": "},
        {"text after a value", "{\"BRKT_A\": \"s3cr3t-value-123\" s3cr3t}", "Failed to read env file " + path + ": "},
        {"nested too deep", "{\"BRKT_A\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         "Failed to read env file " + path + ": nesting deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.unset("BRKT_A");
        write_env_json(c.content);
        // The records pile up over the cases; without this the count of warnings below would
        // include those of earlier ones.
        logs->records.clear();
        std::string err = run([] {
            bf::inject_env(std::vector<EnvArg>{std::string("BRKT_B=still")});
        });
        // A bad file is the logger's business only; standard error stays empty.
        EXPECT_EQ(err, "");
        EXPECT_EQ(getenv_opt("BRKT_A"), std::nullopt);
        EXPECT_EQ(getenv_opt("BRKT_B"), "still");
        auto recs = logs->snapshot();
        int warnings = 0;
        for (auto& r : recs)
            if (r.level == bf::LOG_WARNING) {
                ++warnings;
                // With a start position of 0, rfind can match only at the beginning, so this tests
                // for a prefix.
                EXPECT_EQ(r.message.rfind(c.log_start, 0), 0u) << r.message;
                EXPECT_EQ(r.name, "brackenfold.startup");
            }
        // Looks at the records of every level, not just the warning, as a value must not show up
        // in a debug message either.
        for (auto& r : recs) EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos) << r.message;
        EXPECT_EQ(warnings, 1);
    }
}

TEST_F(EnvInjection, EnvFileOption) {
    // Missing file or a directory: one line on standard error, the rest goes on.
    std::string missing = (tmp / "nope.json").string();
    EXPECT_EQ(run([&] { bf::inject_env(std::vector<EnvArg>{std::string("BRKT_A=1")}, missing); }),
              "Warning: env file not found: " + missing + "\n");
    EXPECT_EQ(getenv_opt("BRKT_A"), "1");
    // A directory is reported with the same words as a missing file.
    EXPECT_EQ(run([&] { bf::inject_env(std::nullopt, tmp.path().string()); }),
              "Warning: env file not found: " + tmp.path().string() + "\n");

    // An empty object sets nothing and says nothing; an empty option is skipped.
    logs->records.clear();
    // Taken only now because BRKT_A was set above; the two calls below must add nothing to that.
    auto before = environment();
    std::string empty_obj = file("empty.json", "{}");
    EXPECT_EQ(run([&] { bf::inject_env(std::nullopt, empty_obj); }), "");
    // An empty path means that no file was asked for, so it does not bring the "not found" line.
    EXPECT_EQ(run([&] { bf::inject_env(std::nullopt, std::string()); }), "");
    EXPECT_EQ(environment(), before);
    EXPECT_TRUE(logs->snapshot().empty());

    // Invalid JSON: the logger's warning only, no "not found" line.
    std::string bad = file("bad.json", "{nope");
    EXPECT_EQ(run([&] { bf::inject_env(std::nullopt, bad); }), "");
    // The size covers all levels: a file that failed to parse must not also leave a "Loaded"
    // record.
    ASSERT_EQ(logs->snapshot().size(), 1u);
    EXPECT_EQ(logs->snapshot()[0].message.rfind("Failed to read env file " + bad + ": ", 0), 0u);
}

TEST_F(EnvInjection, EnvEntries) {
    std::string err = run([] {
        // The first equals sign divides name and value, so BRKT_A=b=c gives BRKT_A the value b=c,
        // and BRKT_EMPTY= gives an empty value. Without a sign, or with nothing before it, the
        // entry is skipped and the list goes on: BRKT_A is set although two bad entries precede
        // it.
        bf::inject_env(std::vector<EnvArg>{std::string("=x"), std::string("novalue"), std::string("BRKT_EMPTY="),
                                           std::string("BRKT_A=b=c"), std::string("it's")});
    });
    // A text that contains a single quote is shown in double quotes, as with it's.
    EXPECT_EQ(err,
              "Warning: ignoring --env with empty key: '=x'\n"
              "Warning: ignoring malformed --env value (expected KEY=VALUE): 'novalue'\n"
              "Warning: ignoring malformed --env value (expected KEY=VALUE): \"it's\"\n");
    EXPECT_EQ(getenv_opt("BRKT_EMPTY"), "");
    EXPECT_EQ(getenv_opt("BRKT_A"), "b=c");
}

TEST_F(EnvInjection, GenericallyStoredOptions) {
    std::string err = run([] {
        // An array of exactly two is a name and a value, and a string is KEY=VALUE. The value 7 is
        // set in its text form. The number, the array of three and the null each bring a warning
        // with their kind, in list order, and do not stop the rest.
        bf::inject_env_json(json::array({json::array({"BRKT_A", "1"}), "BRKT_B=2", 5, json::array({1, 2, 3}),
                                    json::array({"BRKT_C", 7}), nullptr}),
                       nullptr);
    });
    EXPECT_EQ(err,
              "Warning: ignoring --env of unexpected type: int\n"
              "Warning: ignoring --env of unexpected type: list\n"
              "Warning: ignoring --env of unexpected type: NoneType\n");
    EXPECT_EQ(getenv_opt("BRKT_A"), "1");
    EXPECT_EQ(getenv_opt("BRKT_B"), "2");
    EXPECT_EQ(getenv_opt("BRKT_C"), "7");
}

TEST_F(EnvInjection, WrongKindsOfParametersFailBeforeAnythingIsSet) {
    write_env_json(R"({"BRKT_A": "x"})");
    try {
        // A string is fine as an element of the array, but not in place of the array.
        bf::inject_env_json(json("BRKT_B=1"), nullptr);
        // Reached only if nothing was thrown; FAIL also returns from the test.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("env_args"), std::string::npos);
    }
    try {
        // Null stands for an option not given and is accepted for the entries, so the exception
        // must come from the number passed as the file.
        bf::inject_env_json(nullptr, json(5));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("env_file"), std::string::npos);
    }
    // env.json names BRKT_A, so its absence shows that the kinds are checked before even that
    // first source is applied.
    EXPECT_EQ(getenv_opt("BRKT_A"), std::nullopt);
}

TEST_F(EnvInjection, DebugRecordsNameCountsPathsAndNamesNeverValues) {
    write_env_json(R"({"BRKT_A": "s3cr3t-json", "BRKT_B": "s3cr3t-json"})");
    std::string f = file("extra.json", R"({"BRKT_C": "s3cr3t-file"})");
    bf::inject_env(std::vector<EnvArg>{std::string("BRKT_SECRET=s3cr3t-arg")}, f);
    std::vector<std::string> msgs;
    for (auto& r : logs->snapshot()) {
        EXPECT_EQ(r.level, bf::LOG_DEBUG);
        EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos) << r.message;
        msgs.push_back(r.message);
    }
    // The order of the records is the order in which the sources are applied. The files give a
    // count and a path, an entry gives its name.
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        "Auto-loaded 2 env vars from " + (cfg.dir() / "env.json").string(),
                        "Loaded 1 env vars from --env-file " + f,
                        "Set env var from --env: BRKT_SECRET",
                    }));
}

TEST_F(EnvInjection, NamesTheSystemRefusesAreSkippedWithAWarning) {
    write_env_json(R"({"": "x", "BAD=NAME": "y", "BRKT_A": "nul\u0000inside", "BRKT_B": "fine"})");
    const std::string err = run([] { bf::inject_env(); });
    EXPECT_EQ(getenv_opt("BRKT_A"), std::nullopt);
    EXPECT_EQ(getenv_opt("BRKT_B"), "fine");
    // Standard-error warnings, like every other warning of the injection.
    EXPECT_EQ(err,
              "Warning: cannot set env var '': not a valid environment entry\n"
              "Warning: cannot set env var 'BAD=NAME': not a valid environment entry\n"
              "Warning: cannot set env var 'BRKT_A': not a valid environment entry\n");
}

TEST_F(EnvInjection, ProgramsStartedAfterwardsSeeTheInjectedVariables) {
    write_env_json(R"({"BRKT_A": "from-json", "BRKT_B": "from-json"})");
    bf::inject_env(std::vector<EnvArg>{std::string("BRKT_B=from-option")});
    EXPECT_EQ(child_output(R"(printf '%s|%s' "$BRKT_A" "$BRKT_B")"), "from-json|from-option");
    // A small environment fits whole, so nothing is left out.
    EXPECT_EQ(bf::ChildEnvironment({"/bin/sh"}).left_out(), 0u);
}

// An env.json of many names is applied in one step, later sources still
// winning; a program started afterwards gets what it must have (the
// variables the system reads, and everything it was started with) when all
// of them would be more than exec accepts. Run in a child process, whose
// environment can be left as large as the test makes it.
TEST_F(EnvInjection, AHugeEnvFileIsAppliedAndProgramsStillStart) {
    // BRKT_BIG_299999=v299999 takes 24 bytes with its final zero, and 300000 such strings come to
    // about 7.2 million bytes.
    const int n = 300000;  // about 7 MB of variables, beyond any exec limit
    // The folder /brkt-json marks this PATH as the injected one, so its arrival in the child can
    // be recognised.
    std::string text = "{\"PATH\": \"/usr/bin:/bin:/brkt-json\", \"BRKT_A\": \"from-json\"";
    for (int i = 0; i < n; ++i) text += ",\"BRKT_BIG_" + std::to_string(i) + "\": \"v" + std::to_string(i) + "\"";
    write_env_json(text + "}");
    // BRKT_A is in both files and BRKT_B is in this one and in the option, so each shows one step
    // of the order between sources.
    const std::string extra = file("extra.json", R"({"BRKT_A": "from-file", "BRKT_B": "from-file"})");
    env.set("BRKT_INHERITED", "inherited");  // a name no injection ever added
    // The block runs in a child process and must end it itself with status 0; returning would fail
    // the test. The shell gets the injected PATH and BRKT_INHERITED, while ${BRKT_BIG_7-unset}
    // prints "unset" because that variable was left out. The count is 300000 big names plus BRKT_A
    // and BRKT_B, 300002 in all: these two are small, but they were injected and are not among the
    // variables that must stay. The warning has to state the same number.
    EXPECT_EXIT(
        {
            bf::inject_env(std::vector<EnvArg>{std::string("BRKT_B=from-option")}, extra);
            auto check = [](bool ok, const char* what) {
                // A failed gtest assertion in this child would not reach the parent, so a failure
                // is passed on as exit status 1, with its reason on standard error.
                if (!ok) {
                    std::fprintf(stderr, "failed: %s\n", what);
                    // Ends at once, without running the exit handlers that the child has inherited
                    // from the test program.
                    std::_Exit(1);
                }
            };
            check(getenv_opt("BRKT_BIG_0") == "v0", "first name");
            check(getenv_opt(("BRKT_BIG_" + std::to_string(n - 1)).c_str()) == "v" + std::to_string(n - 1),
                  "last name");
            check(getenv_opt("BRKT_A") == "from-file" && getenv_opt("BRKT_B") == "from-option", "later wins");
            const std::string out = child_output(R"(printf '%s|%s|%s' "$PATH" "$BRKT_INHERITED" "${BRKT_BIG_7-unset}")");
            check(out == "/usr/bin:/bin:/brkt-json|inherited|unset", out.c_str());
            bf::ChildEnvironment cut({"/bin/sh"});
            check(cut.left_out() == static_cast<std::size_t>(n) + 2, "left out: the big names, BRKT_A and BRKT_B");
            check(cut.warning("sh").find(std::to_string(n + 2) + " injected environment variables") !=
                      std::string::npos,
                  "warning");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
