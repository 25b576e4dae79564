// boardinit: the first and only program of the board benchmark's image
// (scripts/bench --board boots it on the ARM target's own kernel). It
// mounts /proc and /dev, brings up loopback and runs the flood of ping
// against the bare loop of refping, IPv4 and IPv6, in alternating rounds
// (each program twice a round), each run timed here from its fork to its
// end; then it powers off.
//
//   netkit.rounds=N  rounds (default 7), after one short warm-up round (0)
//   netkit.cycles=N  echo cycles per run (default 3000)
//   netkit.only=K    only the K-th of ping, ref, ping6, ref6 (1 to 4), for a
//                    profile of one program (default 0: all of them)
//   netkit.kallsyms=1  first the kernel's code symbols, after "netkit-bench:
//                    kallsyms", so that a profile can name kernel functions
//
// Last, the memory of `ping -c 3 127.0.0.1` halfway through its run, for
// each ping of the image (/bin/ping, and /bin/ping-dynamic where the image
// has it, with the C library's loader and library in /lib): "netkit-bench:
// memory <program> rss kB <N> private kB <N> exit <N>" (of
// /proc/<pid>/smaps_rollup, Rss: the pages it has in memory; Anonymous: its
// own, which no other process can share: the stack, the heap, what it
// wrote of its files' data. The files' own pages are not counted there:
// the image's files are in the kernel's memory, where every page of a
// file counts as written, so the fields of private and shared file pages
// tell nothing here).
//
// Console lines: "netkit-bench: run <round> <name> ns <N> exit <N> user us
// <N> system us <N>" per run (the time it took, how it ended, the processor
// time it had in user space and in the kernel), followed by that run's output lines, each after "<name>> ", and
// "netkit-bench: done" at the end.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *OUT = "/run.out";

// The value of netkit.<key>= on the kernel command line, or fallback.
long cmdline(const char *key, long fallback)
{
    char line[1024];
    const int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fallback;
    const ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    line[n > 0 ? n : 0] = '\0';
    char want[64];
    std::snprintf(want, sizeof want, "netkit.%s=", key);
    for (const char *at = std::strstr(line, want); at; at = std::strstr(at + 1, want))
        if (at == line || at[-1] == ' ')
            return std::atol(at + std::strlen(want));
    return fallback;
}

long long nowns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool loopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    const bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && ((ifr.ifr_flags |= IFF_UP), ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return ok;
}

// Starts argv with standard output and error into OUT: its pid.
pid_t spawn(char *const argv[])
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(OUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

// Runs argv as spawn does, prints how long it took and how it ended, then
// what it wrote.
void run(int round, const char *name, char *const argv[])
{
    std::fflush(stdout); // before the clock starts: the console is slow
    const long long t0 = nowns();
    const pid_t pid = spawn(argv);
    int st = 0;
    rusage ru{};
    while (pid > 0 && wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    const long long ns = nowns() - t0;
    std::printf("netkit-bench: run %d %s ns %lld exit %d user us %ld system us %ld\n", round, name, ns,
                pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1,
                static_cast<long>(ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec),
                static_cast<long>(ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec));
    if (FILE *f = std::fopen(OUT, "r")) {
        char l[256];
        while (std::fgets(l, sizeof l, f))
            std::printf("%s> %s", name, l);
        std::fclose(f);
    }
}

// The field key ("Rss:") of /proc/<pid>/smaps_rollup, in kB; -1 where there
// is none.
long rollup(pid_t pid, const char *key)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return -1;
    long kb = -1;
    char l[256];
    while (kb < 0 && std::fgets(l, sizeof l, f))
        if (std::strncmp(l, key, std::strlen(key)) == 0)
            kb = std::atol(l + std::strlen(key));
    std::fclose(f);
    return kb;
}

// Runs `program -c 3 127.0.0.1` and reads its memory after 1.5 s, when it
// has sent two requests and had their replies.
void memory(const char *program)
{
    if (access(program, X_OK) != 0)
        return;
    const char *const argv[] = {program, "-c", "3", "127.0.0.1", nullptr};
    const pid_t pid = spawn(const_cast<char *const *>(argv));
    if (pid < 0)
        return;
    const timespec half{1, 500000000};
    nanosleep(&half, nullptr);
    const long rss = rollup(pid, "Rss:"), own = rollup(pid, "Anonymous:");
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::printf("netkit-bench: memory %s rss kB %ld private kB %ld exit %d\n", program, rss, own,
                WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

// The code symbols of /proc/kallsyms ("address t name"), one a line.
void kallsyms()
{
    std::printf("netkit-bench: kallsyms\n");
    if (FILE *f = std::fopen("/proc/kallsyms", "r")) {
        char l[256];
        while (std::fgets(l, sizeof l, f))
            if ((l[9] == 't' || l[9] == 'T') && !std::strchr(l, '['))
                std::fputs(l, stdout);
        std::fclose(f);
    }
    std::printf("netkit-bench: kallsyms end\n");
}

} // namespace

int main()
{
    mkdir("/proc", 0755);
    mkdir("/dev", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    const int con = open("/dev/console", O_RDWR | O_NOCTTY);
    if (con >= 0) {
        for (int i = 0; i < 3; ++i)
            dup2(con, i);
    }
    const long rounds = cmdline("rounds", 7);
    const long cycles = cmdline("cycles", 3000);
    const long only = cmdline("only", 0);
    if (cmdline("kallsyms", 0))
        kallsyms();
    std::printf("netkit-bench: rounds %ld cycles %ld\n", rounds, cycles);
    if (!loopback())
        std::printf("netkit-bench: loopback: %s\n", std::strerror(errno));

    char n[24], warm[24];
    std::snprintf(n, sizeof n, "%ld", cycles);
    std::snprintf(warm, sizeof warm, "%ld", cycles / 10 + 1);
    struct Prog {
        const char *name;
        const char *argv[8];
    } const progs[] = {
        {"ping", {"/bin/ping", "-f", "-q", "-c", "#", "127.0.0.1", nullptr}},
        {"ref", {"/bin/refping", "-F", "#", nullptr}},
        {"ping6", {"/bin/ping", "-f", "-q", "-c", "#", "::1", nullptr}},
        {"ref6", {"/bin/refping", "-6", "-F", "#", nullptr}},
    };
    constexpr int NPROGS = sizeof progs / sizeof progs[0];
    // Each program twice a round, the pair of a family as A B B A (a drift
    // of the host's load within a round falls on both alike), and the
    // rounds in turn in the opposite order.
    static const int orders[2][2 * NPROGS] = {{0, 1, 1, 0, 2, 3, 3, 2}, {3, 2, 2, 3, 1, 0, 0, 1}};
    for (int r = 0; r <= rounds; ++r) {
        for (int k = 0; k < 2 * NPROGS; ++k) {
            const int i = orders[r % 2][k];
            if (only && only != i + 1)
                continue;
            const Prog &p = progs[i];
            char *argv[8];
            for (int a = 0; a < 8; ++a)
                argv[a] = const_cast<char *>(p.argv[a] && std::strcmp(p.argv[a], "#") == 0 ? (r ? n : warm) : p.argv[a]);
            run(r, p.name, argv);
        }
    }
    memory("/bin/ping");
    memory("/bin/ping-dynamic");
    std::printf("netkit-bench: done\n");
    std::fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    _exit(1);
}
