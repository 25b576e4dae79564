/*
 * Sets up IPv6 links between network namespaces for tests, and makes IPv6 sockets unavailable to
 * chosen programs. One half creates TUN devices with addresses and copies datagrams between two of
 * them on a thread; the other installs a seccomp filter in a child before its exec. On i386 the
 * filter cannot see the address family, so prepare's step sends a listener descriptor over a
 * socket pair, watch receives it, and a thread has answer decide the waiting calls. The order
 * there is construct, spawn, watch. Both threads poll in short turns, so a destructor's stop flag
 * is soon noticed.
 */
#include "link6.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "netlab.h"
#include "peer.h"
#include "tcp.h"

namespace {

// Reads errno, so call it before any cleanup that could change errno.
std::string failed(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

#if defined(__x86_64__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_I386;
#else
// Zero marks a machine without a filter: works returns false and prepare's step refuses to start
// the program.
constexpr std::uint32_t SECCOMP_ARCH = 0;
#endif

} // namespace

bool addaddr6(const char *dev, const char *addr, std::uint32_t prefixlen, std::string *why)
{
    in6req req{};
    // A scope suffix such as %link0 is not accepted here; the device is chosen by ifindex alone.
    if (inet_pton(AF_INET6, addr, &req.addr) != 1) {
        *why = std::string("not an IPv6 address: ") + addr;
        return false;
    }
    req.prefixlen = prefixlen;
    // An unknown name gives index 0, which no device has, so the ioctl below fails and reports it.
    req.ifindex = static_cast<int>(if_nametoindex(dev));
    const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = s >= 0 && ioctl(s, SIOCSIFADDR, &req) == 0;
    if (!ok)
        *why = failed((std::string("adding ") + addr + " to " + dev).c_str());
    if (s >= 0)
        close(s);
    return ok;
}

int tun6(const char *name, const char *addr, std::string *why)
{
    // Non-blocking, so a relay thread cannot get stuck in a read or write on it.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = failed("open /dev/net/tun");
        return -1;
    }
    int s = -1;
    // Each step, or the reason it failed.
    auto step = [why](bool done, const char *what) {
        if (!done)
            *why = failed(what);
        return done;
    };
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    const std::string conf = std::string("net/ipv6/conf/") + name + "/";
    // The && chain stops at the first failure, so why keeps that step's reason. The device must
    // exist before its net/ipv6/conf directory does, and duplicate address detection must be off
    // before the address is added, or the address would start out tentative.
    bool ok = step(ioctl(fd, TUNSETIFF, &ifr) == 0, "TUNSETIFF") &&
              step(setsysctl((conf + "disable_ipv6").c_str(), "0"), "IPv6 on the device") &&
              step(setsysctl((conf + "accept_dad").c_str(), "0"), "duplicate address detection off") &&
              step((s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0, "socket") &&
              step(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS");
    // SIOCGIFFLAGS has replaced the TUN flags in ifr with the device's own, so adding IFF_UP keeps
    // the others.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && step(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS") && addaddr6(name, addr, 64, why);
    if (s >= 0)
        close(s);
    if (!ok) {
        // The TUN device is not persistent, so closing its only descriptor also removes it.
        close(fd);
        return -1;
    }
    return fd;
}

// The thread starts during construction and reads stop, which is safely initialised because it is
// declared before t. The descriptors stay the caller's: keep them open until the Relay is
// destroyed, and close them afterwards.
Relay::Relay(int a, int b)
    : t([this, a, b] {
          static thread_local unsigned char buf[65536];
          const long long end = nowms() + 12LL * TCP_WAITMS;
          while (!stop && nowms() < end) {
              // The 20 ms timeout bounds how long the destructor waits for an idle relay.
              pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
              if (poll(p, 2, 20) <= 0)
                  continue;
              for (int i = 0; i < 2; ++i) {
                  if (!(p[i].revents & POLLIN))
                      continue;
                  // A TUN read returns one whole datagram, and one write sends it on: with i = 0
                  // it goes from a to b, with i = 1 from b to a.
                  const ssize_t n = read(p[i].fd, buf, sizeof buf);
                  if (n > 0 && write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) < 0) {
                      // A datagram the other side cannot take is lost, as on a wire.
                  }
              }
          }
      })
{
}

Relay::~Relay()
{
    stop = true;
    t.join();
}

// Only the descriptor's number is captured, so ns must still be open when the child is forked. A
// null result means success; otherwise the text becomes the reason the program did not start.
std::function<const char *()> enterns(int ns)
{
    return [ns] () -> const char * { return setns(ns, CLONE_NEWNET) < 0 ? std::strerror(errno) : nullptr; };
}

namespace {

constexpr const char *NOFILTER = "no seccomp filter for the system calls of this machine";

// The family is the first argument of socket: its low 32 bits come first on
// a little-endian machine (and so those of socketcall's call number).
constexpr std::uint32_t ARG0 = offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

#if defined(__i386__)
// socketcall(SYS_SOCKET, args) goes to the listener; the direct socket call
// (which a program built for newer kernels makes) is judged here.
constexpr bool LISTENS = true;
constexpr std::uint32_t CALL_SOCKET = 1; // socketcall's number for socket (SYS_SOCKET)
// Jump offsets count from the next instruction. A foreign architecture jumps 9 ahead to ALLOW, the
// last entry. If the call is not SYS_socket, the jump of 2 skips the ARG0 load, so the socketcall
// test still compares the call number. A direct AF_INET6 socket jumps 4 to the ERRNO entry, and
// any other family 5 to ALLOW. Adding an instruction means recounting the jumps across it.
const sock_filter FILTER[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SECCOMP_ARCH, 0, 9),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 2),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 4, 5),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketcall, 0, 4),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CALL_SOCKET, 0, 2),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
#else
constexpr bool LISTENS = false;
// The architecture is checked first because call numbers differ between architectures; a mismatch
// jumps 5 ahead to ALLOW. For SYS_socket, AF_INET6 falls through to ERRNO, and any other family
// skips one entry to ALLOW.
const sock_filter FILTER[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SECCOMP_ARCH, 0, 5),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
#endif

// Answers one call the filter handed over: EAFNOSUPPORT for an IPv6 socket,
// otherwise the call goes on as the program made it. A program gone (or
// one whose call was interrupted) has nothing to answer.
void answer(int listener)
{
    // The kernel rejects the receive unless this structure is zeroed.
    seccomp_notif req{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) < 0)
        return;
    seccomp_notif_resp resp{};
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // socketcall's second argument points to the socket call's arguments,
    // the family first, each as wide as a pointer of the program.
    std::uint32_t family = 0;
    iovec here{&family, sizeof family};
    iovec there{reinterpret_cast<void *>(static_cast<std::uintptr_t>(req.data.args[1])), sizeof family};
    // A failed or short read leaves the reply at "continue", so the kernel itself deals with a bad
    // pointer.
    const bool read = process_vm_readv(static_cast<pid_t>(req.pid), &here, 1, &there, 1, 0) ==
                      static_cast<ssize_t>(sizeof family);
    // What was read is the program's only while its call still waits (the
    // pid may be another's by now).
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) < 0)
        return;
    if (read && family == AF_INET6) {
        // The kernel refuses a reply that has both the continue flag and an error, so the flag is
        // cleared first.
        resp.flags = 0;
        resp.error = -EAFNOSUPPORT;
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

} // namespace

NoIPv6::NoIPv6()
{
    // On failure both ends are -1, which prepare's step and watch each report.
    if (LISTENS && socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) < 0)
        ends[0] = ends[1] = -1;
}

NoIPv6::~NoIPv6()
{
    // The thread must be joined before the members it uses go away; it closes the listener itself.
    // It exists only if watch succeeded on a listening machine.
    stop = true;
    if (t.joinable())
        t.join();
    for (int fd : ends)
        if (fd >= 0)
            close(fd);
}

bool NoIPv6::works(std::string *why)
{
    if (SECCOMP_ARCH != 0)
        return true;
    *why = NOFILTER;
    return false;
}

std::function<const char *()> NoIPv6::prepare()
{
    // Copies the number instead of capturing this, but the descriptor must still be open when the
    // child is forked.
    const int to = ends[1];
    return [to]() -> const char * {
        if (SECCOMP_ARCH == 0)
            return NOFILTER;
        if (LISTENS && to < 0)
            return "no socket pair for the seccomp listener";
        sock_fprog prog{static_cast<unsigned short>(sizeof FILTER / sizeof FILTER[0]),
                        const_cast<sock_filter *>(FILTER)};
        // Lets a process without privileges install a filter; the setting survives the exec.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
            return std::strerror(errno);
        if (!LISTENS)
            return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0 ? std::strerror(errno) : nullptr;
        // The raw call is needed because prctl cannot return a listener descriptor.
        const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
        if (listener < 0)
            return std::strerror(errno);
        const int fd = static_cast<int>(listener);
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
        // The filter is already in force here. sendmsg passes it, whereas making a socket could
        // wait for an answer nobody is giving yet.
        const bool sent = sendmsg(to, &m, 0) == 1;
        // Saved because close may overwrite errno.
        const int err = errno;
        // The program keeps no listener of its own: with the test's gone,
        // its calls fail instead of waiting for an answer.
        close(fd);
        return sent ? nullptr : std::strerror(err);
    };
}

// Call it once per object: assigning to t while it holds a running thread would end the test
// program.
bool NoIPv6::watch(std::string *why)
{
    if (!LISTENS)
        return true;
    pollfd p{ends[0], POLLIN, 0};
    if (ends[0] < 0 || poll(&p, 1, TCP_WAITMS) != 1) {
        *why = "no seccomp listener came from the program";
        return false;
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // Close-on-exec keeps the listener out of programs spawned later; a copy held there would keep
    // the filtered program waiting after this one is closed.
    if (recvmsg(ends[0], &m, MSG_CMSG_CLOEXEC) != 1) {
        *why = failed("receiving the seccomp listener");
        return false;
    }
    int listener = -1;
    // The exact length check accepts a message carrying one descriptor, already renumbered for
    // this process.
    for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len == CMSG_LEN(sizeof listener))
            std::memcpy(&listener, CMSG_DATA(cm), sizeof listener);
    if (listener < 0) {
        *why = "the program's message carried no seccomp listener";
        return false;
    }
    t = std::thread([this, listener] {
        const long long end = nowms() + 12LL * TCP_WAITMS;
        while (!stop && nowms() < end) {
            pollfd l{listener, POLLIN, 0};
            if (poll(&l, 1, 20) <= 0)
                continue;
            // POLLIN comes first, so a pending call is answered even if a hang-up is reported with
            // it.
            if (l.revents & POLLIN)
                answer(listener);
            else if (l.revents & (POLLHUP | POLLERR | POLLNVAL))
                break; // the program has ended
        }
        close(listener);
    });
    return true;
}

// Matches the port on any local address. An unreadable file gives false, just like a missing
// listener.
bool listens(const char *file, int port)
{
    FILE *f = std::fopen(file, "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned p = 0, state = 0;
        // Starred fields are not counted, so 2 means port and state were both read; the heading
        // line yields 0. For example, "0: 0100007F:1F90 00000000:0000 0A" gives port 0x1F90 = 8080
        // and state 0x0a, listening. The address pattern takes any number of hex digits, so it
        // fits tcp and tcp6 alike.
        if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &p, &state) == 2)
            found = static_cast<int>(p) == port && state == 0x0a;
    }
    std::fclose(f);
    return found;
}
