// The path MTU search's reading of Fragmentation Needed and Packet Too Big
// messages: any message, at any length, leaves the next size within the
// bounds; one about no request of the search changes nothing; after one
// about a request of the search no size as large, or larger than the MTU it
// names, is tried; and an MTU no link may have counts as none.
//
// Input: byte 0 bit 0 selects the family (IPv6 when set), bits 1-2 how many
// requests the search has sent (1 to 4, none answered); the rest is the
// ICMP (ICMPv6) message from its type on, as far as it was taken.
//
// With bit 3 of byte 0 set, a whole search instead, over a path of the
// model's: the line it ends with is the model's (fuzz/model.cpp), or none,
// never another. Bit 4: a router names the path's MTU about each larger
// request; bit 5 (IPv4): the header of -R. Bytes 1-2 are the device's MTU
// (0: unknown), bytes 3-4 the path's, big-endian; then one byte for each
// request in turn: bit 0 its reply is lost (not when the request before
// lost its own: a size has two tries), bit 1 a forged message naming the
// MTU in the next two bytes comes about it (bit 2: about the request
// before instead; bit 3: before the reply). A forger that also makes a
// small request's reply be lost defeats any proof, so a forged message
// about a request is sent only when the request's fate is as the message
// says or its reply comes anyway.
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "harness.h"
#include "model.h"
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

void mark(unsigned seq)
{
    rcvd_tbl[seq % mx_dup_ck] |= REPLIED;
}

// A Fragmentation Needed (Packet Too Big) about the request seq naming mtu,
// from its type on.
std::vector<std::uint8_t> toobig(bool six, unsigned seq, unsigned mtu)
{
    const std::size_t ip = six ? 40 : 20;
    std::vector<std::uint8_t> m(8 + ip + 8, 0);
    if (six) {
        m[0] = 2;
        m[4] = static_cast<std::uint8_t>(mtu >> 24);
        m[5] = static_cast<std::uint8_t>(mtu >> 16);
        m[8] = 0x60;
        m[8 + 6] = 58;
        inet_pton(AF_INET6, "2001:db8::2", &m[8 + 24]);
    } else {
        m[0] = 3;
        m[1] = 4;
        m[8] = 0x45;
        m[8 + 9] = 1;
        const std::uint8_t dst[4] = {192, 0, 2, 2};
        std::memcpy(&m[8 + 16], dst, 4);
    }
    m[6] = static_cast<std::uint8_t>(mtu >> 8);
    m[7] = static_cast<std::uint8_t>(mtu);
    m[8 + ip] = six ? 128 : 8;
    const auto id = static_cast<std::uint16_t>(ident), s16 = static_cast<std::uint16_t>(seq);
    std::memcpy(&m[8 + ip + 4], &id, 2);
    std::memcpy(&m[8 + ip + 6], &s16, 2);
    return m;
}

constexpr int MAXREQUESTS = 200; // a search cut here is one without a line
constexpr int CLEAN = 64;        // a path with no loss or forgery is found within this many

void search(const std::uint8_t *data, std::size_t size)
{
    const bool six = data[0] & 1, router = data[0] & 0x10;
    const int hdr = six ? 40 : (data[0] & 0x20) ? 60 : 20;
    const int device = size > 2 ? data[1] << 8 | data[2] : 0;
    const int path = size > 4 ? data[3] << 8 | data[4] : 0;
    const int largest = hdr + ICMP_MINLEN + MAXDATALEN;
    const int upper = device > 0 && device < largest ? device : largest;
    const int through = device > 0 && device < path ? device : path; // the largest answered
    std::memset(rcvd_tbl, 0, sizeof rcvd_tbl);
    ntransmitted = 0;
    pmtustart(hdr, device);
    std::size_t at = 5;
    bool lostlast = false, adverse = false;
    std::vector<bool> fate; // answered, by request
    std::vector<int> sizes;
    int n = 0;
    for (; n < MAXREQUESTS && pmtunext(); ++n) {
        const int sz = datalen + ICMP_MINLEN + hdr;
        if (sz < hdr + ICMP_MINLEN || sz > upper)
            broken("a size outside the device's bounds", std::to_string(sz));
        const auto seq = static_cast<unsigned>(ntransmitted++);
        sizes.push_back(sz);
        const std::uint8_t ev = at < size ? data[at++] : 0;
        unsigned forged = 0;
        if (ev & 2) {
            forged = at + 1 < size ? static_cast<unsigned>(data[at] << 8 | data[at + 1]) : 0;
            at += 2;
        }
        const bool lost = (ev & 1) && !lostlast;
        lostlast = lost;
        const bool answered = sz <= through && !lost;
        fate.push_back(answered);
        adverse |= lost || (ev & 2);
        // The message forged: about this request or the one before, when
        // that one's reply comes or its size does not get through.
        const int about = (ev & 4) && n > 0 ? n - 1 : n;
        const bool forge = (ev & 2) && (fate[static_cast<std::size_t>(about)] || sizes[static_cast<std::size_t>(about)] > through);
        if (forge && (ev & 8))
            pmtuerror(toobig(six, static_cast<unsigned>(about), forged));
        if (answered)
            mark(seq);
        if (sz > through && router && sz <= upper)
            pmtuerror(toobig(six, seq, static_cast<unsigned>(through)));
        if (forge && !(ev & 8))
            pmtuerror(toobig(six, static_cast<unsigned>(about), forged));
    }
    begincapture();
    const int status = pmtuend();
    const Output o = endcapture();
    const char *host = six ? "2001:db8::2" : "192.0.2.2";
    std::string trail;
    for (int sz : sizes)
        trail += std::to_string(sz) + " ";
    if (!o.err.empty() || !o.marks.empty())
        broken("the search printed elsewhere", o.err + o.marks);
    expect("the search's status", status, o.out.empty() ? 1 : 0);
    if (!o.out.empty())
        expect(("the path's MTU after " + trail).c_str(), o.out, model::pathmtu(host, device, path, hdr));
    else if (!adverse && through >= hdr + ICMP_MINLEN && n < MAXREQUESTS)
        broken("a clean path not found", trail);
    if (!adverse && n > CLEAN)
        broken("a clean path took too many requests", trail);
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

    if (data[0] & 8) {
        search(data, size);
        return 0;
    }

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
