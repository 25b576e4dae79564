// The path MTU search's reading of Fragmentation Needed and Packet Too Big
// messages: any message, at any length, leaves the next size within the
// bounds; one about no request of the search changes nothing; after one
// about a request of the search no size as large, or larger than the MTU it
// names, is tried; and an MTU no link may have counts as none.
//
// Input: byte 0 bit 0 selects the family (IPv6 when set), bits 1-2 how many
// requests the search has sent (1 to 4, none answered); the rest is the
// ICMP (ICMPv6) message from its type on, as far as it was taken.
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "harness.h"
#include "ping.h"

namespace {

constexpr int UPPER = 1500; // the device's MTU

// The search after sent unanswered requests (their sizes into sizes), then
// msg when withmsg is set; the size of the next request, 0 when it is over.
int after(bool six, int sent, std::span<const std::uint8_t> msg, bool withmsg, int *sizes)
{
    std::memset(rcvd_tbl, 0, sizeof rcvd_tbl);
    ntransmitted = 0;
    const int hdr = six ? 40 : 20;
    pmtustart(hdr, UPPER);
    for (int i = 0; i < sent; ++i) {
        if (!pmtunext())
            broken("the search ended without an answer or a report");
        sizes[i] = datalen + ICMP_MINLEN + hdr;
        ++ntransmitted;
    }
    if (withmsg)
        pmtuerror(msg);
    return pmtunext() ? datalen + ICMP_MINLEN + hdr : 0;
}

// The request msg is a report about (seq) and the MTU it names, read the
// plain way: type and code, the quoted header's protocol and destination,
// the quoted Echo Request's identifier and sequence number. False when it
// is about none of the first sent requests to the target.
bool ours(bool six, int sent, std::span<const std::uint8_t> m, int &seq, long &mtu)
{
    const std::size_t n = m.size();
    std::size_t echo;
    if (six) {
        std::uint8_t dst[16];
        inet_pton(AF_INET6, "2001:db8::2", dst);
        if (n < 8 + 40 || m[0] != 2 || m[8 + 6] != 58 || std::memcmp(&m[8 + 24], dst, 16) != 0)
            return false;
        echo = 8 + 40;
        mtu = static_cast<long>(static_cast<unsigned long>(m[4]) << 24 | static_cast<unsigned long>(m[5]) << 16 |
                                static_cast<unsigned long>(m[6]) << 8 | m[7]);
    } else {
        const std::uint8_t dst[4] = {192, 0, 2, 2};
        if (n < 8 + 20 || m[0] != 3 || m[1] != 4 || m[8 + 9] != 1 || std::memcmp(&m[8 + 16], dst, 4) != 0)
            return false;
        echo = 8 + static_cast<std::size_t>(m[8] & 0x0f) * 4;
        mtu = m[6] << 8 | m[7];
    }
    if (n < echo + 8 || m[echo] != (six ? 128 : 8))
        return false;
    std::uint16_t id, s;
    std::memcpy(&id, &m[echo + 4], 2);
    std::memcpy(&s, &m[echo + 6], 2);
    seq = s;
    return id == (ident & 0xffff) && seq < sent;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harnessinit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 + ICMP_MINLEN)
        return -1;
    const bool six = data[0] & 1;
    const int sent = 1 + ((data[0] >> 1) & 3);
    const std::span<const std::uint8_t> msg(data + 1, size - 1);
    options = 0;
    prober = PMTU_PROBE;
    ident = 0x1234;
    targetfamily = six ? AF_INET6 : AF_INET;
    echotype = six ? 128 : 8;
    whereto.sin_family = AF_INET;
    whereto.sin_addr.s_addr = htonl(0xc0000202);
    whereto6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::2", &whereto6.sin6_addr);

    int sizes[4];
    const int without = after(six, sent, msg, false, sizes);
    begincapture();
    const int with = after(six, sent, msg, true, sizes);
    const Output o = endcapture();
    if (!o.out.empty() || !o.err.empty() || !o.marks.empty())
        broken("reading a report printed", o.out + o.err + o.marks);
    if (with != 0 && (with < (six ? 48 : 28) || with > UPPER))
        broken("the next size left the bounds", std::to_string(with));
    int seq;
    long mtu;
    if (!ours(six, sent, msg, seq, mtu)) {
        expect("the next size after a message about no request of the search", with, without);
        return 0;
    }
    // Never the size reported again, nor more than a link's MTU it names;
    // an MTU no link may have (or not below the size) is none at all.
    const int reported = sizes[seq];
    if (with >= reported)
        broken("a size reported too long was tried again", std::to_string(with));
    if (mtu >= (six ? 1280 : 68) && mtu < reported) {
        if (with > mtu)
            broken("a size past the MTU reported was tried", std::to_string(with));
        return 0;
    }
    std::vector<std::uint8_t> none(msg.begin(), msg.end());
    std::memset(none.data() + (six ? 4 : 6), 0, six ? 4 : 2);
    expect("the next size after a report of an MTU no link has", with, after(six, sent, none, true, sizes));
    return 0;
}
