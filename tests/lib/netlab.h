// Network namespaces and child programs for the end-to-end tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "slowdown.h"

// True under CI=true: a test that cannot run there is a failure, not a skip.
bool inci();

// Why this process cannot give a test a mount namespace of its own whose
// mounts stay inside it, or null when it can.
const char *nomountns();

// Tests that open sockets need root (a namespace, a raw socket, a TUN), and
// a mount namespace of their own for their name service files.
#define REQUIRE_ROOT()                                                                         \
    do {                                                                                       \
        if (geteuid() != 0) {                                                                  \
            if (inci())                                                                        \
                FAIL() << "this test needs root, and CI runs as root";                         \
            GTEST_SKIP() << "needs root (network namespace, raw socket): run the tests as root"; \
        }                                                                                      \
        if (const char *nomount_ = nomountns()) {                                              \
            if (inci())                                                                        \
                FAIL() << nomount_;                                                            \
            GTEST_SKIP() << nomount_;                                                          \
        }                                                                                      \
    } while (0)

// The programs under test. By default the files of this build; a setting
// in the environment names another file instead (a cross build's, say):
// NETKIT_PING, NETKIT_PING_HANDED (the prober with its count of handled
// datagrams), NETKIT_SERVER, NETKIT_CLIENT.
const char *program(const char *setting, const char *built);
#define PING_BIN program("NETKIT_PING", NETKIT_BUILT_PING)
#define PING_HANDED_BIN program("NETKIT_PING_HANDED", NETKIT_BUILT_PING_HANDED)
#define SERVER_BIN program("NETKIT_SERVER", NETKIT_BUILT_SERVER)
#define CLIENT_BIN program("NETKIT_CLIENT", NETKIT_BUILT_CLIENT)

// The command that runs file: empty for a file this machine runs itself; for
// an ELF file built for another machine, the words of the emulator setting
// for that machine (NETKIT_EMULATOR_ARM, NETKIT_EMULATOR_I386, ...), e.g.
// "qemu-arm -L /usr/arm-linux-gnueabihf". Unset, it is empty, why says so.
std::vector<std::string> emulator(const char *file, std::string *why = nullptr);
// True when file is an ELF file of another machine than this one.
bool foreign(const char *file);
// argv as it is executed: the emulator's words first when argv[0] needs one
// (when its setting is missing, argv as it is, and why says what is missing).
std::vector<std::string> command(const std::vector<std::string> &argv, std::string *why = nullptr);

// Skips a test that the emulator cannot carry out when file runs under one;
// run natively, the test runs as usual.
#define SKIP_EMULATED(file, reason)                                  \
    do {                                                             \
        if (foreign(file))                                           \
            GTEST_SKIP() << "not under emulation: " << (reason);     \
    } while (0)

// Why -R cannot run under qemu-user.
#define IP_OPTIONS_EMULATED "-R sets IP_OPTIONS, which qemu-user refuses (\"Protocol not available\")"

// Runs fn on a thread of its own that has moved into a new network
// namespace with loopback up; every socket fn opens and every program it
// starts lives there. The thread also gets a mount namespace of its own in
// which the name service is the namespace's own: /etc/hosts reads as hosts
// (or names loopback alone), and no name server can be reached. Returns
// false (with the reason in why) when the namespace could not be made.
bool innetns(const std::function<void()> &fn, std::string *why = nullptr, const char *hosts = nullptr);

// Gives the calling thread a mount namespace of its own (a copy of the one
// it is in, so earlier overlays stay) in which the file at path reads as
// text; the machine's file is not touched. For a thread made by innetns, and
// every program it starts from then on. False, with the reason in why, when
// it could not be done.
bool overlay(const char *path, const std::string &text, std::string *why = nullptr);

// Everything readable from a descriptor's file, from its start.
std::string readall(int fd);
// The lines of s without their newlines; an unfinished last line too.
std::vector<std::string> lines(const std::string &s);
// How many times what occurs in s, without overlaps.
std::size_t count(const std::string &s, const std::string &what);

// A program started by spawn: standard output and error go to files that
// can be read at any time while it runs.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string noexec; // why the program could not be started; empty once it was
};

struct Ended {
    std::string out;
    std::string err;
    int status = -1;    // exit status, -1 when it did not exit
    int signal = 0;     // signal that ended it
    bool timedout = false; // killed by reap after its time ran out
};

// Starts argv (through command()), its standard input /dev/null, in the
// calling thread's namespaces. The program ends with the test: it is
// killed when the thread that started it ends (the test's namespace
// thread, or the test program killed), and when the test ends, if it is
// still running then. Under CTest (NETKIT_SPAWNED names a directory) its
// pid is recorded there, so that the suite's last test can tell whether
// it outlived the suite (tests/leftovers.sh).
Child spawn(const std::vector<std::string> &argv);
// The same, run as the user uid and group gid with no supplementary groups.
Child spawnas(const std::vector<std::string> &argv, uid_t uid, gid_t gid);
// The same as spawn, after prepare has run in the child just before the exec
// (to close a standard descriptor, say); it returns nullptr, or why it failed.
Child spawnwith(const std::vector<std::string> &argv, const std::function<const char *()> &prepare);
std::string outof(const Child &c);
std::string errof(const Child &c);
// Waits up to timeout_ms (on a native machine: times slowdown()) for the
// child to end; kills it (SIGKILL) when the time runs out. Always reaps it
// and closes its files.
Ended reap(Child &c, int timeout_ms);
// Waits up to timeout_ms (times slowdown()) until the child's standard
// output holds text.
bool waitout(const Child &c, const std::string &text, int timeout_ms);
// Called in a child just forked for a test: it dies when the thread that
// forked it ends, or at once if its parent process was gone before it
// could ask; parent is the forking process's pid.
void ownchild(pid_t parent);
// Records a child of the test, just forked (the parent's side of ownchild):
// killed by pid at the test's end if still running; forgotten once reaped.
void track(pid_t pid);
void untrack(pid_t pid);
// What the end of every test does (test names it): kills by pid each child
// tracked and still running, and reaps every one not reaped yet. Returns
// how many it killed.
int endchildren(const char *test);
// Milliseconds on the monotonic clock.
long long nowms();
void sleepms(int ms);

// A copy of a program in a directory of its own that every user can reach
// (the build tree may lie in a home that is not, such as root's, mode 0700),
// removed again at the end. path is empty and why says why when it failed.
struct Copy {
    explicit Copy(const char *program);
    ~Copy();
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    std::string dir;
    std::string path;
    std::string why;
};
