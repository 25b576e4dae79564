// ICMPv6 Echo Replies. What differs from IPv4: the socket delivers the
// message without the IPv6 header, so the hop limit comes as ancillary data
// of the receive, and the sender is shown with its scope when it is
// link-local. Matching, counting, timing and the data check are shared.
#include "ping.h"

#include <cstdio>

#include <netinet/icmp6.h>
#include <sys/socket.h>

namespace {

constexpr std::size_t ICMP_ID = 4;  // identifier, native order
constexpr std::size_t ICMP_SEQ = 6; // sequence number, native order

[[gnu::cold, gnu::noinline]] void pr_reply6(std::span<const std::uint8_t> icp, std::size_t len, const sockaddr_in6 &from,
                                 int hoplimit, const Tally &t, const Arrival &when)
{
    if (options & OPT_FLOOD) {
        floodmark();
        return;
    }
    pr_lead(when, t);
    pr_echo(icp, len, numeric6(from), hoplimit, t);
    endline();
}

[[gnu::cold, gnu::noinline]] void pr_other6(std::span<const std::uint8_t> icp, std::size_t len,
                                            const sockaddr_in6 &from, const Arrival &when)
{
    // The sender's name is asked for and waited for before the line begins.
    if (!(options & OPT_NUMERIC)) {
        askname(AF_INET6, &from.sin6_addr);
        waitnames();
    }
    pr_arrival(when);
    pr_from(len, pr_addr6(from));
    pr_icmp6h(icp);
    endline();
}

// Whether the sender of an Echo Reply with our identifier is the target:
// the same address, on the same link when the target is link-local. The
// kernel gives a sender a scope only when its address needs one: a global
// target's scope (2001:db8::2%eth0, ::1%lo) is not compared. For a
// multicast target whoever answers is, and for the unspecified address,
// which the system sends to this host itself, whichever of its addresses.
bool fromtarget(const sockaddr_in6 &from)
{
    const in6_addr &to = whereto6.sin6_addr;
    const std::uint32_t scope = IN6_IS_ADDR_LINKLOCAL(&to) ? whereto6.sin6_scope_id : 0;
    if (std::memcmp(&from.sin6_addr, &to, sizeof to) == 0 && (!scope || from.sin6_scope_id == scope))
        return true;
    return IN6_IS_ADDR_MULTICAST(&to) || IN6_IS_ADDR_UNSPECIFIED(&to);
}

// Whether the Echo Reply icp from from is one of ours, to be counted: our
// identifier, from the target, to a request this run sent (the kernel has
// checked the checksum). Every test of it is made here (the held
// datagrams are counted by it too).
[[gnu::always_inline]] inline bool ours6(std::span<const std::uint8_t> icp, const sockaddr_in6 &from)
{
    return getne16(icp, ICMP_ID) == (ident & 0xffff) && fromtarget(from) && asked(icp);
}

// An ICMPv6 Echo Reply: its type, and code 0.
bool echoreply6(std::span<const std::uint8_t> icp)
{
    return get8(icp, 0) == ICMP6_ECHO_REPLY && get8(icp, 1) == 0;
}

// An Echo Reply with our identifier that is not counted: under -v, outside
// a flood and quiet mode, one to our requests from another address (a
// host that answers from another of its addresses) shows its line, marked.
[[gnu::cold, gnu::noinline]] void uncounted6(std::span<const std::uint8_t> icp, std::size_t len,
                                             const sockaddr_in6 &from, int hoplimit, const Arrival &when)
{
    if ((options & (OPT_QUIET | OPT_FLOOD | OPT_VERBOSE)) != OPT_VERBOSE ||
        getne16(icp, ICMP_ID) != (ident & 0xffff) || fromtarget(from) || !asked(icp))
        return;
    pr_reply6(icp, len, from, hoplimit, tally(icp, when, MARK_ELSEWHERE), when);
}

} // namespace

int echoseq6(std::span<const std::uint8_t> icp, const sockaddr_in6 &from)
{
    return has(icp, 0, ICMP_MINLEN) && echoreply6(icp) && ours6(icp, from) ? getne16(icp, ICMP_SEQ) : -1;
}

void pr_pack6(std::span<const std::uint8_t> icp, std::size_t len, const sockaddr_in6 &from, int hoplimit,
              const Arrival &when)
{
    if (!has(icp, 0, ICMP_MINLEN)) {
        if (options & OPT_VERBOSE)
            pr_short(len, numeric6(from));
        return;
    }
    if (!echoreply6(icp)) {
        if (prober == PMTU_PROBE)
            pmtuerror(icp);
        // The socket's filter keeps the link's housekeeping away; a crafted
        // one that comes anyway is not shown either.
        if ((options & OPT_VERBOSE) && !housekeeping(get8(icp, 0)))
            pr_other6(icp, len, from, when);
        return;
    }
    if (!ours6(icp, from)) [[unlikely]] {
        uncounted6(icp, len, from, hoplimit, when);
        return;
    }
    const Tally t = tally(icp, when, MARK_COUNTED);
    if (!(options & OPT_QUIET))
        pr_reply6(icp, len, from, hoplimit, t, when);
}
