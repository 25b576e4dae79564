#include "netlab.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

bool inci()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

long long nowms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void sleepms(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

static bool loup(std::string &why)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (!ok)
        why = std::string("bringing lo up: ") + std::strerror(errno);
    close(fd);
    return ok;
}

static bool ownhosts(const char *hosts, std::string &why)
{
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        why = std::string("mount namespace: ") + std::strerror(errno);
        return false;
    }
    char path[] = "/tmp/netlab-hosts-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        why = std::string("mkstemp: ") + std::strerror(errno);
        return false;
    }
    size_t n = std::strlen(hosts);
    bool ok = write(fd, hosts, n) == static_cast<ssize_t>(n);
    close(fd);
    ok = ok && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    if (!ok)
        why = std::string("bind mount over /etc/hosts: ") + std::strerror(errno);
    unlink(path); // the mount keeps the file alive
    return ok;
}

bool innetns(const std::function<void()> &fn, std::string *why, const char *hosts)
{
    std::string reason;
    bool ok = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) < 0) {
            reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        if (!loup(reason))
            return;
        if (hosts && !ownhosts(hosts, reason))
            return;
        ok = true;
        fn();
    });
    t.join();
    if (why)
        *why = reason;
    return ok;
}

std::string readall(int fd)
{
    std::string r;
    char b[4096];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, b, sizeof b, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.append(b, static_cast<size_t>(n));
        off += n;
    }
    return r;
}

Child spawn(const std::vector<std::string> &argv) { return spawnas(argv, static_cast<uid_t>(-1), static_cast<gid_t>(-1)); }

Child spawnas(const std::vector<std::string> &argv, uid_t uid, gid_t gid)
{
    Child c;
    c.out = memfd_create("out", MFD_CLOEXEC);
    c.err = memfd_create("err", MFD_CLOEXEC);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(c.out, 1);
        dup2(c.err, 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGALRM, SIG_DFL);
        if (uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0)) {
            dprintf(2, "becoming %u:%u: %s\n", unsigned(uid), unsigned(gid), std::strerror(errno));
            _exit(126);
        }
        execv(args[0], args.data());
        dprintf(2, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    return c;
}

std::string outof(const Child &c) { return readall(c.out); }
std::string errof(const Child &c) { return readall(c.err); }

Ended reap(Child &c, int timeout_ms)
{
    Ended e;
    if (c.pid <= 0)
        return e;
    int st = 0;
    long long end = nowms() + timeout_ms;
    for (;;) {
        pid_t r = waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid)
            break;
        if (r < 0 && errno != EINTR)
            break;
        if (nowms() >= end) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &st, 0);
            e.timedout = true;
            break;
        }
        sleepms(5);
    }
    if (WIFEXITED(st) && !e.timedout)
        e.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        e.signal = WTERMSIG(st);
    e.out = outof(c);
    e.err = errof(c);
    close(c.out);
    close(c.err);
    c = Child{};
    return e;
}

bool waitout(const Child &c, const std::string &text, int timeout_ms)
{
    long long end = nowms() + timeout_ms;
    for (;;) {
        if (outof(c).find(text) != std::string::npos)
            return true;
        if (nowms() >= end)
            return false;
        sleepms(5);
    }
}
