/*
 * Tests line-ending conversion: the decision whether to convert, the choice of the target ending
 * and the streaming converter itself. The converter's output is compared with reference(), which
 * does the same job by replacing over the whole text at once. expect_all_readers_agree drains the
 * same input in several ways for each chunk size, so a result that depends on where the input was
 * cut shows up. Small in-memory streams count reads, writes and closes, or fail, to show how the
 * converter treats its source and sink.
 */
#include "transfer/eol.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace bf {
namespace {

// Size 1 splits every CR/LF pair across two pieces; the large sizes matter for the 200000-byte
// input.
const std::int64_t kChunkSizes[] = {1, 2, 3, 7, 8191, 8192, 65536};

// The conversion as defined: whole-text replace passes.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    // Each search resumes after the last match in the input, so inserted text is never searched
    // again and LF to CRLF terminates. from must not be empty, or pos would stop advancing.
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out += to;
    }
    out.append(s, pos);
    return out;
}

std::string reference(const std::string& in, std::string_view eol) {
    // CRLF has to go first, or each pair would become two line ends. For "x\r\r\ny" the first pass
    // gives "x\r\ny" and the second "x\n\ny"; a CRLF target then gives "x\r\n\r\ny".
    std::string s = replace_all(replace_all(in, CRLF, LF), CR, LF);
    return eol == CRLF ? replace_all(s, LF, CRLF) : s;
}

// Counts reads so tests can tell whether the source was consulted.
class CountingStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    std::string read(std::size_t n) override {
        ++reads;
        return MemoryStream::read(n);
    }
    // Only counts and does not call the base close, so the close test can still read the data
    // after closing.
    void close() override { ++closes; }
    int reads = 0;
    int closes = 0;
};

class CountingSink : public MemoryStream {
public:
    void write(std::string_view d) override {
        ++writes;
        MemoryStream::write(d);
    }
    int writes = 0;
};

// Equal endings never convert, whatever the verdict. Otherwise "enabled" or "disabled" overrides
// the parameter, and any other verdict, like none, leaves it to decide. Of the parameter values
// here only "off" then prevents conversion; even "bogus" converts.
TEST(ShouldConvert, Table) {
    struct Case {
        std::string_view local, remote, param;
        std::optional<std::string> verdict;
        bool expected;
    } cases[] = {
        {LF, LF, "on", "enabled", false},
        {CRLF, CRLF, "on", std::nullopt, false},
        {CRLF, LF, "off", "enabled", true},
        {CRLF, LF, "on", "disabled", false},
        {CRLF, LF, "auto", std::nullopt, true},
        {CRLF, LF, "on", std::nullopt, true},
        {CRLF, LF, "off", std::nullopt, false},
        {CRLF, LF, "auto", "maybe", true},
        {CRLF, LF, "off", "maybe", false},
        {LF, CRLF, "bogus", std::nullopt, true},
    };
    for (auto& c : cases)
        EXPECT_EQ(should_convert(c.local, c.remote, c.param, c.verdict), c.expected)
            << c.param << " " << c.verdict.value_or("<none>");
    EXPECT_TRUE(should_convert(CRLF, LF));
}

TEST(TargetEol, Table) {
    EXPECT_EQ(get_eol_for_os("windows"), CRLF);
    // Names are compared case-sensitively, and one that is not recognised falls back to LF.
    EXPECT_EQ(get_eol_for_os("Windows"), LF);
    EXPECT_EQ(get_eol_for_os("linux"), LF);
    EXPECT_EQ(get_eol_for_os("unknown"), LF);
    EXPECT_EQ(detect_target_eol("windows", "upload"), CRLF);
    EXPECT_EQ(detect_target_eol("linux", "upload"), LF);
    EXPECT_EQ(detect_target_eol("unknown", "upload"), LF);
    // Only the exact word "download" selects the local ending; "Download" is handled like an
    // upload and follows the remote system.
    EXPECT_EQ(detect_target_eol("windows", "Download"), CRLF);
    for (auto os : {"windows", "linux", "unknown"}) EXPECT_EQ(detect_target_eol(os, "download"), detect_local_eol());
#ifndef _WIN32
    EXPECT_EQ(detect_local_eol(), LF);
#endif
}

struct ConvCase {
    // A C string ends at the first NUL, so NUL bytes are left to the large random input below.
    const char* in;
    std::string_view eol;
    const char* out;
};
const ConvCase kConvCases[] = {
    {"a\r\nb\rc\n", LF, "a\nb\nc\n"},
    {"a\r\nb\rc\n", CRLF, "a\r\nb\r\nc\r\n"},
    {"x\r\r\ny", LF, "x\n\ny"},
    {"x\r\r\ny", CRLF, "x\r\n\r\ny"},
    {"a\r\nb", LF, "a\nb"},
    {"a\r", CRLF, "a\r\n"},
    {"a\r", LF, "a\n"},
    {"\r", CRLF, "\r\n"},
    {"\r\r\r", LF, "\n\n\n"},
    {"\n\r", CRLF, "\r\n\r\n"},
    {"\r\n\r\n", LF, "\n\n"},
    {"no endings", CRLF, "no endings"},
    {"", CRLF, ""},
};

// Large outputs: report where they part instead of a full diff.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // Stops at the first difference, or at the end of the shorter string when one is a prefix of
    // the other.
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // Shows up to 8 bytes before the difference, 24 in all: for i = 20 that is bytes 12 to 35. i
    // never exceeds either size, so substr stays in range.
    auto around = [i](const std::string& s) { return ::testing::PrintToString(s.substr(i > 8 ? i - 8 : 0, 24)); };
    return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size() << ", first difference at "
                                         << i << ": got " << around(got) << ", want " << around(want);
}

// Every way of draining the stream, for every chunk size, gives the
// one-piece conversion.
void expect_all_readers_agree(const std::string& in, std::string_view eol, const std::string& expected) {
    for (auto chunk : kChunkSizes) {
        {
            MemoryStream src(in);
            EOLConvertingStream s(src, eol, chunk);
            EXPECT_TRUE(same_bytes(s.read(), expected)) << "read all, chunk " << chunk;
            EXPECT_EQ(s.read(), "");
        }
        // Requests smaller than, equal to and larger than the chunk all occur, for example 5 bytes
        // with chunks of 1 and 7.
        for (std::int64_t want : {std::int64_t{1}, std::int64_t{5}, chunk}) {
            MemoryStream src(in);
            EOLConvertingStream s(src, eol, chunk);
            std::string got;
            for (std::string piece; !(piece = s.read(want)).empty();) {
                got += piece;
                // An empty piece means the end, and only the last piece may be short. While output
                // is still missing, each read has to return exactly what was asked for.
                if (got.size() < expected.size()) {
                    ASSERT_EQ(piece.size(), static_cast<std::size_t>(want));
                }
            }
            EXPECT_TRUE(same_bytes(got, expected)) << "read " << want << ", chunk " << chunk;
        }
        {
            MemoryStream src(in);
            MemoryStream dst;
            // The returned count is of bytes written after conversion: "a\r" to CRLF gives 3.
            EXPECT_EQ(convert_stream(src, dst, eol, chunk), static_cast<std::int64_t>(expected.size()));
            EXPECT_TRUE(same_bytes(dst.data(), expected)) << "convert_stream, chunk " << chunk;
        }
    }
}

TEST(ConvertingStream, CasesForEveryChunkSize) {
    for (auto& c : kConvCases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        // Checks the reference against the hand-written result first, since the large test has
        // nothing else to compare with.
        ASSERT_EQ(reference(c.in, c.eol), c.out);
        expect_all_readers_agree(c.in, c.eol, c.out);
    }
}

// Line endings scattered densely, including CR/LF pairs straddling the
// 8191/8192/65536 piece boundaries.
TEST(ConvertingStream, LargeMixedInputIsChunkSizeInvariant) {
    // A fixed seed and a plain modulo give the same input on every platform; the standard
    // distributions may differ between libraries.
    std::mt19937 rng(12345);
    const char alphabet[] = {'\r', '\n', 'x', 'y', '\r', '\0', '\xe2'};
    std::string in(200000, ' ');
    for (auto& c : in) c = alphabet[rng() % sizeof alphabet];
    // Edge 8191 puts CR at index 8191 and LF at 8192, so a first piece of 8192 bytes ends between
    // the two.
    for (std::size_t edge : {8190u, 8191u, 16383u, 65535u, 131071u}) {
        in[edge] = '\r';
        in[edge + 1] = '\n';
    }
    // A CR as the very last byte has no successor to wait for and must still come out as a line
    // end.
    in.back() = '\r';
    for (auto eol : {LF, CRLF}) expect_all_readers_agree(in, eol, reference(in, eol));
}

TEST(ConvertingStream, ReadZeroTouchesNothing) {
    CountingStream src("a\nb\n");
    EOLConvertingStream s(src, CRLF);
    EXPECT_EQ(s.read(0), "");
    EXPECT_EQ(src.reads, 0);
}

TEST(ConvertingStream, FixedSizeReadsKeepSurplusBuffered) {
    std::string in;
    // 200 bytes become 300 with CRLF, exactly what the 30 reads of 10 bytes below use up.
    for (int i = 0; i < 100; ++i) in += "x\n";
    CountingStream src(in);
    EOLConvertingStream s(src, CRLF);
    for (int i = 0; i < 30; ++i) {
        std::string piece = s.read(10);
        ASSERT_EQ(piece.size(), 10u) << i;
    }
    EXPECT_EQ(src.reads, 1);  // one 64 KiB piece covered everything
    EXPECT_EQ(s.read(10), "");
}

TEST(ConvertingStream, SourceNotReadAfterEnd) {
    CountingStream src("ab\r");
    EOLConvertingStream s(src, LF, 1);
    EXPECT_EQ(s.read(), "ab\n");
    // Reaching the end is remembered: later reads return empty without asking the source again, so
    // the count must not move.
    int reads = src.reads;
    EXPECT_EQ(s.read(), "");
    EXPECT_EQ(s.read(4), "");
    EXPECT_EQ(src.reads, reads);
}

TEST(ConvertingStream, EmptySourceProducesNothing) {
    MemoryStream src;
    CountingSink dst;
    EXPECT_EQ(convert_stream(src, dst, CRLF), 0);
    // Not even an empty write may reach the sink.
    EXPECT_EQ(dst.writes, 0);
    MemoryStream src2;
    EOLConvertingStream s(src2, CRLF);
    EXPECT_EQ(s.read(8), "");
    EXPECT_EQ(s.read(), "");
}

TEST(ConvertingStream, ChunkSizeBelowOneIsRefused) {
    MemoryStream src("a");
    MemoryStream dst;
    EXPECT_THROW(EOLConvertingStream(src, LF, 0), std::invalid_argument);
    EXPECT_THROW(convert_stream(src, dst, LF, -5), std::invalid_argument);
}

class FailingSource : public ByteStream {
public:
    // Fails on every call, so the same source serves both checks below. The error must come
    // through with its type and not be taken for the end of the data.
    std::string read(std::size_t) override { throw std::system_error(EIO, std::generic_category(), "read"); }
};

TEST(ConvertingStream, SourceErrorsPropagate) {
    FailingSource src;
    MemoryStream dst;
    EOLConvertingStream s(src, LF);
    EXPECT_THROW(s.read(), std::system_error);
    EXPECT_THROW(convert_stream(src, dst, LF), std::system_error);
}

TEST(ConvertingStream, CloseAndScopeCloseTheSource) {
    CountingStream src("a\n");
    EOLConvertingStream s(src, CRLF);
    s.close();
    EXPECT_EQ(src.closes, 1);
    {
        // Leaving the scope closes the source, even though it was closed before: repeated closes
        // are passed on, not suppressed.
        auto scope = s.scoped();
        EXPECT_EQ(scope->read(), "a\r\n");
    }
    EXPECT_EQ(src.closes, 2);
    // Unwinding closes the source too, and the exception still reaches the caller.
    EXPECT_THROW(
        {
            auto scope = s.scoped();
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_EQ(src.closes, 3);
}

}  // namespace
}  // namespace bf
