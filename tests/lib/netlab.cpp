#include "netlab.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool inci()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

const char *program(const char *setting, const char *built)
{
    const char *file = std::getenv(setting);
    return file && *file ? file : built;
}

// The machine an ELF file is built for (e_machine), or -1 for a file that is
// no ELF file or cannot be read.
static int elfmachine(const char *file)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char h[20];
    ssize_t n = pread(fd, h, sizeof h, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, ELFMAG, SELFMAG) != 0)
        return -1;
    return h[EI_DATA] == ELFDATA2MSB ? h[18] << 8 | h[19] : h[19] << 8 | h[18];
}

bool foreign(const char *file)
{
    static const int self = elfmachine("/proc/self/exe");
    int m = elfmachine(file);
    return m >= 0 && m != self;
}

// The name of a machine in its emulator setting: NETKIT_EMULATOR_ARM.
static std::string machinename(int m)
{
    switch (m) {
    case EM_ARM: return "ARM";
    case EM_386: return "I386";
    case EM_X86_64: return "X86_64";
    case EM_AARCH64: return "AARCH64";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PPC";
    case EM_RISCV: return "RISCV";
    default: return "MACHINE" + std::to_string(m);
    }
}

std::vector<std::string> emulator(const char *file, std::string *why)
{
    std::vector<std::string> words;
    if (!foreign(file))
        return words;
    std::string setting = "NETKIT_EMULATOR_" + machinename(elfmachine(file));
    const char *v = std::getenv(setting.c_str());
    // Words separated by blanks, no quoting.
    for (const char *p = v ? v : ""; *p;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char *q = p;
        while (*q && *q != ' ' && *q != '\t')
            ++q;
        if (q > p)
            words.emplace_back(p, q);
        p = q;
    }
    if (words.empty() && why)
        *why = std::string(file) + " is built for another machine and " + setting + " names no emulator";
    return words;
}

std::vector<std::string> command(const std::vector<std::string> &argv, std::string *why)
{
    std::vector<std::string> words;
    if (!argv.empty())
        words = emulator(argv[0].c_str(), why);
    for (const auto &a : argv)
        words.push_back(a);
    return words;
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

// mount(NULL, "/", MS_PRIVATE) needs "/" to be a mount point, and in a
// chroot it need not be. Then no mount made in a namespace of the test's
// own can be kept from reaching the namespace outside (bind-mounting the
// root onto itself would itself reach it), so the kit makes none.
static const char *const NOT_MOUNT_POINT =
    "the test's own mount namespace needs / to be a mount point, and here it is not (a chroot?): "
    "a mount made under it would reach the mount namespace outside; bind-mount the chroot's "
    "directory onto itself before entering it";

const char *nomountns()
{
    static const char *const why = [] {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(unshare(CLONE_NEWNS) < 0 ? 2 : mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ? errno == EINVAL : 0);
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid)
            return static_cast<const char *>(nullptr); // overlay() will tell
        return WIFEXITED(st) && WEXITSTATUS(st) == 1 ? NOT_MOUNT_POINT : nullptr;
    }();
    return why;
}

bool overlay(const char *path, const std::string &text, std::string *why)
{
    auto fail = [&](const char *what) {
        if (why)
            *why = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNS) < 0)
        return fail("mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        if (errno != EINVAL || !why)
            return fail("mount namespace");
        *why = NOT_MOUNT_POINT;
        return false;
    }
    char tmp[] = "/tmp/netlab-etc-XXXXXX";
    int fd = mkstemp(tmp);
    if (fd < 0)
        return fail("mkstemp");
    // Readable by every user, as the file it stands for is: a test may run
    // its programs as another user.
    bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    ok = ok && mount(tmp, path, nullptr, MS_BIND, nullptr) == 0;
    // An earlier overlay of the same file is a file already unlinked, which
    // nothing can be mounted on (ENOENT): this namespace's copy of it goes.
    if (!ok && errno == ENOENT) {
        if (umount2(path, MNT_DETACH) == 0)
            ok = mount(tmp, path, nullptr, MS_BIND, nullptr) == 0;
        else
            errno = ENOENT; // no file there at all
    }
    const int err = errno;
    unlink(tmp); // the mount keeps the file alive
    errno = err;
    if (!ok)
        return fail((std::string("bind mount over ") + path).c_str());
    return true;
}

// The name service of a test's namespace, whatever this machine's files
// say: the hosts file (the test's text, or loopback's names alone) before
// a name server that no route leads to, so that a lookup the hosts file
// cannot answer fails at once and sends nothing. (A name server on this
// host's loopback that is not there would answer each query with an ICMP
// message that ping -v reports, looking its sender up again.)
static bool ownnames(const char *hosts, std::string &why)
{
    return overlay("/etc/hosts", hosts ? hosts : "127.0.0.1 localhost\n::1 localhost\n", &why) &&
           overlay("/etc/nsswitch.conf", "hosts: files dns\n", &why) &&
           overlay("/etc/resolv.conf", "nameserver 203.0.113.53\n", &why);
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
        if (!ownnames(hosts, reason))
            return;
        ok = true;
        fn();
    });
    t.join();
    if (why)
        *why = reason;
    return ok;
}

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> r;
    std::size_t from = 0;
    for (std::size_t nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', from)) {
        r.push_back(s.substr(from, nl - from));
        from = nl + 1;
    }
    if (from < s.size())
        r.push_back(s.substr(from));
    return r;
}

std::size_t count(const std::string &s, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
        ++n;
    return n;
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

// The children the tests started and have not reaped yet.
static std::mutex trackedlock;
static std::vector<pid_t> tracked;

// The start time of a process (/proc/<pid>/stat, field 22), which tells it
// from a later one of the same pid; empty when it is gone.
static std::string starttime(pid_t pid)
{
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    const std::string stat = readall(fd);
    close(fd);
    std::size_t at = stat.rfind(')');
    for (int field = 2; at != std::string::npos && field < 22; ++field)
        at = stat.find(' ', at + 1);
    if (at == std::string::npos)
        return "";
    return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

void ownchild(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(125); // the parent died before the request: nobody to end with
}

void track(pid_t pid)
{
    if (pid <= 0)
        return;
    {
        std::lock_guard<std::mutex> hold(trackedlock);
        tracked.push_back(pid);
    }
    // One file per test program, a line per child: "<pid> <start time>".
    const char *dir = std::getenv("NETKIT_SPAWNED");
    if (!dir || !*dir)
        return;
    const std::string line = std::to_string(pid) + " " + starttime(pid) + "\n";
    const std::string file = std::string(dir) + "/" + std::to_string(getpid());
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
}

void untrack(pid_t pid)
{
    std::lock_guard<std::mutex> hold(trackedlock);
    tracked.erase(std::remove(tracked.begin(), tracked.end(), pid), tracked.end());
}

int endchildren(const char *test)
{
    std::vector<pid_t> left;
    {
        std::lock_guard<std::mutex> hold(trackedlock);
        left.swap(tracked);
    }
    int killed = 0;
    for (const pid_t pid : left) {
        // Only a child not reaped yet is touched: a pid reaped elsewhere
        // may belong to another process by now.
        siginfo_t si{};
        if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) < 0)
            continue;
        if (si.si_pid == 0) {
            std::fprintf(stderr, "test kit: %s left pid %d running: killed\n", test, static_cast<int>(pid));
            kill(pid, SIGKILL);
            ++killed;
        }
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return killed;
}

namespace {

class EndsWithItsTest : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &test) override
    {
        endchildren((std::string(test.test_suite_name()) + "." + test.name()).c_str());
    }
};

const bool listening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new EndsWithItsTest);
    return true;
}();

} // namespace

// A child's parent-death signal comes when the thread that forked it ends,
// and a test's namespace thread ends before its children are reaped. So
// one thread that lives as long as the test program forks them all; each
// child moves into the namespaces, root and working directory of the thread
// that asked for it (entering a mount namespace leaves a chroot: the root
// is taken again), and runs child there (it does not return).
struct ForkRequest {
    int net = -1, mnt = -1, root = -1, cwd = -1;
    const std::function<void()> *child = nullptr;
    pid_t pid = -1;
    bool done = false;
};
// Made anew in each process that forks (a child forked from a test has no
// forking thread, and its copies of these may hold the parent's waiters),
// and never destroyed: the forking thread waits on them until the end.
static std::mutex *forklock = nullptr;
static std::condition_variable *forkcv = nullptr;
static ForkRequest *forkasked = nullptr;
static pid_t forkerof = 0;

static void forker()
{
    std::unique_lock<std::mutex> hold(*forklock);
    for (;;) {
        forkcv->wait(hold, [] { return forkasked && !forkasked->done; });
        ForkRequest &r = *forkasked;
        const pid_t parent = getpid();
        r.pid = fork();
        if (r.pid == 0) {
            ownchild(parent);
            if (setns(r.net, CLONE_NEWNET) < 0 || setns(r.mnt, CLONE_NEWNS) < 0 || fchdir(r.root) < 0 ||
                chroot(".") < 0 || fchdir(r.cwd) < 0)
                _exit(124);
            (*r.child)();
            _exit(127);
        }
        r.done = true;
        forkcv->notify_all();
    }
}

static pid_t forkowned(const std::function<void()> &child)
{
    {
        static std::mutex once;
        std::lock_guard<std::mutex> hold(once);
        if (forkerof != getpid()) {
            forkerof = getpid();
            forklock = new std::mutex;
            forkcv = new std::condition_variable;
            forkasked = nullptr;
            std::thread(forker).detach();
        }
    }
    ForkRequest r;
    r.net = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    r.mnt = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    r.root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    r.cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    r.child = &child;
    if (r.net >= 0 && r.mnt >= 0 && r.root >= 0 && r.cwd >= 0) {
        std::unique_lock<std::mutex> hold(*forklock);
        forkcv->wait(hold, [] { return forkasked == nullptr; });
        forkasked = &r;
        forkcv->notify_all();
        forkcv->wait(hold, [&] { return r.done; });
        forkasked = nullptr;
        forkcv->notify_all();
    }
    for (const int fd : {r.net, r.mnt, r.root, r.cwd})
        if (fd >= 0)
            close(fd);
    return r.pid;
}

static Child start(const std::vector<std::string> &argv, uid_t uid, gid_t gid,
                   const std::function<const char *()> &prepare);

Child spawn(const std::vector<std::string> &argv) { return start(argv, static_cast<uid_t>(-1), static_cast<gid_t>(-1), {}); }

Child spawnas(const std::vector<std::string> &argv, uid_t uid, gid_t gid) { return start(argv, uid, gid, {}); }

Child spawnwith(const std::vector<std::string> &argv, const std::function<const char *()> &prepare)
{
    return start(argv, static_cast<uid_t>(-1), static_cast<gid_t>(-1), prepare);
}

static Child start(const std::vector<std::string> &argv, uid_t uid, gid_t gid,
                   const std::function<const char *()> &prepare)
{
    Child c;
    c.out = memfd_create("out", MFD_CLOEXEC);
    c.err = memfd_create("err", MFD_CLOEXEC);
    std::string why;
    const std::vector<std::string> words = command(argv, &why);
    std::vector<char *> args;
    for (const auto &a : words)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The child's reason for not starting the program, if any; the pipe
    // closes by itself when the exec succeeds.
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        report[0] = report[1] = -1;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    c.pid = forkowned([&] {
        dup2(c.out, 1);
        dup2(c.err, 2);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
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
            dprintf(report[1], "becoming %u:%u: %s", unsigned(uid), unsigned(gid), std::strerror(errno));
            _exit(126);
        }
        if (uid != static_cast<uid_t>(-1))
            ownchild(parent); // a change of user clears the request
        if (const char *no = prepare ? prepare() : nullptr) {
            dprintf(report[1], "could not be prepared: %s", no);
            _exit(126);
        }
        if (!why.empty()) {
            dprintf(2, "%s\n", why.c_str());
            dprintf(report[1], "%s", why.c_str());
            _exit(127);
        }
        execvp(args[0], args.data()); // the emulator may be named without its directory
        dprintf(2, "exec %s: %s\n", args[0], std::strerror(errno));
        dprintf(report[1], "exec: %s", std::strerror(errno));
        _exit(127);
    });
    track(c.pid);
    if (report[1] >= 0)
        close(report[1]);
    if (report[0] >= 0) {
        char b[256];
        for (ssize_t n; c.pid > 0 && (n = read(report[0], b, sizeof b)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            c.noexec.append(b, static_cast<std::size_t>(n));
        }
        close(report[0]);
    }
    // A program that never ran is a failure of the test, whatever it checks.
    if (!c.noexec.empty())
        ADD_FAILURE() << argv[0] << " could not be started: " << c.noexec;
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
    long long end = nowms() + allowance(timeout_ms);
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
    untrack(c.pid);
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
    long long end = nowms() + allowance(timeout_ms);
    for (;;) {
        if (outof(c).find(text) != std::string::npos)
            return true;
        if (nowms() >= end)
            return false;
        sleepms(5);
    }
}

Copy::Copy(const char *program)
{
    char tmpl[] = "/tmp/netkit-copy-XXXXXX";
    if (!mkdtemp(tmpl)) {
        why = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir = tmpl;
    chmod(dir.c_str(), 0755);
    const char *base = std::strrchr(program, '/');
    std::string p = dir + "/" + (base ? base + 1 : program);
    int in = open(program, O_RDONLY | O_CLOEXEC);
    int out = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    std::string bytes = in >= 0 ? readall(in) : "";
    // The mode set outright: open's is cut by the umask (077 leaves a copy
    // that the other users it is run as cannot start).
    bool ok = in >= 0 && out >= 0 && !bytes.empty() && fchmod(out, 0755) == 0 &&
              write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    if (ok) {
        path = p;
        return;
    }
    why = "cannot copy " + std::string(program) + " to " + p;
    unlink(p.c_str());
}

Copy::~Copy()
{
    if (!path.empty())
        unlink(path.c_str());
    if (!dir.empty())
        rmdir(dir.c_str());
}
