// Carrying out a plan: batches, order of progress and errors, the destination root.
#include "sync/sync_manager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf {
namespace {

// Runs of small transfers go out as one call each; everything else, and the
// order of progress and errors, stays as it is one action at a time.
TEST(ExecuteSync, SmallTransfersInBatchesWithProgressInActionOrder) {
    SyncPlan plan;
    auto add = [&](ActionType t, const std::string& path, std::uint64_t size = 0, bool replace_link = false) {
        plan.actions.push_back({t, path, size, replace_link});
    };
    add(ActionType::Mkdir, "d");
    add(ActionType::Add, "d/1", 10);
    add(ActionType::Update, "d/2", 20);  // fails
    add(ActionType::Add, "d/big", BATCH_FILE_BYTES + 1);
    add(ActionType::Add, "d/3", 30);
    add(ActionType::Update, "d/link", 5, true);
    // One batch full, and the rest in another.
    const int run = static_cast<int>(BATCH_FILES) + 44;
    for (int i = 0; i < run; ++i) add(ActionType::Add, "e/" + std::to_string(10000 + i), 1);
    add(ActionType::Delete, "old");

    std::vector<std::string> calls, progress;
    SyncCallbacks cb;
    cb.transfer_fn = [&](const FileCopy& f) { calls.push_back("put " + f.src() + " " + f.dst()); };
    cb.delete_fn = [&](const std::string& p) { calls.push_back("delete " + p); };
    cb.mkdir_fn = [&](const std::string& p) { calls.push_back("mkdir " + p); };
    cb.rmdir_fn = [&](const std::string& p) { calls.push_back("rmdir " + p); };
    cb.transfer_many_fn = [&](const FileCopies& files) {
        calls.push_back("batch of " + std::to_string(files.size()) + " from " + files.front().src());
        std::vector<std::optional<std::string>> out(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i].dst() == "/dst/d/2") out[i] = "Permission denied";
        return out;
    };
    ExecResult r = execute_sync(plan, cb, "/src", "/dst", false,
                                [&](const std::string& a, const std::string& p, std::uint64_t done, std::uint64_t) {
                                    progress.push_back(a + " " + p + " " + std::to_string(done));
                                });
    EXPECT_EQ(calls, (std::vector<std::string>{"mkdir /dst/d", "batch of 2 from /src/d/1", "put /src/d/big /dst/d/big",
                                               "batch of 1 from /src/d/3", "delete /dst/d/link",
                                               "put /src/d/link /dst/d/link", "batch of " + std::to_string(BATCH_FILES) + " from /src/e/10000",
                                               "batch of 44 from /src/e/" + std::to_string(10000 + BATCH_FILES),
                                               "delete /dst/old"}));
    EXPECT_EQ(r.errors, (std::vector<std::string>{"update d/2: Permission denied"}));
    const std::uint64_t big = BATCH_FILE_BYTES + 1;
    ASSERT_EQ(progress.size(), plan.actions.size() - 1);
    EXPECT_EQ(progress[0], "mkdir d 0");
    EXPECT_EQ(progress[1], "add d/1 10");
    EXPECT_EQ(progress[2], "add d/big " + std::to_string(10 + big));
    EXPECT_EQ(progress[3], "add d/3 " + std::to_string(40 + big));
    EXPECT_EQ(progress[4], "update d/link " + std::to_string(45 + big));
    EXPECT_EQ(progress.back(), "delete old " + std::to_string(45 + run + big));
    EXPECT_EQ(r.total_bytes, 45 + run + big);
    EXPECT_FALSE(plan.actions[2].done);
    EXPECT_TRUE(plan.actions[1].done);

    // A batch whose call fails as a whole: every file of it is an error.
    SyncPlan two;
    two.actions = {{ActionType::Add, "x", 1}, {ActionType::Add, "y", 1}};
    cb.transfer_many_fn = [](const FileCopies&) -> std::vector<std::optional<std::string>> {
        throw std::runtime_error("channel lost");
    };
    ExecResult failed = execute_sync(two, cb, "/src", "/dst", false);
    EXPECT_EQ(failed.errors, (std::vector<std::string>{"add x: channel lost", "add y: channel lost"}));
    EXPECT_EQ(failed.total_bytes, 0u);
}

// A destination root that cannot be made is the run's one error: nothing
// else is tried under it; a missing parent is named.
TEST(ExecuteSync, ARootThatCannotBeMadeIsTheOneError) {
    const struct {
        std::string why, error;
    } rows[] = {
        {"No such file", "Cannot make the destination directory '/missing/dst': No such file (its parent '/missing' "
                         "does not exist); nothing was copied."},
        {"Permission denied", "Cannot make the destination directory '/missing/dst': Permission denied; nothing was "
                              "copied."},
    };
    for (const auto& row : rows) {
        SyncPlan plan;
        plan.create_dest_root = true;
        plan.actions = {{ActionType::Mkdir, "d", 0}, {ActionType::Add, "d/1", 1}, {ActionType::Add, "2", 1}};
        int tried = 0;
        SyncCallbacks cb;
        cb.mkdir_fn = [&](const std::string& p) {
            if (p == "/missing/dst") throw std::runtime_error(row.why);
            ++tried;
        };
        cb.transfer_fn = [&](const FileCopy&) { ++tried; };
        cb.transfer_many_fn = [&](const FileCopies& files) {
            tried += static_cast<int>(files.size());
            return std::vector<std::optional<std::string>>(files.size());
        };
        ExecResult r = execute_sync(plan, cb, "/src", "/missing/dst", false);
        EXPECT_EQ(r.errors, (std::vector<std::string>{row.error}));
        EXPECT_EQ(tried, 0);
        for (const auto& a : plan.actions) EXPECT_FALSE(a.done) << a.path;
    }
}

// A run of small transfers of more bytes than a batch holds goes in batches
// of at most that many bytes (the file that crosses the bound the last of
// its batch), in order.
TEST(ExecuteSync, BatchesEndAtTheirByteBound) {
    SyncPlan plan;
    const std::uint64_t per_batch = (BATCH_BYTES + BATCH_FILE_BYTES - 1) / BATCH_FILE_BYTES;
    for (std::uint64_t i = 0; i < per_batch + 2; ++i)
        plan.actions.push_back({ActionType::Add, "f" + std::to_string(i), BATCH_FILE_BYTES, false});
    std::vector<std::size_t> batches;
    std::vector<std::string> sent;
    SyncCallbacks cb;
    cb.transfer_fn = [](const FileCopy&) { FAIL() << "every file fits a batch"; };
    cb.transfer_many_fn = [&](const FileCopies& files) {
        batches.push_back(files.size());
        for (const auto& f : files) sent.push_back(f.src());
        return std::vector<std::optional<std::string>>(files.size());
    };
    ExecResult r = execute_sync(plan, cb, "/src", "/dst", false);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(batches, (std::vector<std::size_t>{per_batch, 2}));
    ASSERT_EQ(sent.size(), plan.actions.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], "/src/f" + std::to_string(i));
}

// With mkdir_many_fn, the directories are made first, a level per call, and
// the runs of small transfers go on across them; progress and errors keep
// the order of the actions.
TEST(ExecuteSync, DirectoriesFirstLevelByLevelThenBatchesAcrossThem) {
    SyncPlan plan;
    auto add = [&](ActionType t, const std::string& path, std::uint64_t size = 0) {
        plan.actions.push_back({t, path, size, false});
    };
    add(ActionType::Mkdir, "a");
    add(ActionType::Add, "a/1", 1);
    add(ActionType::Mkdir, "a/deep");
    add(ActionType::Add, "a/deep/2", 2);
    add(ActionType::Mkdir, "b");  // cannot be made
    add(ActionType::Add, "b/3", 3);
    add(ActionType::Add, "big", BATCH_FILE_BYTES + 1);
    add(ActionType::Mkdir, "c");
    add(ActionType::Add, "c/4", 4);

    std::vector<std::string> calls, progress;
    SyncCallbacks cb;
    cb.transfer_fn = [&](const FileCopy& f) { calls.push_back("put " + f.src()); };
    cb.delete_fn = [&](const std::string& p) { calls.push_back("delete " + p); };
    cb.mkdir_fn = [&](const std::string& p) { calls.push_back("mkdir " + p); };
    cb.rmdir_fn = [&](const std::string& p) { calls.push_back("rmdir " + p); };
    cb.transfer_many_fn = [&](const FileCopies& files) {
        std::string call = "batch";
        for (const auto& f : files) call += " " + f.src();
        calls.push_back(call);
        return std::vector<std::optional<std::string>>(files.size());
    };
    cb.mkdir_many_fn = [&](const std::vector<std::string>& paths) {
        std::string call = "mkdirs";
        std::vector<std::optional<std::string>> out(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            call += " " + paths[i];
            if (paths[i] == "/dst/b") out[i] = "Permission denied";
        }
        calls.push_back(call);
        return out;
    };
    auto record = [&](const std::string& a, const std::string& p, std::uint64_t done, std::uint64_t) {
        progress.push_back(a + " " + p + " " + std::to_string(done));
    };
    ExecResult r = execute_sync(plan, cb, "/src", "/dst", false, record);
    EXPECT_EQ(calls, (std::vector<std::string>{"mkdirs /dst/a /dst/b /dst/c", "mkdirs /dst/a/deep",
                                               "batch /src/a/1 /src/a/deep/2 /src/b/3", "put /src/big",
                                               "batch /src/c/4"}));
    EXPECT_EQ(r.errors, (std::vector<std::string>{"mkdir b: Permission denied"}));
    const std::string big = std::to_string(BATCH_FILE_BYTES + 1 + 6);
    EXPECT_EQ(progress, (std::vector<std::string>{"mkdir a 0", "add a/1 1", "mkdir a/deep 1", "add a/deep/2 3",
                                                  "add b/3 6", "add big " + big, "mkdir c " + big,
                                                  "add c/4 " + std::to_string(BATCH_FILE_BYTES + 1 + 10)}));

    // A level whose call fails as a whole: it and the deeper ones are made
    // one by one, in their places among the actions.
    for (auto& a : plan.actions) a.done = false;
    calls.clear();
    cb.mkdir_many_fn = [&](const std::vector<std::string>& paths) -> std::vector<std::optional<std::string>> {
        if (paths.size() == 1) throw std::runtime_error("channel lost");
        calls.push_back("mkdirs " + std::to_string(paths.size()));
        return std::vector<std::optional<std::string>>(paths.size());
    };
    r = execute_sync(plan, cb, "/src", "/dst", false);
    EXPECT_EQ(calls, (std::vector<std::string>{"mkdirs 3", "batch /src/a/1", "mkdir /dst/a/deep",
                                               "batch /src/a/deep/2 /src/b/3", "put /src/big", "batch /src/c/4"}));
    EXPECT_TRUE(r.errors.empty());
}

// Errors past what the report lists are counted, not kept: a run where
// every file fails holds no more than the report.
TEST(ExecuteSync, ErrorsPastWhatTheReportListsAreCountedNotKept) {
    // Each failure's text takes 100 kB: 83 fit the report's 8 MiB.
    const std::string why(100'000, 'w');
    const struct {
        const char* name;
        int plan_errors, failures;
        std::size_t kept;
    } rows[] = {
        {"a few", 0, 10, 10},
        {"more than fit", 0, 200, 83},
        {"the plan's come first", 40, 200, 43},
        {"the plan's fill the report", 90, 200, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SyncPlan plan;
        for (int i = 0; i < row.plan_errors; ++i) plan.errors.push_back("plan " + why);
        for (int i = 0; i < row.failures; ++i) plan.actions.push_back({ActionType::Add, "f" + std::to_string(i), 1});
        SyncCallbacks cb;
        cb.transfer_fn = [&](const FileCopy&) { throw std::runtime_error(why); };
        const ExecResult r = execute_sync(plan, cb, "/src", "/dst", false);
        EXPECT_EQ(r.errors.size(), row.kept);
        EXPECT_EQ(r.errors.size() + r.errors_not_kept, static_cast<std::size_t>(row.failures));
        // The report is the one a list of every error, capped, would give.
        const SyncReport got =
            build_sync_result(plan, "/src", "/dst", "web", "upload", 0, 0, r.errors, false, r.errors_not_kept);
        SyncReport all;
        all.errors = plan.errors;
        for (int i = 0; i < row.failures; ++i) all.errors.push_back("add f" + std::to_string(i) + ": " + why);
        cap_report_errors(all);
        EXPECT_EQ(got.errors, all.errors);
        EXPECT_EQ(got.errors_not_listed, all.errors_not_listed);
        EXPECT_EQ(got.error_count(), static_cast<std::size_t>(row.plan_errors + row.failures));
    }
}

}  // namespace
}  // namespace bf
