// The cache of names: what a line asked for is there when it prints, also
// once the cache is full.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include <arpa/inet.h>
#include <unistd.h>

#include "capture.h"
#include "netlab.h"
#include "ping.h"

namespace {

constexpr int ADDRS = 100; // more than the cache holds

in_addr_t addr(int i)
{
    return htonl(0xc0000200u + static_cast<unsigned>(i)); // 192.0.2.i
}

// One line: asks for the addresses, waits, prints each as pr_addr shows it.
void line(std::initializer_list<int> is)
{
    for (int i : is) {
        const in_addr_t a = addr(i);
        askname(AF_INET, &a);
    }
    waitnames();
    for (int i : is)
        std::printf("%s|", pr_addr(addr(i)));
    std::printf("\n");
}

// Every address of the hosts file has a name; a cache filled by lines
// before keeps all that the current line asks for (the oldest entries make
// room), so a line shows every name it asked for, and an address asked for
// by no line shows none.
TEST(Names, ALineShowsWhatItAskedForWhenTheCacheIsFull)
{
    REQUIRE_ROOT();
    std::string hosts, want;
    char b[64];
    for (int i = 1; i <= ADDRS; ++i) {
        std::snprintf(b, sizeof b, "192.0.2.%d h%d.test\n", i, i);
        hosts += b;
    }
    for (int i = 1; i < ADDRS; ++i) {
        std::snprintf(b, sizeof b, "h%d.test (192.0.2.%d)|\n", i, i);
        want += b;
    }
    std::string why;
    Captured c;
    ASSERT_TRUE(innetns(
        [&] {
            c = capture([] {
                options = 0;
                for (int i = 1; i < ADDRS; ++i)
                    line({i});
                std::fflush(stdout);
                // A line that asks again for the oldest entries left and for
                // new ones: the new take the room of others.
                std::printf("last: ");
                line({36, 37, ADDRS, 38});
                std::printf("never asked: %s\n", pr_addr(addr(200)));
            });
        },
        &why, hosts.c_str()))
        << why;
    EXPECT_EQ(c.status, 0) << c.err;
    want += "last: h36.test (192.0.2.36)|h37.test (192.0.2.37)|h100.test (192.0.2.100)|h38.test (192.0.2.38)|\n";
    want += "never asked: 192.0.2.200\n";
    EXPECT_EQ(c.out, want);
}

} // namespace
