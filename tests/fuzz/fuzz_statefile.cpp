// State files as the import reads them: the whole-file checks and every
// item's checks, as a dry run (nothing is written).
#include "fuzz_support.hpp"
#include "snapkeeper/snapkeeper.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = bf::fuzz::setup() / "state.json";
    bf::fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    bf::fuzz::write_file(path, in.rest());
    bf::snapkeeper::ImportOptions opts;
    opts.dry_run = true;
    opts.force_while_daemon_running = true;
    opts.overwrite = choice & 1;
    opts.import_ca = choice & 2;
    try {
        (void)bf::snapkeeper::import_state(path, opts);
    } catch (const bf::snapkeeper::StateValueError&) {
        // the whole file refused, with a message for the user
    }
    return 0;
}
