// OpenSSH client configurations: the reader, then the import into profiles
// as a dry run (nothing is written).
#include "fuzz_support.hpp"
#include "servers/hostharvest.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = bf::fuzz::setup() / "ssh_config";
    bf::fuzz::Input in(data, size);
    const bool overwrite = in.byte() & 1;
    bf::fuzz::write_file(path, in.rest());
    const auto entries = bf::parse_ssh_config(path);
    for (const auto& r : bf::import_to_profiles(entries, /*dry_run=*/true, overwrite)) (void)r;
    return 0;
}
