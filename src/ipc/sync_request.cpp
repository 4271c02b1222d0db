/*
 * Converts SyncOptions to a sync request and back through one shared list of members, so both
 * directions use the same keys. each_option hands every key and its field to a visitor:
 * sync_request stores the field in the JSON, while sync_options fills it through read_member.
 */
#include "ipc/sync_request.hpp"

namespace bf {

namespace {

// The options' members of the request, each named once for the writing
// and the reading, in the order clients have always sent them.
template <typename Options, typename Visit>
void each_option(Options& o, Visit&& visit) {
    visit("local_dir", o.local_dir);
    visit("remote_dir", o.remote_dir);
    visit("direction", o.direction);
    visit("delete", o.del);
    visit("force", o.force);
    visit("dry_run", o.dry_run);
    visit("checksum", o.checksum);
    visit("no_checksum", o.no_checksum);
    visit("excludes", o.excludes);
}

// The overload is chosen by the field's type, so an option of a new type needs one here.
void read_member(const RequestRecord& r, const char* key, std::string& out) { out = r.text(key); }
void read_member(const RequestRecord& r, const char* key, bool& out) { out = r.boolean(key); }
void read_member(const RequestRecord& r, const char* key, std::vector<std::string>& out) { out = r.text_list(key); }

}  // namespace

json sync_request(const SyncOptions& o, const std::string& client_id, const std::string& server,
                  const std::string& auth) {
    json request{{"type", "sync"}, {"auth", auth}};
    each_option(o, [&request](const char* key, const auto& value) { request[key] = value; });
    request["client_id"] = client_id;
    request["server"] = server;
    return request;
}

SyncOptions sync_options(const RequestRecord& request) {
    SyncOptions o;
    // Every listed field is overwritten, so the defaults in SyncOptions do not decide what a
    // missing member becomes; RequestRecord does.
    each_option(o, [&request](const char* key, auto& value) { read_member(request, key, value); });
    return o;
}

}  // namespace bf
