// ICMPv6 under -v, where the message is not the usual error about one of
// our requests: an error that quotes another ICMPv6 message of this host
// (a Neighbor Solicitation), whole and cut, and messages too short for an
// ICMPv6 header. The real prober against the scripted IPv6 peer, each run
// in a network namespace of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"
#include "peer6.h"

namespace {

constexpr int RUN_MS = 15000;
constexpr int REPLY_DELAY_MS = 100; // the reply follows the message it must come after

// Before the reply to the first request, the peer sends msg.
Script before(const Bytes &msg)
{
    return [msg](Peer &p, const Packet &in) {
        if (!isrequest6(in) || p.got.size() != 1)
            return;
        p.send(msg);
        p.send(echoreply6(in), REPLY_DELAY_MS);
    };
}

// An error about a Neighbor Solicitation this host sent: the quote's
// table, then the quoted message's type and code, as far as the quote
// goes; never an identifier or sequence number, which only an Echo has.
TEST(Ping6Verbose, ErrorQuotingAnotherMessage)
{
    REQUIRE_ROOT();
    // What the solicitation carries: 4 reserved bytes and the target address.
    Bytes body(20, 0);
    const in6_addr target = NET6_PEER;
    std::copy_n(target.s6_addr, 16, body.begin() + 4);
    const Bytes solicit = icmp6dgram(NET6_LOCAL, NET6_PEER, 135, 0, body, 255);
    const std::string table = "Vr TC  Flow  Len Nxt Hlim Src Dst\n"
                              " 6 00 00000 0018  3a   ff 2001:db8::1 2001:db8::2\n";
    struct Case {
        int quote; // bytes of the solicitation quoted
        std::string shown;
    } cases[] = {
        {-1, table + "ICMPv6: type 135, code 0\n"},
        {41, table + "ICMPv6: type 135 (truncated)\n"},
        {40, table + "ICMPv6: (truncated)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quote);
        const Bytes error = icmp6error(solicit, 1, 3, 0, addr6("2001:db8::5"), c.quote);
        Outcome r = pingpeer6({"-v", "-n", "-c", "1", "2001:db8::2"}, before(error), RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        EXPECT_EQ(r.peer.trouble, "");
        const std::size_t len = 8 + (c.quote < 0 ? solicit.size() : static_cast<std::size_t>(c.quote));
        std::string want = std::to_string(len);
        want += " bytes from 2001:db8::5: Destination unreachable: Address unreachable\n";
        want += c.shown;
        want += "\n64 bytes from 2001:db8::2: icmp_seq=0 ";
        EXPECT_NE(r.end.out.find(want), std::string::npos) << "want:\n" << want << "got:\n" << r.end.out;
    }
}

// A message shorter than an ICMPv6 header (the kernel passes one of 4
// bytes or more): with -v one report on standard error, and the run goes
// on to its reply; without -v nothing at all.
TEST(Ping6Verbose, MessageShorterThanItsHeader)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        Bytes body; // after type, code and checksum
        std::string err;
    } cases[] = {
        {{"-v", "-n"}, {}, "ping: packet too short (4 bytes) from 2001:db8::2\n"},
        {{"-v", "-n"}, {0, 0, 0}, "ping: packet too short (7 bytes) from 2001:db8::2\n"},
        {{"-n"}, {0, 0, 0}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = c.args;
        for (const char *a : {"-c", "1", "2001:db8::2"})
            args.push_back(a);
        Outcome r = pingpeer6(args, before(icmp6dgram(NET6_PEER, NET6_LOCAL, 1, 0, c.body)), RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 0);
        EXPECT_EQ(r.end.err, c.err);
        EXPECT_EQ(r.peer.trouble, "");
        const auto ls = lines(r.end.out);
        ASSERT_GE(ls.size(), 2u) << r.end.out;
        EXPECT_EQ(ls[1].rfind("64 bytes from 2001:db8::2: icmp_seq=0 ", 0), 0u) << r.end.out;
    }
}

} // namespace
