// What reaches the reply processor: outside verbose mode the kernel passes
// Echo Replies alone, so foreign ICMP messages and the prober's own
// requests on loopback never get to pr_pack; with -v everything does. The
// test build of the prober (PING_HANDED_BIN) reports the count at exit.
#include <string>
#include <vector>

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

// The count the test build printed; -1 when it printed none.
long handed(const std::string &err)
{
    const std::string tag = "handed to pr_pack: ";
    const auto at = err.rfind(tag);
    return at == std::string::npos ? -1 : std::stol(err.substr(at + tag.size()));
}

// Every request is answered, and beside each reply the peer sends three
// messages that are not replies: an unreachable port quoting the request,
// a Timestamp Request and an Echo Request of the peer's own.
TEST(PingFilter, ForeignMessagesReachPrPackOnlyWhenVerbose)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        long want;              // datagrams handed to pr_pack
        std::size_t diagnostics; // lines about the foreign messages
    } cases[] = {
        {{"-c", "3", "192.0.2.2"}, 3, 0},
        {{"-v", "-c", "3", "192.0.2.2"}, 12, 9},
    };
    for (const auto &c : cases) {
        Outcome r;
        std::string why;
        const bool made = innetns(
            [&] {
                int tun = opentun(&why);
                if (tun < 0)
                    return;
                r.peer = Peer(tun);
                std::vector<std::string> argv{PING_HANDED_BIN};
                argv.insert(argv.end(), c.args.begin(), c.args.end());
                Child ch = spawn(argv);
                r.end = serve(r.peer, ch,
                              [](Peer &p, const Packet &in) {
                                  if (!isrequest(in))
                                      return;
                                  p.send(icmperror(in.ip, 3, 3));
                                  p.send(ipv4(NET_PEER, NET_LOCAL, IPPROTO_ICMP, icmpmsg(13, 0, Bytes(16, 0))));
                                  p.send(ipv4(NET_PEER, NET_LOCAL, IPPROTO_ICMP, icmpmsg(8, 0, Bytes(12, 7))));
                                  answer(p, in);
                              },
                              20000);
                close(tun);
                r.made = true;
            },
            &why);
        ASSERT_TRUE(made && r.made) << why;
        const std::string what = c.args[0];
        EXPECT_EQ(r.end.status, 0) << what << ": " << r.end.err;
        EXPECT_EQ(handed(r.end.err), c.want) << what << ": " << r.end.err;
        EXPECT_EQ(count(r.end.out, "icmp_seq="), 3u) << what << ":\n" << r.end.out;
        EXPECT_EQ(count(r.end.out, "from 192.0.2.2: Dest"), c.diagnostics / 3) << what << ":\n" << r.end.out;
        EXPECT_EQ(count(r.end.out, "bytes from 192.0.2.2: "), 3 + c.diagnostics) << what << ":\n" << r.end.out;
    }
}

// On this host's own address the raw socket would see every request too.
TEST(PingFilter, OwnRequestsOnLoopbackOnlyWhenVerbose)
{
    REQUIRE_ROOT();
    struct Case {
        const char *verbose;
        long least, most;
    } cases[] = {
        {"-q", 50, 50},   // the replies alone
        {"-v", 100, 200}, // a request before each reply, and maybe a few more sent while waiting
    };
    for (const auto &c : cases) {
        Ended e;
        std::string why;
        ASSERT_TRUE(innetns([&] {
            Child ch = spawn({PING_HANDED_BIN, "-f", "-q", c.verbose, "-c", "50", "127.0.0.1"});
            e = reap(ch, 20000);
        }, &why)) << why;
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_GE(handed(e.err), c.least) << c.verbose << ": " << e.err;
        EXPECT_LE(handed(e.err), c.most) << c.verbose << ": " << e.err;
    }
}

} // namespace
