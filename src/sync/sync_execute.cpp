// Carrying out a plan through the callbacks of either direction.
#include "sync/sync_manager.hpp"

#include "core/pyform.hpp"

#include <map>

namespace bf {

const char* action_word(ActionType t) {
    switch (t) {
        case ActionType::Mkdir: return "mkdir";
        case ActionType::Add: return "add";
        case ActionType::Update: return "update";
        case ActionType::Delete: return "delete";
        case ActionType::Rmdir: return "rmdir";
    }
    return "?";
}

ExecResult execute_sync(SyncPlan& plan, const SyncCallbacks& cb, const std::string& source_root,
                        const std::string& dest_root, bool dry_run, const ProgressFn& progress_fn) {
    ExecResult res;
    // Only the errors the report can list are kept, after the plan's: a run
    // where every file fails holds no more than that.
    ErrorsThatFit fit(MAX_REPORT_ERROR_BYTES);
    for (const auto& e : plan.errors) fit.take(e);
    auto add_error = [&](std::string text) {
        if (fit.take(text))
            res.errors.push_back(std::move(text));
        else
            ++res.errors_not_kept;
    };
    std::uint64_t total = 0;
    for (const auto& a : plan.actions)
        if (a.type == ActionType::Add || a.type == ActionType::Update) total += a.size;

    // The destination root is made even for an empty source: the run's
    // result is a destination that matches it.
    if (!dry_run && plan.create_dest_root) {
        try {
            cb.mkdir_fn(dest_root);
        } catch (const SyncStopped&) {
            throw;
        } catch (const std::exception& e) {
            // Nothing can go under a root that is not there: said once, for
            // the root, instead of once more for every file.
            const std::string why = e.what();
            const auto slash = dest_root.find_last_of('/');
            const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dest_root.substr(0, slash);
            add_error("Cannot make the destination directory " + quote_text(dest_root) + ": " + why +
                      (why.find("No such file") != std::string::npos
                           ? " (its parent " + quote_text(parent) + " does not exist)"
                           : std::string()) +
                      "; nothing was copied.");
            return res;
        }
    }
    // The actions' paths as texts, each made from the one before (they
    // come in order).
    PathText text;
    auto rel = [&text](const SyncAction& a) -> const std::string& { return text.of(a.path); };
    std::uint64_t done_bytes = 0;
    auto finish = [&](SyncAction& a) {
        a.done = true;
        if (a.type == ActionType::Add || a.type == ActionType::Update) done_bytes += a.size;
        if (progress_fn) progress_fn(action_word(a.type), rel(a), done_bytes, total);
    };
    // Directories first, shallowest first, each level in one call: a
    // directory made between two runs of files would stall the batches.
    // What a failed call leaves unmade is made by its own action below.
    std::vector<std::optional<std::string>> made(plan.actions.size());  // done early: its error, or none
    std::vector<bool> early(plan.actions.size(), false);
    if (!dry_run && cb.mkdir_many_fn) {
        std::map<std::size_t, std::vector<std::size_t>> levels;  // depth -> action indices
        for (std::size_t i = 0; i < plan.actions.size(); ++i)
            if (plan.actions[i].type == ActionType::Mkdir)
                levels[plan.actions[i].path.depth()].push_back(i);
        for (const auto& [depth, idx] : levels) {
            std::vector<std::string> paths;
            for (std::size_t i : idx) paths.push_back(join_path(dest_root, rel(plan.actions[i])));
            std::vector<std::optional<std::string>> results;
            try {
                results = cb.mkdir_many_fn(paths);
            } catch (const SyncStopped&) {
                throw;
            } catch (const std::exception&) {
                break;
            }
            results.resize(paths.size(), std::string("no result"));
            for (std::size_t k = 0; k < idx.size(); ++k) {
                early[idx[k]] = true;
                made[idx[k]] = results[k];
            }
        }
    }
    auto copy_of = [&](const SyncAction& a) {
        return FileCopy{a.path, source_root, dest_root, a.size, a.mtime, a.mode, a.type == ActionType::Add,
                        plan.source_dir, a.local};
    };
    auto batchable = [&](const SyncAction& a) {
        return (a.type == ActionType::Add || a.type == ActionType::Update) && !a.replace_link &&
               a.size <= BATCH_FILE_BYTES;
    };
    // Settles an action done early: progress, or its error.
    auto settle_early = [&](std::size_t i) {
        SyncAction& a = plan.actions[i];
        if (made[i])
            add_error(std::string(action_word(a.type)) + " " + rel(a) + ": " + *made[i]);
        else
            finish(a);
    };
    for (std::size_t i = 0; i < plan.actions.size(); ++i) {
        if (early[i]) {
            settle_early(i);
            continue;
        }
        if (!dry_run && cb.transfer_many_fn && batchable(plan.actions[i])) {
            // A run of small transfers, with the directories made early
            // among them.
            std::size_t end = i;
            FileCopies files;
            std::uint64_t bytes = 0;
            while (end < plan.actions.size() && files.size() < BATCH_FILES && bytes < BATCH_BYTES &&
                   (early[end] || batchable(plan.actions[end]))) {
                if (!early[end]) {
                    files.push_back(copy_of(plan.actions[end]));
                    bytes += plan.actions[end].size;
                }
                ++end;
            }
            std::vector<std::optional<std::string>> results;
            try {
                results = cb.transfer_many_fn(files);
            } catch (const SyncStopped&) {
                throw;
            } catch (const std::exception& e) {
                results.assign(files.size(), std::string(e.what()));
            }
            results.resize(files.size(), std::string("no result"));
            for (std::size_t j = i, k = 0; j < end; ++j) {
                if (early[j]) {
                    settle_early(j);
                    continue;
                }
                SyncAction& a = plan.actions[j];
                if (results[k])
                    add_error(std::string(action_word(a.type)) + " " + rel(a) + ": " + *results[k]);
                else
                    finish(a);
                ++k;
            }
            i = end - 1;
            continue;
        }
        auto& a = plan.actions[i];
        const std::string dst = join_path(dest_root, rel(a));
        if (!dry_run) {
            try {
                switch (a.type) {
                    case ActionType::Mkdir: cb.mkdir_fn(dst); break;
                    case ActionType::Add:
                    case ActionType::Update:
                        if (a.replace_link) cb.delete_fn(dst);
                        cb.transfer_fn(copy_of(a));
                        break;
                    case ActionType::Delete: cb.delete_fn(dst); break;
                    case ActionType::Rmdir: cb.rmdir_fn(dst); break;
                }
            } catch (const SyncStopped&) {
                throw;
            } catch (const std::exception& e) {
                add_error(std::string(action_word(a.type)) + " " + rel(a) + ": " + e.what());
                continue;
            }
        }
        finish(a);
    }
    res.total_bytes = done_bytes;
    return res;
}

}  // namespace bf
