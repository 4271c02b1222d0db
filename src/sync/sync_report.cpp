// The report of a run: what was done, and the errors that fit one reply.
#include "sync/sync_manager.hpp"

namespace bf {

// Turns a finished plan into a report: only actions marked done are counted, and error texts are
// admitted one by one while a byte budget lasts. build_sync_result applies the fixed budget, and
// cap_report_errors can cut the same list to another one. Both add what they leave out to
// errors_not_listed, so the total survives the cut. to_dict lays the result out as JSON.
SyncReport build_sync_result(const SyncPlan& plan, const std::string& source, const std::string& destination,
                             const std::string& server, const std::string& direction, std::uint64_t total_bytes,
                             double duration, const std::vector<std::string>& errors, bool dry_run,
                             std::size_t errors_not_kept) {
    SyncReport r;
    r.source = source;
    r.destination = destination;
    r.server = server;
    r.direction = direction;
    r.dry_run = dry_run;
    r.total_bytes = total_bytes;
    r.duration = duration;
    r.unchanged = plan.unchanged;
    r.skipped = plan.skipped;
    for (const auto& a : plan.actions) {
        if (!a.done) continue;
        switch (a.type) {
            case ActionType::Mkdir: ++r.dirs_created; break;
            case ActionType::Add: ++r.added; break;
            case ActionType::Update: ++r.updated; break;
            case ActionType::Delete: ++r.deleted; break;
            case ActionType::Rmdir: ++r.dirs_removed; break;
        }
    }
    // Only what the report lists is copied.
    ErrorsThatFit fit(MAX_REPORT_ERROR_BYTES);
    // The plan's errors come first and use up the budget first, so when room runs short it is the
    // later ones that are only counted.
    for (const auto* list : {&plan.errors, &errors})
        for (const auto& e : *list)
            if (fit.take(e))
                r.errors.push_back(e);
            else
                ++r.errors_not_listed;
    // These arrive as a bare number without texts, so they can only be added to the unlisted
    // count.
    r.errors_not_listed += errors_not_kept;
    if (plan.deletions_skipped > 0)
        r.warnings.push_back(std::to_string(plan.deletions_skipped) +
                             (plan.deletions_skipped == 1 ? " entry" : " entries") +
                             " absent from the source not deleted: deleting needs --force");
    return r;
}

// full_ stays set after the first refusal, so a shorter text later on is refused too and the
// accepted ones form an unbroken run from the start. With a budget of 100, a text bounded at 60
// uses 63; one bounded at 40 would reach 106 and closes the list.
bool ErrorsThatFit::take(std::string_view text) {
    if (full_) return false;
    const std::size_t more = json_wire_text_size_bound(text) + 3;  // quotes, comma
    if (used_ + more > budget_) {
        full_ = true;
        return false;
    }
    used_ += more;
    return true;
}

void cap_report_errors(SyncReport& report, std::size_t budget) {
    ErrorsThatFit fit(budget);
    std::size_t keep = 0;
    while (keep < report.errors.size() && fit.take(report.errors[keep])) ++keep;
    // Must come before the resize, which loses the old size: 10 errors with 7 kept add 3.
    report.errors_not_listed += report.errors.size() - keep;
    report.errors.resize(keep);
}

json SyncReport::to_dict() const {
    json j;
    j["source"] = source;
    j["destination"] = destination;
    j["server"] = server;
    j["direction"] = direction;
    j["dry_run"] = dry_run;
    j["summary"] = json{{"added", added},
                        {"updated", updated},
                        {"deleted", deleted},
                        {"unchanged", unchanged},
                        {"dirs_created", dirs_created},
                        {"dirs_removed", dirs_removed},
                        {"skipped", skipped}};
    j["total_bytes"] = total_bytes;
    j["duration_seconds"] = duration;
    j["errors"] = errors;
    // The key is left out when nothing was dropped, so a reader has to take its absence as zero.
    if (errors_not_listed > 0) j["errors_not_listed"] = errors_not_listed;
    j["warnings"] = warnings;
    return j;
}

}  // namespace bf
