// Echo Replies: matching, timing, duplicates, the reply line.
//
// The main flow holds SIGALRM and SIGINT off while a datagram is processed,
// so no handler runs in the middle of the counter updates, of the
// read-modify-write of a rcvd_tbl byte or of a reply line.
#include "ping.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>
#include <unistd.h>

namespace {

constexpr int ICMP_ECHOREPLY = 0;        // ICMP type of an Echo Reply
constexpr std::size_t IPHDR_TTL = 8;     // time to live in the IPv4 header
constexpr std::size_t IPHDR_MIN = 20;    // a header without options
constexpr std::size_t ICMP_ID = 4;       // identifier, native order
constexpr std::size_t ICMP_SEQ = 6;      // sequence number, native order
constexpr std::size_t ICMP_TIME = 8;     // send time: seconds, then microseconds
constexpr int PATTERN_START = 8;         // first compared data offset
constexpr int DUMP_ROW = 32;             // data bytes per dump line
constexpr std::int32_t USEC_PER_SEC = 1000000;

// Wrapping 32-bit two's-complement arithmetic on the time values.
constexpr std::int32_t wsub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wadd(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// A signed 32-bit word in the native order the request stored it in.
bool getne32(std::span<const std::uint8_t> b, std::size_t off, std::int32_t &v)
{
    if (!has(b, off, 4))
        return false;
    std::memcpy(&v, b.data() + off, 4);
    return true;
}

// The echoed data of a reply that is compared and dumped: from data offset
// 0 as far as it was sent (datalen) and taken.
std::span<const std::uint8_t> echoed(std::span<const std::uint8_t> icp)
{
    const auto data = icp.subspan(ICMP_MINLEN);
    return data.first(std::min({static_cast<std::size_t>(std::max(datalen, 0)), data.size(),
                                static_cast<std::size_t>(MAXDATALEN)}));
}

// The dump of the echoed data, 32 bytes to a row, so byte #i stands in row
// i / 32, column i % 32.
[[gnu::cold]] void dump(std::span<const std::uint8_t> data)
{
    for (std::size_t j = 0; j < data.size(); ++j) {
        if (j % DUMP_ROW == 0)
            std::printf("\n\t");
        std::printf("%x ", static_cast<unsigned>(data[j]));
    }
}

} // namespace

// Compares the echoed pattern with outpack. Only the data bytes the reply
// carries are compared: a reply with fewer data bytes than datalen shows its
// shortfall in the length at the start of its line and adds nothing here.
// The dump lists all of the received data from data offset 0.
[[gnu::cold]] void checkdata(std::span<const std::uint8_t> icp)
{
    const auto data = echoed(icp);
    const int n = static_cast<int>(data.size());
    // All there and all alike is the rule; only a difference is looked for byte by byte.
    if (n <= PATTERN_START ||
        std::memcmp(data.data() + PATTERN_START, outpack + ICMP_MINLEN + PATTERN_START,
                    static_cast<std::size_t>(n - PATTERN_START)) == 0)
        return;
    for (int i = PATTERN_START; i < n; ++i) {
        const int got = get8(data, static_cast<std::size_t>(i));
        const int want = outpack[ICMP_MINLEN + i];
        if (got == want)
            continue;
        std::printf("\nwrong data byte #%d should be 0x%x but was 0x%x", i, static_cast<unsigned>(want),
                    static_cast<unsigned>(got));
        dump(data);
        return;
    }
}

// Whether a is later than b, on the clocks of the send times.
static bool later(tv32 a, tv32 b)
{
    tvsub(a, b);
    return a.sec > 0 || (a.sec == 0 && a.usec > 0);
}

// The end of the trip of a reply sent at sent: its arrival, which lies
// between the send and the take. An arrival outside that is the stamp of a
// wall clock set between the arrival and the reading of the offset that
// brought it to the monotonic clock (a board setting its clock mid-run, or
// one of the two clocks read late), never a trip: it is brought back to
// the send or the take. A send time later than the take is none this
// prober sent; only the take bounds its arrival.
static tv32 tripend(const Arrival &when, tv32 sent)
{
    if (when.took.usec < 0) // the arrival is the take itself
        return when.at;
    if (later(when.at, when.took))
        return when.took;
    if (later(sent, when.at) && !later(sent, when.took))
        return sent;
    return when.at;
}

// Out of line: one copy serves every path that asks, the flood's among them.
[[gnu::noinline]] bool asked(std::span<const std::uint8_t> icp)
{
    const std::uint32_t entry = rcvd_tbl[getne16(icp, ICMP_SEQ) & 0xffff];
    tv32 sent;
    if (timing && getne32(icp, ICMP_TIME, sent.sec) && getne32(icp, ICMP_TIME + 4, sent.usec))
        return (entry | REPLIED) == (sendmark(sent) | REPLIED);
    return entry & SENT;
}

// A reply to one of our requests, timed: when mark is MARK_COUNTED also
// marked in the duplicate table and counted. Nothing is printed here.
Tally tally(std::span<const std::uint8_t> icp, const Arrival &when, int mark)
{
    Tally t{0, false, false, mark, 0};
    const bool counted = mark == MARK_COUNTED;
    if (counted) {
        std::uint32_t &entry = rcvd_tbl[getne16(icp, ICMP_SEQ) & 0xffff]; // inside the ICMP header, which is there
        t.dup = entry & REPLIED;
        if (t.dup)
            ++nrepeats;
        else {
            entry |= REPLIED;
            ++nreceived;
        }
    }

    // A reply shorter than the 16 ICMP bytes that hold the send time is
    // counted and checked for duplicates but not timed: no " time=" part,
    // nothing added to tsum, tmin or tmax.
    tv32 sent{};
    t.timed = timing && getne32(icp, ICMP_TIME, sent.sec) && getne32(icp, ICMP_TIME + 4, sent.usec);
    if (t.timed) {
        tv32 now = tripend(when, sent);
        tvsub(now, sent);
        // Whole milliseconds of the trip ms * 1000 + part microseconds,
        // cut toward zero as -u's figures are, in 64 bits: a send time
        // from long ago is a trip of up to 2^31 seconds. The microseconds
        // of an echoed send time may lie anywhere, and so part's sign.
        const std::int32_t part = now.usec % 1000;
        t.triptime = std::int64_t{now.sec} * 1000 + now.usec / 1000;
        t.triptime += (t.triptime < 0 && part > 0) - (t.triptime > 0 && part < 0);
        if (!counted) [[unlikely]] {
            t.micro = std::int64_t{now.sec} * 1000000 + now.usec;
            return t;
        }
        tsum += t.triptime;
        ++ntimed;
        // tmin and tmax start past either end: the first timed reply is
        // the shortest and the longest so far, whatever its sign.
        if (t.triptime < tmin)
            tmin = t.triptime;
        if (t.triptime > tmax)
            tmax = t.triptime;
        if (options & OPT_MICRO) [[unlikely]]
            t.micro = addmicro(now);
    }
    return t;
}

[[gnu::cold]] void pr_echo(std::span<const std::uint8_t> icp, std::size_t len, const char *from, int ttl, const Tally &t)
{
    std::printf("%zu bytes from %s: icmp_seq=%u", len, from, static_cast<unsigned>(getne16(icp, ICMP_SEQ)));
    if (ttl >= 0)
        std::printf(" ttl=%d", ttl);
    if (t.mark == MARK_DAMAGED) {
        // Nothing of it is to be trusted, its time included; -v shows what came.
        std::printf(" (BAD CHECKSUM!)");
        if (options & OPT_VERBOSE)
            dump(echoed(icp));
        return;
    }
    if (t.timed && (options & OPT_MICRO)) {
        std::printf(" time=");
        pr_micro(t.micro);
        std::printf(" ms");
    } else if (t.timed)
        std::printf(" time=%lld ms", static_cast<long long>(t.triptime));
    if (t.dup)
        std::printf(" (DUP!)");
    if (t.mark == MARK_ELSEWHERE)
        std::printf(" (from another address: not counted)");
    checkdata(icp);
}

void pr_from(std::size_t len, const char *from)
{
    std::printf("%zu bytes from %s: ", len, from);
}

void endline()
{
    if (!(options & OPT_FLOOD))
        std::printf("\n");
}

void floodmark()
{
    if (write(1, &BSPACE, 1) < 0) {
    }
}

[[gnu::cold]] void pr_short(std::size_t len, const char *from)
{
    warn("ping: packet too short (%zu bytes) from %s\n", len, from);
}

void pr_stamp(const timespec &at)
{
    if (options & OPT_TIMESTAMP)
        std::printf("[%ld.%06ld] ", static_cast<long>(at.tv_sec), at.tv_nsec / 1000);
}

void pr_arrival(const Arrival &when)
{
    if (options & OPT_TIMESTAMP)
        pr_stamp(timespec{when.wall.tv_sec, static_cast<long>(when.wall.tv_usec) * 1000});
}

void pr_lead(const Arrival &when, const Tally &t)
{
    pr_arrival(when);
    if ((options & OPT_AUDIBLE) && !t.dup && t.mark == MARK_COUNTED)
        std::printf("\a");
}

namespace {

// The end of what is shown for a datagram: the IP options of its header,
// hlen bytes long, and outside a flood the end of its line.
void pr_end(std::span<const std::uint8_t> buf, std::size_t hlen)
{
    pr_options(buf.first(hlen));
    endline();
}

// The printing parts stay out of line, so the path of a reply that prints
// nothing (-q) is short.

// What is shown for one of our replies, len bytes long, taken into buf with
// a header of hlen bytes that leaves room for the ICMP header: in a flood a
// mark, else its line.
[[gnu::cold, gnu::noinline]] void pr_reply(std::span<const std::uint8_t> buf, std::size_t len, const sockaddr_in &from,
                                const Tally &t, const Arrival &when)
{
    const std::size_t hlen = static_cast<std::size_t>(get8(buf, 0) & 0x0f) * 4;
    const auto icp = buf.subspan(hlen);
    if (options & OPT_FLOOD)
        floodmark();
    else {
        pr_lead(when, t);
        // Byte 8 of the datagram: with a crafted header length below 20 it
        // may lie in the ICMP part or be missing; a missing one is left out.
        pr_echo(icp, len - hlen, numeric(from.sin_addr), get8(buf, IPHDR_TTL), t);
    }
    pr_end(buf, hlen);
}

// What is shown for any other ICMP message (verbose mode only).
[[gnu::cold, gnu::noinline]] void pr_other(std::span<const std::uint8_t> buf, std::size_t len, std::size_t hlen,
                                           const sockaddr_in &from, const Arrival &when)
{
    const auto icp = buf.subspan(hlen);
    pr_arrival(when);
    pr_from(len - hlen, pr_addr(from.sin_addr.s_addr));
    pr_icmph(icp);
    pr_end(buf, hlen);
}

// Asks for the names the text of a datagram will show (the sender of a
// message other than a reply, the addresses of its route report) and
// waits for them before anything of the text is printed.
[[gnu::cold, gnu::noinline]] void names(std::span<const std::uint8_t> hdr, const sockaddr_in *sender)
{
    if (sender)
        askname(AF_INET, &sender->sin_addr);
    askroute(hdr);
    waitnames();
}

// Whether an Echo Reply with our identifier from a sender that is not the
// target is ours all the same: for a broadcast (-b) or multicast target,
// whoever answers; for the unspecified address, which the system sends to
// this host itself, whichever of its addresses answers.
[[gnu::cold, gnu::noinline]] bool anysender()
{
    const std::uint32_t to = ntohl(whereto.sin_addr.s_addr);
    return (options & OPT_BROADCAST) || IN_MULTICAST(to) || to == INADDR_ANY;
}

// Whether an Echo Reply from from comes from the target, or from a sender
// whose replies are taken as the target's (above).
bool fromtarget(const sockaddr_in &from)
{
    return from.sin_addr.s_addr == whereto.sin_addr.s_addr || anysender();
}

// Whether the Echo Reply icp, whose ICMP message is len bytes long, came as
// it was sent: its checksum holds. The kernel checks no ICMP checksum for a
// raw socket, so a reply damaged on the way arrives as it came. Only a
// message taken whole can be checked; one larger than the buffer is taken
// as it is.
bool intact(std::span<const std::uint8_t> icp, std::size_t len)
{
    return icp.size() != len || cksumok(icp);
}

// Whether the Echo Reply icp (of an ICMP message len bytes long) from from
// is one of ours, to be counted. Replies to other processes are not ours to
// show, verbose or not; nor is one to a number never sent or with a send
// time not ours (another prober's with the same identifier, a pid
// namespace of its own); nor one damaged; nor one from another host than
// the one asked. Every test of whether a reply counts is made here: the
// held datagrams are counted by it too (echoseq).
[[gnu::always_inline]] inline bool ours(std::span<const std::uint8_t> icp, std::size_t len, const sockaddr_in &from)
{
    return getne16(icp, ICMP_ID) == (ident & 0xffff) && fromtarget(from) && intact(icp, len) && asked(icp);
}

// The header length of the IPv4 datagram buf, from its first byte; 0 when
// it has none.
std::size_t iphdrlen(std::span<const std::uint8_t> buf)
{
    const int b0 = get8(buf, 0);
    return b0 < 0 ? 0 : static_cast<std::size_t>(b0 & 0x0f) * 4;
}

// An Echo Reply with our identifier that is not counted, outside a flood
// and quiet mode: one from the target damaged on the way shows its line
// marked as such; under -v one to our requests from another address (a
// host that answers from another of its addresses) shows its line, marked.
// Others show nothing.
[[gnu::cold, gnu::noinline]] void uncounted(std::span<const std::uint8_t> buf, std::size_t len, std::size_t hlen,
                                            const sockaddr_in &from, const Arrival &when)
{
    const auto icp = buf.subspan(hlen);
    if (getne16(icp, ICMP_ID) != (ident & 0xffff) || (options & (OPT_QUIET | OPT_FLOOD)))
        return;
    const bool target = fromtarget(from);
    Tally t{0, false, false, MARK_DAMAGED, 0};
    if (!intact(icp, len - hlen)) {
        if (!target)
            return;
    } else if (!target && (options & OPT_VERBOSE) && asked(icp))
        t = tally(icp, when, MARK_ELSEWHERE);
    else
        return;
    if (hlen > IPHDR_MIN && !(options & OPT_NUMERIC))
        names(buf.first(hlen), nullptr);
    pr_reply(buf, len, from, t, when);
}

} // namespace

int echoseq(std::span<const std::uint8_t> buf, std::size_t len, const sockaddr_in &from)
{
    const std::size_t hlen = iphdrlen(buf);
    if (!has(buf, hlen, ICMP_MINLEN))
        return -1;
    const auto icp = buf.subspan(hlen);
    return get8(icp, 0) == ICMP_ECHOREPLY && ours(icp, len - hlen, from) ? getne16(icp, ICMP_SEQ) : -1;
}

void tvsub(tv32 &out, const tv32 &in)
{
    out.usec = wsub(out.usec, in.usec);
    if (out.usec < 0) {
        out.sec = wsub(out.sec, 1);
        out.usec = wadd(out.usec, USEC_PER_SEC);
    }
    out.sec = wsub(out.sec, in.sec);
}

void pr_pack(std::span<const std::uint8_t> buf, std::size_t len, const sockaddr_in &from, const Arrival &when)
{
    const std::size_t hlen = iphdrlen(buf);
    if (!has(buf, hlen, ICMP_MINLEN)) {
        if (options & OPT_VERBOSE)
            pr_short(len, numeric(from.sin_addr));
        return;
    }
    const auto icp = buf.subspan(hlen);

    if (get8(icp, 0) != ICMP_ECHOREPLY) {
        if (prober == PMTU_PROBE)
            pmtuerror(icp);
        // Other messages only in verbose mode, quiet or not.
        if (options & OPT_VERBOSE) {
            if (!(options & OPT_NUMERIC))
                names(buf.first(hlen), &from);
            pr_other(buf, len, hlen, from, when);
        }
        return;
    }
    if (!ours(icp, len - hlen, from)) [[unlikely]] {
        uncounted(buf, len, hlen, from, when);
        return;
    }
    const Tally t = tally(icp, when, MARK_COUNTED);
    if (options & OPT_QUIET)
        return;
    // Counted and timed first: whatever the wait for names brings, this
    // reply is in the counts.
    if (hlen > IPHDR_MIN && !(options & OPT_NUMERIC))
        names(buf.first(hlen), nullptr);
    pr_reply(buf, len, from, t, when);
}
