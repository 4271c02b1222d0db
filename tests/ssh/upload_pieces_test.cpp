// How uploads are split for the server's check: the plan of pieces and the
// script that hashes them, run here by the shells a server may have.
#include "ssh/sftp_transfer.hpp"
#include "ssh_test_util.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

namespace bf::testing {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

TEST(UploadPieces, PlanCoversTheFileInWholeMiBAndEndsShort) {
    for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, 32 * MiB, 32 * MiB + 1, 48 * MiB, 200 * MiB,
                                200 * MiB + 12345, 10240 * MiB}) {
        SCOPED_TRACE(total);
        const auto starts = upload_piece_starts(total);
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(starts[0], 0u);
        for (size_t i = 0; i < starts.size(); ++i) {
            EXPECT_EQ(starts[i] % MiB, 0u);
            if (i > 0) {
                EXPECT_GT(starts[i], starts[i - 1]);
            }
        }
        EXPECT_LT(starts.back(), std::max<std::uint64_t>(total, 1));
        if (starts.size() > 1) {
            // The piece left to hash after the last byte is short, and each
            // piece before it at most twice the one after.
            EXPECT_LE(total - starts.back(), 8 * MiB);
            for (size_t i = 1; i + 1 < starts.size(); ++i)
                EXPECT_LE(starts[i] - starts[i - 1], 2 * (starts[i + 1] - starts[i]) + MiB);
        }
        EXPECT_LE(starts.size(), 16u);  // each piece costs the server processes
    }
    // Files up to the main piece size are one piece.
    EXPECT_EQ(upload_piece_starts(32 * MiB).size(), 1u);
    EXPECT_EQ(upload_piece_starts(200 * MiB), (std::vector<std::uint64_t>{0, 16 * MiB, 48 * MiB, 80 * MiB, 112 * MiB,
                                                                          144 * MiB, 176 * MiB, 192 * MiB}));
}

TEST(UploadPieces, ScriptAnswersEveryPieceWithItsDigest) {
    TempDir dir;
    std::string data(20 * MiB + 5, '\0');
    std::mt19937 rng(3);
    for (auto& c : data) c = static_cast<char>(rng() & 0xff);
    const std::string path = (dir.path() / "it's a \"file\" $x").string();
    write_all(path, data);
    // Named out of order and with pieces past the end, as a shrunken file has.
    const std::string input = "1 8 8\n0 0 8\n2 16 4\n3 20 end\n";
    const std::map<int, std::string> want = {{0, sha256_hex(data.substr(0, 8 * MiB))},
                                             {1, sha256_hex(data.substr(8 * MiB, 8 * MiB))},
                                             {2, sha256_hex(data.substr(16 * MiB, 4 * MiB))},
                                             {3, sha256_hex(data.substr(20 * MiB))}};
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        SCOPED_TRACE(shell);
        RunResult r = run_process({shell, "-c", remote_piece_sha256_cmd(path)}, {}, std::chrono::seconds(60), input);
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<int, std::string> got;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            int i = -1;
            std::string digest;
            words >> i >> digest;
            EXPECT_FALSE(got.count(i)) << line;
            got[i] = digest;
        }
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace bf::testing
