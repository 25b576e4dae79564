// The -p pattern: validation, whole copies over the area, the echo line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/mman.h>

#include "capture.h"
#include "ping.h"

namespace {

constexpr std::size_t AREA = OUTPACK_SIZE - PATTERN_OFFSET; // 65452
constexpr std::uint8_t UNTOUCHED = 0x5A;

// The area lives in memory shared with the child that runs fill, starting
// out as UNTOUCHED so that every byte fill writes (or leaves) shows.
class Fill : public ::testing::Test {
protected:
    std::uint8_t *area = nullptr;
    void SetUp() override
    {
        void *m = mmap(nullptr, AREA, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        area = static_cast<std::uint8_t *>(m);
        std::memset(area, UNTOUCHED, AREA);
    }
    void TearDown() override
    {
        if (area)
            munmap(area, AREA);
    }
    Captured run(std::vector<const char *> patterns, int opts = 0)
    {
        return capture([&] {
            options = opts;
            for (const char *p : patterns)
                fill(std::span<std::uint8_t>(area, AREA), p);
        });
    }
    // Index of the first byte that breaks "copies of pat, then UNTOUCHED
    // from byte copies * pat.size() on", or AREA when none does.
    std::size_t firstwrong(const std::vector<std::uint8_t> &pat, std::size_t copies) const
    {
        std::size_t end = copies * pat.size();
        for (std::size_t i = 0; i < AREA; ++i)
            if (area[i] != (i < end ? pat[i % pat.size()] : UNTOUCHED))
                return i;
        return AREA;
    }
};

TEST_F(Fill, WholeCopiesAndEcho)
{
    const std::string d32 = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string arg;
        std::vector<std::uint8_t> pat;
        std::size_t copies;
        const char *echo;
    } cases[] = {
        {"ff", {0xFF}, AREA, "PATTERN: 0xff\n"},
        {"abc", {0xAB, 0x0C}, AREA / 2, "PATTERN: 0xab0c\n"},
        {"ABCD", {0xAB, 0xCD}, AREA / 2, "PATTERN: 0xabcd\n"},
        {"a", {0x0A}, AREA, "PATTERN: 0x0a\n"},
        {"abcdef", {0xAB, 0xCD, 0xEF}, 21817, "PATTERN: 0xabcdef\n"}, // last byte left alone
        {d32,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         4090, // 65440 bytes, the last 12 left alone
         "PATTERN: 0x00112233445566778899aabbccddeeff\n"},
        {d32 + "12", // digits after the 32nd are ignored
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         4090,
         "PATTERN: 0x00112233445566778899aabbccddeeff\n"},
        {"", {0x00}, 0, "PATTERN: 0x\n"}, // accepted, nothing written
    };
    for (const auto &c : cases) {
        std::memset(area, UNTOUCHED, AREA);
        Captured got = run({c.arg.c_str()});
        EXPECT_EQ(got.status, 0) << c.arg;
        EXPECT_EQ(got.err, "") << c.arg;
        EXPECT_EQ(got.out, c.echo) << c.arg;
        EXPECT_EQ(firstwrong(c.pat, c.copies), AREA) << "-p " << c.arg;
    }
}

TEST_F(Fill, NonHexRefusedBeforeAnythingIsWritten)
{
    // "+1" and " 1" would get past a scan that skips blanks or takes a sign.
    for (const char *arg : {"12x4", "0x12", "+1", " 1", "ab-"}) {
        Captured got = run({arg});
        EXPECT_EQ(got.status, 1) << arg;
        EXPECT_EQ(got.err, "ping: patterns must be specified as hex digits.\n") << arg;
        EXPECT_EQ(got.out, "") << arg;
        EXPECT_EQ(firstwrong({0x00}, 0), AREA) << arg;
    }
}

TEST_F(Fill, QuietAtTheTimeOfTheCallSilencesTheEcho)
{
    Captured got = run({"ff"}, OPT_QUIET);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(firstwrong({0xFF}, AREA), AREA);

    got = run({"ff"}, OPT_VERBOSE | OPT_NUMERIC); // other bits do not matter
    EXPECT_EQ(got.out, "PATTERN: 0xff\n");
}

// A second -p starts again from the start of the area; its whole copies
// cover what they cover and the earlier pattern shows through the rest.
TEST_F(Fill, LaterPatternOverwritesFromTheStart)
{
    Captured got = run({"11", "abcdef"});
    EXPECT_EQ(got.out, "PATTERN: 0x11\nPATTERN: 0xabcdef\n");
    const std::uint8_t p3[3] = {0xAB, 0xCD, 0xEF};
    for (std::size_t i = 0; i < 21817 * 3; ++i)
        if (area[i] != p3[i % 3])
            FAIL() << "byte " << i;
    EXPECT_EQ(area[AREA - 1], 0x11);
}

} // namespace
