// The first and only program of a target's test image (scripts/test-system
// boots it on the target's own kernel). It mounts what the tests need,
// loads the network modules, brings up loopback, does what the kernel
// command line's netkit.role= names, and powers the machine off:
//
//   suite  the machine's slowdown measured (netkit.slowdown= a floor), then
//          the unit and end-to-end tests, in parallel shards (netkit.shards=),
//          each killed if still running after netkit.limit= seconds (on a
//          native machine) times the slowdown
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
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jobs.h"

namespace {

using namespace sysinit;

constexpr const char *HOST_ADDRESS = "192.0.2.1";
constexpr const char *BOARD_ADDRESS = "192.0.2.2";
constexpr int STEP_LIMIT_S = 60; // a board command, times the slowdown
// A test is allowed what CTest allows an end-to-end test on a native
// machine, times this machine's slowdown; one still running then is stuck.
constexpr int TEST_LIMIT_S = 120;
constexpr int MEASURE_LIMIT_S = 300; // the measurement of the slowdown, a few seconds
constexpr int DEVICE_WAIT_MS = 10000;

[[noreturn]] void poweroff()
{
    std::fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    // Only if the power-off failed: the kernel stops when init ends.
    _exit(1);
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

// How many times slower than a native machine this one runs the suite:
// measured at the start of the suite (/bin/slowdown, see
// tests/lib/slowdown.h), and at least the kernel command line's
// netkit.slowdown= (a floor, 1 by default; "=N" is the figure as it stands,
// with nothing measured). 1 until measured.
double slowdownfigure = 1;

// "3" or "2.5", 1 to 100, as a figure; 0 for anything else.
double figureof(const std::string &text)
{
    char *end = nullptr;
    const double v = text.empty() || text[0] < '0' || text[0] > '9' ? 0 : std::strtod(text.c_str(), &end);
    return end && (*end == '\0' || *end == '\n') && v >= 1 && v <= 100 ? v : 0;
}

// The environment of every program the init starts.
std::vector<std::string> environment()
{
    char figure[32];
    std::snprintf(figure, sizeof figure, "=%.1f", slowdownfigure);
    return {
        "PATH=/bin",
        "HOME=/tmp",
        "CI=true",
        "GTEST_COLOR=no",
        "NETKIT_PING=/bin/ping",
        "NETKIT_PING_HANDED=/bin/ping_handed",
        "NETKIT_SERVER=/bin/server",
        "NETKIT_CLIENT=/bin/client",
        // The tests' bounds of time and rate grow by this figure.
        std::string("NETKIT_SLOWDOWN=") + figure,
    };
}

bool run(Job &j, const std::vector<std::string> &argv, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> env = environment();
    env.insert(env.end(), extra.begin(), extra.end());
    return start(j, argv, env);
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

// Waits up to wait_ms for the device's link to come up (its carrier): a
// device brought up has no link for a while yet (the i386 host's e1000
// some 2 s), and what is sent meanwhile is lost. The host says it is ready, and the board starts,
// only once it is there; the wait is said.
bool carrier(const std::string &dev, int wait_ms)
{
    const long long start = nowms(), end = start + wait_ms;
    for (;;) {
        if (slurp("/sys/class/net/" + dev + "/carrier").compare(0, 1, "1") == 0) {
            say("%s: link up after %lld ms", dev.c_str(), nowms() - start);
            return true;
        }
        if (nowms() >= end) {
            say("%s: no link after %d ms", dev.c_str(), wait_ms);
            return false;
        }
        sleepms(20);
    }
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

// Measures the machine's slowdown (netkit.slowdown= its floor) and says
// it: "slowdown 4.2 (measured 4.2, floor 1.0): ping -f -q ... in 84.0 ms, ...".
// False when it could not be measured.
bool measure()
{
    const std::string set = cmdline("slowdown", "1");
    const bool exact = !set.empty() && set[0] == '=';
    const double floor = std::max(1.0, figureof(exact ? set.substr(1) : set));
    if (exact) {
        slowdownfigure = floor;
        say("slowdown %.1f (set: netkit.slowdown=%s)", slowdownfigure, set.c_str());
        return true;
    }
    std::vector<Job> jobs(1);
    Job &j = jobs[0];
    j.label = "slowdown";
    j.out = j.err = "/tmp/slowdown.log";
    if (!run(j, {"/bin/slowdown", "/tmp/slowdown"}))
        return false;
    finish(jobs, MEASURE_LIMIT_S);
    const std::string figure = slurp("/tmp/slowdown");
    const std::size_t nl = figure.find('\n');
    const double measured = figureof(figure.substr(0, nl));
    if (measured <= 0) {
        say("slowdown: not measured (%s):", exitof(j.status).c_str());
        show(slurp(j.out));
        return false;
    }
    slowdownfigure = std::max(floor, measured);
    std::string detail = nl == std::string::npos ? "" : figure.substr(nl + 1);
    while (!detail.empty() && detail.back() == '\n')
        detail.pop_back();
    say("slowdown %.1f (measured %.1f, floor %.1f): %s", slowdownfigure, measured, floor, detail.c_str());
    return true;
}

struct Counts {
    int run = 0, passed = 0, failed = 0, skipped = 0;
};

bool starts(const std::string &line, const char *prefix) { return line.compare(0, std::strlen(prefix), prefix) == 0; }

// A line that ends a test: "[       OK ]", "[  FAILED  ]" or "[  SKIPPED ]"
// with the test's name and time.
bool ends(const std::string &line)
{
    const bool timed = line.size() > 4 && line.compare(line.size() - 4, 4, " ms)") == 0;
    return timed && (starts(line, "[       OK ] ") || starts(line, "[  FAILED  ] ") || starts(line, "[  SKIPPED ] "));
}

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

// What a shard's output has shown so far.
struct Tail {
    std::size_t read = 0;  // bytes of the file taken
    std::string partial;   // an unfinished last line
    std::string test;      // the test begun and not ended yet, if any
    long long since = 0;   // when it began, or the last one ended
};

// Takes what the job's output file gained since the last call and says
// each test that ended there as the test program put it:
//   <label>: [       OK ] <test> (N ms)
void progress(const Job &j, Tail &t)
{
    int fd = open(j.out.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char b[8192];
    for (ssize_t n; (n = pread(fd, b, sizeof b, static_cast<off_t>(t.read))) > 0;) {
        t.read += static_cast<std::size_t>(n);
        t.partial.append(b, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t at = 0;
    for (std::size_t nl; (nl = t.partial.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = t.partial.substr(at, nl - at);
        if (starts(line, "[ RUN      ] ")) {
            t.test = line.substr(13);
            t.since = nowms();
        } else if (ends(line)) {
            say("%s: %s", j.label.c_str(), line.c_str());
            t.test.clear();
            t.since = nowms();
        }
    }
    t.partial.erase(0, at);
}

// A user process on the machine but this one, when there is one: its pid
// and command line (the suite's programs must all have ended with it).
std::vector<std::string> leftovers()
{
    std::vector<std::string> v;
    for (const auto &n : names("/proc")) {
        if (n.find_first_not_of("0123456789") != std::string::npos || n == "1")
            continue;
        std::string cmd = slurp("/proc/" + n + "/cmdline");
        if (cmd.empty())
            continue; // a kernel thread
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        v.push_back(n + " " + cmd);
    }
    return v;
}

// The unit tests and the end-to-end tests, the latter in shards that run
// at once (they mostly wait on timers and peers). Says each test as it
// ends; kills a shard whose test runs longer than TEST_LIMIT_S times the
// slowdown, or that still runs after netkit.limit= seconds times it. Then prints
// each program's output and one line per program and shard:
//   result <program> <shard>/<of> <exit> run N passed N failed N skipped N ms N
// after the test it was in, if it ended in one:
//   <program> <shard>/<of>: ended in <test>
// Last, any process left behind fails the suite:
//   left behind: <pid> <command line>
// The end-to-end tests that set the machine's wall clock (clock_test.cpp).
#define CLOCK_TESTS "PingClockStep.*"

bool suite()
{
    int shards = std::atoi(cmdline("shards", "4").c_str());
    if (shards < 1 || shards > 32)
        shards = 4;
    if (!measure())
        return false;
    // Seconds after which a shard still running is killed: on a native
    // machine, times the slowdown.
    int native = std::atoi(cmdline("limit", "240").c_str());
    if (native < 1)
        native = 240;
    const int limit = static_cast<int>(native * slowdownfigure + 0.5);
    const int testlimit = static_cast<int>(TEST_LIMIT_S * slowdownfigure + 0.5);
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
    say("suite: %zu programs at once, each test within %d s, all within %d s", jobs.size(), testlimit, limit);
    std::vector<Tail> tails(jobs.size());
    std::size_t k = 0;
    for (const Part &p : parts)
        for (int i = 0; i < p.of; ++i, ++k) {
            run(jobs[k], {std::string("/bin/") + p.program},
                {"GTEST_TOTAL_SHARDS=" + std::to_string(p.of), "GTEST_SHARD_INDEX=" + std::to_string(i),
                 "GTEST_FILTER=-" CLOCK_TESTS});
            tails[k].since = jobs[k].started;
        }
    const auto watch = [&](std::vector<Job> &js, std::size_t first) {
        return [&js, &tails, first, testlimit](Job &j) {
            Tail &t = tails[first + static_cast<std::size_t>(&j - js.data())];
            progress(j, t);
            if (t.test.empty() || nowms() - t.since < testlimit * 1000LL)
                return true;
            say("%s: %s still running after %d s, killed", j.label.c_str(), t.test.c_str(), testlimit);
            return false;
        };
    };
    finish(jobs, limit, watch(jobs, 0));
    // The tests that set the machine's wall clock, alone once the others
    // are done, so that no other test sees it step.
    {
        std::vector<Job> alone(1);
        alone[0].label = "e2e_clock 1/1";
        alone[0].out = alone[0].err = "/tmp/e2e_clock.log";
        tails.emplace_back();
        say("suite: the tests that set the clock, alone");
        run(alone[0], {"/bin/e2e_tests"}, {"GTEST_FILTER=" CLOCK_TESTS, "NETKIT_OWN_CLOCK=1"});
        tails.back().since = alone[0].started;
        finish(alone, limit, watch(alone, jobs.size()));
        jobs.push_back(alone[0]);
    }
    bool ok = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job &j = jobs[i];
        progress(j, tails[i]);
        say("begin %s", j.label.c_str());
        const std::string out = slurp(j.out);
        show(out);
        Counts c = counts(out);
        const bool exited0 = WIFEXITED(j.status) && WEXITSTATUS(j.status) == 0;
        if (!exited0 && c.failed == 0)
            c.failed = 1; // the program failed outside any test
        // Skips are the script's to judge, by their reasons.
        ok = ok && exited0 && c.failed == 0;
        if (!tails[i].test.empty())
            say("%s: ended in %s", j.label.c_str(), tails[i].test.c_str());
        say("result %s %s run %d passed %d failed %d skipped %d ms %lld", j.label.c_str(),
            exitof(j.status).c_str(), c.run, c.passed, c.failed, c.skipped, j.ms);
    }
    // Whatever the tests started ends with them; anything still here was
    // left behind (and goes now, so the machine can stop).
    for (const auto &p : leftovers()) {
        say("left behind: %s", p.c_str());
        kill(std::atoi(p.c_str()), SIGKILL);
        ok = false;
    }
    std::vector<Job> none;
    collect(none);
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
    if (!run(j, argv))
        return -1;
    finish(jobs, static_cast<int>(STEP_LIMIT_S * slowdownfigure + 0.5));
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

// The kernel's last messages, each line after "kernel> ": what a failed
// machine's kernel said (the console shows only its errors).
void kernelmessages()
{
    std::string log(1 << 17, '\0');
    const int n = klogctl(3 /* read all */, log.data(), static_cast<int>(log.size()));
    if (n <= 0)
        return;
    log.resize(static_cast<std::size_t>(n));
    std::size_t from = log.size();
    for (int k = 0; k <= 30 && from > 0; ++k)
        from = log.rfind('\n', from - 1);
    from = from == std::string::npos ? 0 : from + 1;
    say("kernel messages, the last ones:");
    lines("kernel", '>', log.substr(from));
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
    // The other roles measure nothing: they take netkit.slowdown= as it is.
    const std::string set = cmdline("slowdown", "1");
    slowdownfigure = std::max(1.0, figureof(set[0] == '=' ? set.substr(1) : set));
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
        ok = !dev.empty() && ifup(dev.c_str(), role == "host" ? HOST_ADDRESS : BOARD_ADDRESS) &&
             carrier(dev, DEVICE_WAIT_MS);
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
    if (!ok)
        kernelmessages();
    say("init: %s", ok ? "done" : "FAILED");
    poweroff();
}
