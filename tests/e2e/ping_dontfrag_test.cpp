// The Don't Fragment rule of the requests (-M do, dont, want) as the wire
// shows it: the DF bit of IPv4 requests, fragments of the requests larger
// than the device's MTU, and under -M do the send the kernel refuses, with
// the path MTU it knows. Against the TUN peer with a smaller MTU; it
// answers nothing, -w ends each run.
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"
#include "peer6.h"
#include "rtnl.h"

namespace {

constexpr int RUN_MS = 10000;

std::string shown(const std::vector<std::string> &args)
{
    std::string line = "ping";
    for (const auto &a : args)
        line += " '" + a + "'";
    return line;
}

struct Case {
    std::vector<std::string> args;
    int datagrams;   // what reaches the peer: 1 whole, 2 fragments, 0 when refused
    bool df;         // IPv4: the DF bit of each
};

// Runs each case against the peer of the family (six: IPv6) whose device
// has the MTU mtu, and checks what reached it and what was said.
void check(std::span<const Case> cases, bool six, int mtu)
{
    const std::string host = six ? "2001:db8::2" : "192.0.2.2";
    for (const Case &c : cases) {
        std::vector<std::string> args{"-c", "1", "-w", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(host);
        SCOPED_TRACE(shown(args));
        const auto narrow = [mtu] {
            std::string why;
            EXPECT_TRUE(linkup(TUN_NAME, mtu, &why)) << why;
        };
        Outcome r = six ? pingpeer6(args, {}, RUN_MS, nullptr, narrow) : pingpeer(args, {}, RUN_MS, nullptr, narrow);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 1); // nothing answered by the deadline
        ASSERT_EQ(r.peer.got.size(), static_cast<std::size_t>(c.datagrams));
        for (std::size_t i = 0; i < r.peer.got.size(); ++i) {
            const Bytes &ip = r.peer.got[i].ip;
            if (six) {
                EXPECT_EQ(ip6nxt(ip), c.datagrams == 2 ? 44 : 58);
                continue;
            }
            ASSERT_GE(ip.size(), 20u);
            const int flags = ip[6] >> 5;
            EXPECT_EQ((flags & 2) != 0, c.df) << "DF of datagram " << i;
            EXPECT_EQ((flags & 1) != 0, c.datagrams == 2 && i == 0) << "MF of datagram " << i;
        }
        if (c.datagrams == 0) {
            // qemu-user refuses getsockopt IP_MTU: emulated, an IPv4 run knows no MTU to name.
            const bool known = six || !foreign(PING_BIN);
            EXPECT_EQ(r.end.err, "ping: sendto: Message too long\n" +
                                     (known ? "ping: path MTU to " + host + " is " + std::to_string(mtu) + " bytes\n"
                                            : std::string()));
            EXPECT_NE(r.end.out.find("ping: wrote " + host + " 1408 chars, ret=-1\n"), std::string::npos) << r.end.out;
        } else {
            EXPECT_EQ(r.end.err, "");
        }
    }
}

} // namespace

TEST(PingDontFrag, IPv4)
{
    REQUIRE_ROOT();
    const Case cases[] = {
        {{"-M", "do", "-s", "500"}, 1, true},
        {{"-M", "want", "-s", "500"}, 1, true},
        {{"-s", "500"}, 1, true},
        {{"-M", "dont", "-s", "500"}, 1, false},
        {{"-M", "dont", "-s", "1400"}, 2, false},
        {{"-M", "want", "-s", "1400"}, 2, false},
        {{"-M", "do", "-s", "1400"}, 0, false},
    };
    check(cases, false, 1000);
}

// IPv6 has no DF bit: do refuses what is too large for the path, dont
// fragments it here (a Fragment header, next header 44).
TEST(PingDontFrag, IPv6)
{
    REQUIRE_ROOT();
    const Case cases[] = {
        {{"-M", "do", "-s", "500"}, 1, false},
        {{"-M", "dont", "-s", "1400"}, 2, false},
        {{"-M", "want", "-s", "1400"}, 2, false},
        {{"-M", "do", "-s", "1400"}, 0, false},
    };
    check(cases, true, 1280);
}
