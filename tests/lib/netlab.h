// Network namespaces and child programs for the end-to-end tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

// True under CI=true: a test that cannot run there is a failure, not a skip.
bool inci();

// Tests that open sockets need root (a namespace, a raw socket, a TUN).
#define REQUIRE_ROOT()                                                                         \
    do {                                                                                       \
        if (geteuid() != 0) {                                                                  \
            if (inci())                                                                        \
                FAIL() << "this test needs root, and CI runs as root";                         \
            GTEST_SKIP() << "needs root (network namespace, raw socket): run the tests as root"; \
        }                                                                                      \
    } while (0)

// Runs fn on a thread of its own that has moved into a new network
// namespace with loopback up; every socket fn opens and every program it
// starts lives there. With hosts set, the thread also gets a mount namespace
// of its own in which /etc/hosts reads as that text. Returns false (with the
// reason in why) when the namespace could not be made.
bool innetns(const std::function<void()> &fn, std::string *why = nullptr, const char *hosts = nullptr);

// Everything readable from a descriptor's file, from its start.
std::string readall(int fd);

// A program started by spawn: standard output and error go to files that
// can be read at any time while it runs.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

struct Ended {
    std::string out;
    std::string err;
    int status = -1;    // exit status, -1 when it did not exit
    int signal = 0;     // signal that ended it
    bool timedout = false; // killed by reap after its time ran out
};

Child spawn(const std::vector<std::string> &argv);
// The same, run as the user uid and group gid with no supplementary groups.
Child spawnas(const std::vector<std::string> &argv, uid_t uid, gid_t gid);
std::string outof(const Child &c);
std::string errof(const Child &c);
// Waits up to timeout_ms for the child to end; kills it (SIGKILL) when the
// time runs out. Always reaps it and closes its files.
Ended reap(Child &c, int timeout_ms);
// Waits up to timeout_ms until the child's standard output holds text.
bool waitout(const Child &c, const std::string &text, int timeout_ms);
// Milliseconds on the monotonic clock.
long long nowms();
void sleepms(int ms);
