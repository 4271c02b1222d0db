#include "ipc/sync_request.hpp"

namespace bf {

json sync_request(const SyncOptions& o, const std::string& client_id, const std::string& server,
                  const std::string& auth) {
    json patterns = json::array();
    for (const auto& e : o.excludes) patterns.push_back(e);
    return json{{"type", "sync"},           {"auth", auth},
                {"local_dir", o.local_dir}, {"remote_dir", o.remote_dir},
                {"direction", o.direction}, {"delete", o.del},
                {"force", o.force},         {"dry_run", o.dry_run},
                {"checksum", o.checksum},   {"no_checksum", o.no_checksum},
                {"excludes", std::move(patterns)}, {"client_id", client_id},
                {"server", server}};
}

SyncOptions sync_options(const RequestRecord& request) {
    SyncOptions o;
    o.local_dir = request.text("local_dir");
    o.remote_dir = request.text("remote_dir");
    o.direction = request.text("direction");
    o.del = request.boolean("delete");
    o.force = request.boolean("force");
    o.dry_run = request.boolean("dry_run");
    o.checksum = request.boolean("checksum");
    o.no_checksum = request.boolean("no_checksum");
    o.excludes = request.text_list("excludes");
    return o;
}

}  // namespace bf
