// Lines reach a pipe or a log as they happen: each line of a paced run is
// written as soon as it is whole, so a reader of a pipe sees the banner
// before the first request goes and each reply's line when it comes, and
// a log of both streams (2>&1) holds the lines in the order they happened.
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"
#include "rtnl.h"

namespace {

// What a reader of a pipe got, and when (nowms()) each piece came.
struct Piece {
    long long ms;
    std::string text;
};

// When the line of out's pieces that holds text was whole at the reader;
// -1 when it never was.
long long wholeat(const std::vector<Piece> &pieces, const std::string &text)
{
    std::string seen;
    for (const Piece &p : pieces) {
        seen += p.text;
        const std::size_t at = seen.find(text);
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos)
            return p.ms;
    }
    return -1;
}

} // namespace

// The prober's standard output is a pipe: the banner is there by the time
// the first request reaches the peer, and the reply's line within a moment
// of the reply, while the run goes on (it ends on Ctrl-C after the second
// request).
TEST(PingLines, ReachAPipeAsTheyHappen)
{
    REQUIRE_ROOT();
    std::vector<Piece> pieces;
    Peer peer;
    Ended end;
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            const int tun = opentun(&why);
            ASSERT_GE(tun, 0) << why;
            peer = Peer(tun);
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            Child c = spawnwith({PING_BIN, "-n", "192.0.2.2"}, [&]() -> const char * {
                return dup2(fds[1], 1) < 0 ? "cannot make standard output the pipe" : nullptr;
            });
            close(fds[1]);
            std::thread reader([&] {
                char buf[4096];
                for (;;) {
                    const ssize_t n = read(fds[0], buf, sizeof buf);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;
                    pieces.push_back(Piece{nowms(), std::string(buf, static_cast<std::size_t>(n))});
                }
            });
            end = serve(peer, c,
                        interruptafter(2, 300, [](Peer &p, const Packet &in) {
                            if (isrequest(in) && p.requests().size() == 1)
                                answer(p, in);
                        }),
                        15000);
            reader.join();
            close(fds[0]);
            close(tun);
        },
        &why))
        << why;
    EXPECT_FALSE(end.timedout);
    auto q = peer.requests();
    ASSERT_EQ(q.size(), 2u);
    const long long banner = wholeat(pieces, "PING 192.0.2.2 (192.0.2.2): 56 data bytes");
    const long long reply = wholeat(pieces, "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=");
    ASSERT_GE(banner, 0);
    ASSERT_GE(reply, 0);
    // The banner goes before the first request; the reply is written at once.
    EXPECT_WITHIN(banner - q[0].ms, latest(100));
    EXPECT_WITHIN(reply - q[0].ms, latest(100));
    EXPECT_LT(reply, q[1].ms);
}

// Both streams into one log, as 2>&1 makes it: a send the kernel refuses
// (a request larger than the device's MTU under -M do) says so on standard
// error after the banner and before the line of standard output that
// follows it; the summary comes last.
TEST(PingLines, BothStreamsInOrder)
{
    REQUIRE_ROOT();
    Ended end;
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            const int tun = opentun(&why);
            ASSERT_GE(tun, 0) << why;
            ASSERT_TRUE(linkup(TUN_NAME, 1400, &why)) << why;
            Peer peer(tun);
            Child c = spawnwith({PING_BIN, "-n", "-M", "do", "-s", "1380", "-c", "1", "-w", "1", "192.0.2.2"},
                                []() -> const char * {
                                    return dup2(1, 2) < 0 ? "cannot make standard error the output" : nullptr;
                                });
            end = serve(peer, c, {}, 10000);
            close(tun);
        },
        &why))
        << why;
    EXPECT_FALSE(end.timedout);
    EXPECT_EQ(end.status, 1);
    // qemu-user refuses getsockopt IP_MTU: emulated, the run knows no MTU to name.
    const std::string mtu = foreign(PING_BIN) ? "" : "ping: path MTU to 192.0.2.2 is 1400 bytes\n";
    EXPECT_EQ(end.out, "PING 192.0.2.2 (192.0.2.2): 1380 data bytes\n"
                       "ping: sendto: Message too long\n"
                       "ping: wrote 192.0.2.2 1388 chars, ret=-1\n" +
                           mtu +
                           "\n--- 192.0.2.2 ping statistics ---\n"
                           "1 packets transmitted, 0 packets received, 100% packet loss\n");
    EXPECT_EQ(end.err, "");
}
