// The deploy manifest of shipcrate (read, checked entry by entry as verify
// does before it asks the daemon, recorded into) and the directory checksum
// manifest (read, verified against a small tree).
#include "fuzz_support.hpp"
#include "shipcrate/shipcrate.hpp"
#include "transfer/digestroll.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const bf::fuzz::fs::path& tree() {
    static const bf::fuzz::fs::path root = [] {
        auto dir = bf::fuzz::setup() / "tree";
        bf::fuzz::fs::create_directories(dir / "sub");
        bf::fuzz::write_file(dir / "a.txt", "alpha\n");
        bf::fuzz::write_file(dir / "sub" / "b.bin", std::string("\0\1\2", 3));
        return dir;
    }();
    return root;
}

void deploy_manifest(const std::string& text) {
    const auto path = (bf::fuzz::setup() / "deploy.json").string();
    bf::fuzz::write_file(path, text);
    const bf::json manifest = bf::shipcrate::_load_manifest(path);
    const bf::json files = manifest.contains("files") ? manifest["files"] : bf::json::object();
    if (files.is_object())
        for (const auto& item : files.items()) (void)bf::shipcrate::_checksum_request(item.key(), "agent", "web", "s");
    try {
        bf::shipcrate::_record_in_manifest(path, "/srv/app.conf", std::string(64, 'a'), "/tmp/app.conf", 6);
    } catch (const std::runtime_error&) {
        // "files" is not an object: refused, the file left as it was
    }
}

void checksum_manifest(const std::string& text, const std::vector<std::string>& excludes) {
    const auto path = (bf::fuzz::setup() / "checksums.json").string();
    bf::fuzz::write_file(path, text);
    bf::json manifest;
    try {
        manifest = bf::load_manifest(path);
    } catch (const bf::DigestValueError&) {
        return;
    }
    (void)bf::verify_manifest(tree().string(), manifest, excludes).to_dict();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::setup();
    bf::fuzz::Input in(data, size);
    if (in.byte() & 1) {
        const std::string text = in.text();
        checksum_manifest(text, in.texts());
    } else {
        deploy_manifest(std::string(in.rest()));
    }
    return 0;
}
