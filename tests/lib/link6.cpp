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
#include <unistd.h>

#include "netlab.h"
#include "peer.h"
#include "tcp.h"

namespace {

std::string failed(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

#if defined(__x86_64__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_ARM;
#else
constexpr std::uint32_t SECCOMP_ARCH = 0;
#endif

} // namespace

bool addaddr6(const char *dev, const char *addr, std::uint32_t prefixlen, std::string *why)
{
    in6req req{};
    if (inet_pton(AF_INET6, addr, &req.addr) != 1) {
        *why = std::string("not an IPv6 address: ") + addr;
        return false;
    }
    req.prefixlen = prefixlen;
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
    bool ok = step(ioctl(fd, TUNSETIFF, &ifr) == 0, "TUNSETIFF") &&
              step(setsysctl((conf + "disable_ipv6").c_str(), "0"), "IPv6 on the device") &&
              step(setsysctl((conf + "accept_dad").c_str(), "0"), "duplicate address detection off") &&
              step((s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0, "socket") &&
              step(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && step(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS") && addaddr6(name, addr, 64, why);
    if (s >= 0)
        close(s);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

Relay::Relay(int a, int b)
    : t([this, a, b] {
          static thread_local unsigned char buf[65536];
          const long long end = nowms() + 12LL * TCP_WAITMS;
          while (!stop && nowms() < end) {
              pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
              if (poll(p, 2, 20) <= 0)
                  continue;
              for (int i = 0; i < 2; ++i) {
                  if (!(p[i].revents & POLLIN))
                      continue;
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

std::function<const char *()> enterns(int ns)
{
    return [ns] () -> const char * { return setns(ns, CLONE_NEWNET) < 0 ? std::strerror(errno) : nullptr; };
}

constexpr const char *NOFILTER = "no seccomp filter for the system calls of this machine";

const char *noipv6()
{
    if (SECCOMP_ARCH == 0)
        return NOFILTER;
    // The family is the first argument: its low 32 bits come first on a
    // little-endian machine.
    const std::uint32_t family = offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SECCOMP_ARCH, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, family),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0)
        return std::strerror(errno);
    return nullptr;
}

bool noipv6works(std::string *why)
{
    if (SECCOMP_ARCH != 0)
        return true;
    *why = NOFILTER;
    return false;
}
bool listens(const char *file, int port)
{
    FILE *f = std::fopen(file, "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned p = 0, state = 0;
        if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &p, &state) == 2)
            found = static_cast<int>(p) == port && state == 0x0a;
    }
    std::fclose(f);
    return found;
}
