// The first and only program of a target's test image (scripts/test-system
// boots it on the target's own kernel). It mounts what the tests need,
// loads the network modules, brings up loopback, does what the kernel
// command line's netkit.role= names, and powers the machine off:
//
//   suite  the unit and end-to-end tests, in parallel shards (netkit.shards=),
//          each killed if still running after netkit.limit= seconds
//   host   the deployed pair's host: its device at 192.0.2.1, server run
//          until the machine is stopped
//   board  the deployed pair's board: its device at 192.0.2.2, the board's
//          commands against the host, one after another
//   run    one command of one's own, netkit.run= with commas for blanks
//          (netkit.run=ping,-c,3,127.0.0.1), its device (if any) at
//          192.0.2.2 as on the board
//
// Everything it reports goes to the console: its own lines begin with
// "netkit-system: ", a command's output lines with the step's name and
// "> " (standard output) or "! " (standard error).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *HOST_ADDRESS = "192.0.2.1";
constexpr const char *BOARD_ADDRESS = "192.0.2.2";
constexpr int STEP_LIMIT_S = 60;    // likewise a board command
constexpr int DEVICE_WAIT_MS = 10000;

[[gnu::format(printf, 1, 2)]] void say(const char *fmt, ...)
{
    std::fputs("netkit-system: ", stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void poweroff()
{
    std::fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    // Only if the power-off failed: the kernel stops when init ends.
    _exit(1);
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

// /tmp keeps extended attributes (security.capability for the privilege
// test); /dev comes from the kernel, /dev/net/tun with it once tun is in.
bool mountall()
{
    struct Fs {
        const char *type, *dir;
        unsigned long flags;
        const char *opts;
    } const fs[] = {
        {"proc", "/proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
        {"sysfs", "/sys", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
        {"devtmpfs", "/dev", MS_NOSUID, nullptr},
        // The tests run setuid-root copies of ping from here.
        {"tmpfs", "/tmp", MS_NODEV, "mode=1777"},
    };
    bool ok = true;
    for (const Fs &f : fs) {
        mkdir(f.dir, 0755);
        if (mount(f.type, f.dir, f.type, f.flags, f.opts) < 0 && errno != EBUSY) {
            // No console may be open yet: the report waits for it.
            ok = false;
        }
    }
    return ok;
}

// The kernel opens the console for init only when the image has a
// /dev/console; this one has no device files, so init opens it itself.
void console()
{
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0)
        return;
    for (int i = 0; i < 3; ++i)
        dup2(fd, i);
    if (fd > 2)
        close(fd);
}

// The value of netkit.<key>= on the kernel command line, or fallback.
std::string cmdline(const char *key, const char *fallback)
{
    std::string line;
    int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char b[1024];
        ssize_t n = read(fd, b, sizeof b);
        if (n > 0)
            line.assign(b, static_cast<std::size_t>(n));
        close(fd);
    }
    const std::string want = std::string("netkit.") + key + "=";
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find_first_of(" \n", at);
        if (end == std::string::npos)
            end = line.size();
        if (line.compare(at, want.size(), want) == 0)
            return line.substr(at + want.size(), end - at - want.size());
        at = end + 1;
    }
    return fallback;
}

// Sorted names in dir (without . and ..).
std::vector<std::string> names(const char *dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir);
    if (!d)
        return v;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            v.emplace_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// Every module in /modules, in the order of their names (the image names
// them so that each comes after those it needs).
bool loadmodules()
{
    bool ok = true;
    for (const auto &n : names("/modules")) {
        const std::string path = "/modules/" + n;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (syscall(SYS_finit_module, fd, "", 0) < 0 && errno != EEXIST)) {
            say("module %s: %s", n.c_str(), std::strerror(errno));
            ok = false;
        }
        if (fd >= 0)
            close(fd);
    }
    return ok;
}

// Gives the device an IPv4 address with a /24 netmask (unless address is
// null) and brings it up.
bool ifup(const char *dev, const char *address)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say("socket: %s", std::strerror(errno));
        return false;
    }
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev);
    bool ok = true;
    const char *what = "";
    if (address) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sin.sin_addr);
        std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
        ok = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
        what = "address";
        if (ok) {
            inet_pton(AF_INET, "255.255.255.0", &sin.sin_addr);
            std::memcpy(&ifr.ifr_netmask, &sin, sizeof sin);
            ok = ioctl(fd, SIOCSIFNETMASK, &ifr) == 0;
            what = "netmask";
        }
    }
    if (ok) {
        what = "flags";
        ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP;
        ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok)
        say("%s %s: %s", dev, what, std::strerror(errno));
    close(fd);
    return ok;
}

// The machine's Ethernet device: the first network device but loopback,
// waited for up to wait_ms.
std::string ethernet(int wait_ms)
{
    const long long end = nowms() + wait_ms;
    for (;;) {
        for (const auto &n : names("/sys/class/net"))
            if (n != "lo")
                return n;
        if (nowms() >= end)
            return "";
        sleepms(50);
    }
}

// A started program whose standard output and error go to files.
struct Job {
    std::string label;
    pid_t pid = -1;
    std::string out, err;   // the files
    long long started = 0;
    int status = -1;        // wait status once it ended
    long long ms = 0;
};

// The environment of every program the init starts.
std::vector<std::string> &environment()
{
    static std::vector<std::string> env{
        "PATH=/bin",
        "HOME=/tmp",
        "CI=true",
        "GTEST_COLOR=no",
        "NETKIT_PING=/bin/ping",
        "NETKIT_PING_HANDED=/bin/ping_handed",
        "NETKIT_SERVER=/bin/server",
        "NETKIT_CLIENT=/bin/client",
        // Emulated on a loaded host, this machine runs the tests some times
        // slower than a native one: their allowances for lateness grow by
        // this factor (it stays within the shards' time limit).
        "NETKIT_SLOWDOWN=3",
    };
    return env;
}

bool start(Job &j, const std::vector<std::string> &argv, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> envs = environment();
    envs.insert(envs.end(), extra.begin(), extra.end());
    std::vector<char *> args, env;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : envs)
        env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    std::fflush(stdout);
    j.started = nowms();
    j.pid = fork();
    if (j.pid < 0) {
        say("fork: %s", std::strerror(errno));
        return false;
    }
    if (j.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(j.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int err = j.err == j.out ? out : open(j.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execve(args[0], args.data(), env.data());
        dprintf(2, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    return true;
}

// Waits for every job until limit_s has passed since the first started;
// kills (SIGKILL) and reaps those still running then.
void finish(std::vector<Job> &jobs, int limit_s)
{
    long long end = nowms() + limit_s * 1000LL;
    for (;;) {
        bool running = false;
        for (Job &j : jobs) {
            if (j.pid <= 0)
                continue;
            int st;
            pid_t r = waitpid(j.pid, &st, WNOHANG);
            if (r == j.pid) {
                j.status = st;
                j.ms = nowms() - j.started;
                j.pid = -1;
            } else {
                running = true;
            }
        }
        // Orphans of the tests come to init: reap them too.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!running)
            return;
        if (nowms() >= end) {
            for (Job &j : jobs)
                if (j.pid > 0) {
                    say("%s: still running after %d s, killed", j.label.c_str(), limit_s);
                    kill(j.pid, SIGKILL);
                }
            end = nowms() + 60000;
        }
        sleepms(20);
    }
}

std::string slurp(const std::string &path)
{
    std::string r;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return r;
    char b[8192];
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;)
        r.append(b, static_cast<std::size_t>(n));
    close(fd);
    return r;
}

void show(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string exitof(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "not ended";
}

// ---- The suite ----

struct Counts {
    int run = 0, passed = 0, failed = 0, skipped = 0;
};

bool starts(const std::string &line, const char *prefix) { return line.compare(0, std::strlen(prefix), prefix) == 0; }

// What a test program's output says of each test: a "[ RUN      ]" line
// starts one, an "[       OK ]", "[  FAILED  ]" or "[  SKIPPED ]" line with
// its time ends it. A test that started and never ended (the program died
// in it) is a failed one.
Counts counts(const std::string &out)
{
    Counts c;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const bool timed = line.size() > 4 && line.compare(line.size() - 4, 4, " ms)") == 0;
        if (starts(line, "[ RUN      ] "))
            ++c.run;
        else if (timed && starts(line, "[       OK ] "))
            ++c.passed;
        else if (timed && starts(line, "[  FAILED  ] "))
            ++c.failed;
        else if (timed && starts(line, "[  SKIPPED ] "))
            ++c.skipped;
    }
    c.failed += c.run - c.passed - c.failed - c.skipped;
    return c;
}

// The unit tests and the end-to-end tests, the latter in shards that run
// at once (they mostly wait on timers and peers). Prints each program's
// output, then one line per program and shard:
//   result <program> <shard>/<of> <exit> run N passed N failed N skipped N ms N
bool suite()
{
    int shards = std::atoi(cmdline("shards", "4").c_str());
    if (shards < 1 || shards > 32)
        shards = 4;
    // Seconds after which a shard still running is killed.
    int limit = std::atoi(cmdline("limit", "900").c_str());
    if (limit < 1)
        limit = 900;
    std::vector<Job> jobs;
    struct Part {
        const char *program;
        int of;
    } const parts[] = {{"unit_tests", 1}, {"e2e_tests", shards}};
    for (const Part &p : parts)
        for (int i = 0; i < p.of; ++i) {
            Job j;
            j.label = std::string(p.program) + " " + std::to_string(i + 1) + "/" + std::to_string(p.of);
            j.out = j.err = "/tmp/" + std::string(p.program) + "-" + std::to_string(i) + ".log";
            jobs.push_back(j);
        }
    say("suite: %zu programs at once", jobs.size());
    std::size_t k = 0;
    for (const Part &p : parts)
        for (int i = 0; i < p.of; ++i, ++k)
            start(jobs[k], {std::string("/bin/") + p.program},
                  {"GTEST_TOTAL_SHARDS=" + std::to_string(p.of), "GTEST_SHARD_INDEX=" + std::to_string(i)});
    finish(jobs, limit);
    bool ok = true;
    for (const Job &j : jobs) {
        say("begin %s", j.label.c_str());
        const std::string out = slurp(j.out);
        show(out);
        Counts c = counts(out);
        const bool exited0 = WIFEXITED(j.status) && WEXITSTATUS(j.status) == 0;
        if (!exited0 && c.failed == 0)
            c.failed = 1; // the program failed outside any test
        // Skips are the script's to judge, by their reasons.
        ok = ok && exited0 && c.failed == 0;
        say("result %s %s run %d passed %d failed %d skipped %d ms %lld", j.label.c_str(),
            exitof(j.status).c_str(), c.run, c.passed, c.failed, c.skipped, j.ms);
    }
    return ok;
}

// ---- The deployed pair ----

// Prints a file's lines, each after the step's name and mark.
void lines(const std::string &name, char mark, const std::string &text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::printf("%s%c %.*s\n", name.c_str(), mark, static_cast<int>(end - at), text.data() + at);
        at = end + 1;
    }
    std::fflush(stdout);
}

// Runs one of the board's commands and prints what it wrote and how it
// ended:
//   run <name>: <argv...>
//   <name>> <line of standard output>
//   <name>! <line of standard error>
//   status <name> <exit> ms N
int step(const std::string &name, const std::vector<std::string> &argv)
{
    std::string shown;
    for (const auto &a : argv)
        shown += " " + a;
    say("run %s:%s", name.c_str(), shown.c_str());
    std::vector<Job> jobs(1);
    Job &j = jobs[0];
    j.label = name;
    j.out = "/tmp/" + name + ".out";
    j.err = "/tmp/" + name + ".err";
    if (!start(j, argv))
        return -1;
    finish(jobs, STEP_LIMIT_S);
    lines(name, '>', slurp(j.out));
    lines(name, '!', slurp(j.err));
    say("status %s %s ms %lld", name.c_str(), exitof(j.status).c_str(), j.ms);
    return WIFEXITED(j.status) ? WEXITSTATUS(j.status) : -1;
}

void board(const std::string &dev)
{
    const std::string host = HOST_ADDRESS;
    // As a script waits for the host and then uses it: "ping ... && client".
    if (step("wait", {"/bin/ping", "-w", "5", "-c", "1", host}) == 0)
        step("then", {"/bin/client", host});
    else
        say("status then not run");
    step("count", {"/bin/ping", "-c", "3", host});
    step("route", {"/bin/ping", "-R", "-c", "1", host});
    step("device", {"/bin/ping", "-I", dev, "-c", "2", host});
    step("client", {"/bin/client", host});
    say("board done");
}

// Runs server, its output printed line by line as it comes, until the
// machine is stopped from outside.
void host()
{
    int out[2];
    if (pipe(out) < 0) {
        say("pipe: %s", std::strerror(errno));
        return;
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        char *const argv[] = {const_cast<char *>("/bin/server"), nullptr};
        std::vector<char *> env;
        for (const auto &e : environment())
            env.push_back(const_cast<char *>(e.c_str()));
        env.push_back(nullptr);
        execve(argv[0], argv, env.data());
        dprintf(2, "exec /bin/server: %s\n", std::strerror(errno));
        _exit(127);
    }
    close(out[1]);
    say("host ready");
    std::string pending;
    char b[512];
    for (ssize_t n; (n = read(out[0], b, sizeof b)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        pending.append(b, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            lines("server", '>', pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    say("status server %s", exitof(st).c_str());
}

} // namespace

int main()
{
    const bool mounted = mountall();
    console();
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    say("init: kernel up");
    if (!mounted)
        say("init: a file system could not be mounted");
    const std::string role = cmdline("role", "suite");
    bool ok = loadmodules() && ifup("lo", nullptr);
    if (ok && role == "suite") {
        ok = suite();
    } else if (ok && role == "run") {
        const std::string dev = ethernet(2000);
        if (!dev.empty() && ifup(dev.c_str(), BOARD_ADDRESS))
            say("run: %s at %s", dev.c_str(), BOARD_ADDRESS);
        std::vector<std::string> argv;
        const std::string words = cmdline("run", "");
        for (std::size_t at = 0; at < words.size();) {
            std::size_t end = words.find(',', at);
            if (end == std::string::npos)
                end = words.size();
            argv.push_back(words.substr(at, end - at));
            at = end + 1;
        }
        if (!argv.empty() && argv[0].find('/') == std::string::npos)
            argv[0] = "/bin/" + argv[0];
        ok = !argv.empty() && step("run", argv) >= 0;
    } else if (ok && (role == "host" || role == "board")) {
        const std::string dev = ethernet(DEVICE_WAIT_MS);
        ok = !dev.empty() && ifup(dev.c_str(), role == "host" ? HOST_ADDRESS : BOARD_ADDRESS);
        say("%s: %s at %s", role.c_str(), dev.empty() ? "(no device)" : dev.c_str(),
            role == "host" ? HOST_ADDRESS : BOARD_ADDRESS);
        if (ok && role == "host")
            host();
        else if (ok)
            board(dev);
    } else if (ok) {
        say("init: unknown role %s", role.c_str());
        ok = false;
    }
    say("init: %s", ok ? "done" : "FAILED");
    poweroff();
}
