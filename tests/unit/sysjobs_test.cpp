// The test image's init's job handling: as the parent of every orphan it
// reaps both the jobs and the orphans, and each job's end is seen however
// its reaping falls among theirs.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../system/jobs.h"
#include "slowdown.h"

namespace {

using namespace sysinit;

// Makes this process the parent of its descendants' orphans, as an init
// is, for the test's time.
struct Subreaper {
    Subreaper()
    {
        ok = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        err = errno;
    }
    ~Subreaper()
    {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    bool ok;
    int err; // EINVAL where the request is unknown: qemu-user refuses it
};

// qemu-user runs the unit tests of a cross build and refuses the request;
// the targets' own kernels run them.
#define REQUIRE_SUBREAPER(sr)                                                                       \
    do {                                                                                            \
        if (!(sr).ok && (sr).err == EINVAL)                                                         \
            GTEST_SKIP() << "not under emulation: qemu-user refuses prctl(PR_SET_CHILD_SUBREAPER)"; \
        ASSERT_TRUE((sr).ok) << std::strerror((sr).err);                                            \
    } while (0)

// A job forked from here, in a process group of its own as start() makes
// one; the child runs body and exits with what it returns.
template <class F> Job forked(const char *label, F body)
{
    Job j;
    j.label = label;
    j.started = nowms();
    j.pid = fork();
    if (j.pid == 0) {
        setpgid(0, 0);
        _exit(body());
    }
    if (j.pid > 0)
        setpgid(j.pid, j.pid);
    return j;
}

bool nochildren() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// A job that ends while a pass reaps orphans: it leaves n orphans that end
// at once, and ends itself as soon as the first of them has been reaped,
// while the others still wait to be. The job is this process's older
// child, so the next wait for any child finds it first.
TEST(SysJobs, AJobThatEndsWhileOrphansAreReapedIsSeenEnded)
{
    Subreaper sr;
    REQUIRE_SUBREAPER(sr);
    constexpr int n = 200;
    std::vector<Job> jobs;
    jobs.push_back(forked("ends", [] {
        int p[2];
        if (pipe(p) < 0)
            return 1;
        const pid_t m = fork();
        if (m == 0) {
            for (int i = 0; i < n; ++i) {
                const pid_t o = fork();
                if (o == 0)
                    _exit(0);
                if (i == 0)
                    (void)!write(p[1], &o, sizeof o);
            }
            _exit(0);
        }
        pid_t first = -1;
        if (m < 0 || read(p[0], &first, sizeof first) != static_cast<ssize_t>(sizeof first))
            return 1;
        waitpid(m, nullptr, 0);
        for (const long long end = nowms() + allowance(5000); kill(first, 0) == 0 && nowms() < end;) {
        }
        return 3;
    }));
    ASSERT_GT(jobs[0].pid, 0);
    sleepms(300); // every orphan here and ended
    const long long t0 = nowms();
    finish(jobs, 20);
    EXPECT_WITHIN(nowms() - t0, latest(5000));
    EXPECT_EQ(jobs[0].pid, -1);
    ASSERT_TRUE(WIFEXITED(jobs[0].status)) << jobs[0].status;
    EXPECT_EQ(WEXITSTATUS(jobs[0].status), 3);
    // The orphans that were not reaped with it (a slow machine's last ones).
    for (const long long end = nowms() + allowance(5000); !nochildren() && nowms() < end; sleepms(10))
        collect(jobs);
    EXPECT_TRUE(nochildren());
}

// A job past its time, or one its watcher gives up on, is killed with what
// it started: nothing of it runs on.
TEST(SysJobs, AKilledJobEndsWithEverythingItStarted)
{
    Subreaper sr;
    REQUIRE_SUBREAPER(sr);
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "given up by its watcher" : "past its time");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::vector<Job> jobs;
        jobs.push_back(forked("stuck", [&] {
            const pid_t g = fork();
            if (g == 0)
                for (;;)
                    pause();
            (void)!write(p[1], &g, sizeof g);
            for (;;)
                pause();
            return 0;
        }));
        close(p[1]);
        pid_t grandchild = -1;
        ASSERT_EQ(read(p[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
        close(p[0]);
        const long long t0 = nowms();
        const long long until = t0 + 500;
        if (watched)
            finish(jobs, 30, [&](Job &) { return nowms() < until; });
        else
            finish(jobs, 1);
        const long long took = nowms() - t0;
        EXPECT_GE(took, watched ? 500 : 1000);
        EXPECT_WITHIN(took, latest(5000));
        ASSERT_TRUE(WIFSIGNALED(jobs[0].status));
        EXPECT_EQ(WTERMSIG(jobs[0].status), SIGKILL);
        // The grandchild, killed with its group, came here as an orphan and
        // was reaped, or is about to be.
        for (const long long end = nowms() + allowance(2000); !nochildren() && nowms() < end; sleepms(10))
            collect(jobs);
        EXPECT_TRUE(nochildren());
        EXPECT_NE(kill(grandchild, 0), 0);
    }
}

} // namespace
