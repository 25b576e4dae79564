/*
 * Runs programs as child processes with their output in files, and kills those that overrun. start
 * forks a job, collect reaps without blocking whatever has ended, and finish repeats collect every
 * PASS_MS until no job runs. They share one mark: a pid above 0 means running, and it goes to -1
 * once the job is reaped, lost or given up.
 */
#include "jobs.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sysinit {

namespace {

constexpr int PASS_MS = 20;
constexpr int KILLED_WAIT_MS = 10000; // for a killed job to be reaped

} // namespace

long long nowms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void sleepms(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep leaves the remaining time in t, so a sleep cut short by a signal goes on for the
    // rest only.
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

void say(const char *fmt, ...)
{
    std::fputs("netkit-system: ", stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool start(Job &j, const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::fflush(stdout);
    // Stays -1 until collect stores a real status; -1 reads as neither exited nor killed by a
    // signal.
    j.status = -1;
    j.started = nowms();
    j.pid = fork();
    if (j.pid < 0) {
        say("fork: %s", std::strerror(errno));
        return false;
    }
    if (j.pid == 0) {
        // A group of its own, so that a kill reaches what it started too.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(j.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        // With one path for both streams the descriptor is shared, so the file is opened and
        // truncated once.
        int err = j.err == j.out ? out : open(j.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        dprintf(2, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // The parent sets the group too: a kill may come before the child ran.
    setpgid(j.pid, j.pid);
    return true;
}

int collect(std::vector<Job> &jobs)
{
    for (;;) {
        int st = 0;
        // Takes any child, also orphans handed to this process when it is init; one that matches
        // no job is reaped and dropped.
        const pid_t r = waitpid(-1, &st, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // No child at all (ECHILD): a job that still counts as running
            // was reaped by someone else, and its status is lost.
            if (r < 0)
                for (Job &j : jobs)
                    if (j.pid > 0) {
                        say("%s: lost (%s)", j.label.c_str(), std::strerror(errno));
                        j.ms = nowms() - j.started;
                        j.pid = -1;
                    }
            break;
        }
        for (Job &j : jobs)
            if (j.pid == r) {
                j.status = st;
                j.ms = nowms() - j.started;
                j.pid = -1;
            }
    }
    int running = 0;
    for (const Job &j : jobs)
        running += j.pid > 0;
    return running;
}

void finish(std::vector<Job> &jobs, int limit_s, const std::function<bool(Job &)> &watch)
{
    const long long end = nowms() + limit_s * 1000LL;
    std::vector<long long> killed(jobs.size(), 0); // when each was killed
    while (collect(jobs) > 0) {
        const long long now = nowms();
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            Job &j = jobs[i];
            if (j.pid <= 0)
                continue;
            if (killed[i] == 0) {
                // watch is asked on every pass until the kill, before the time limit counts; its
                // false kills the job at once, and reporting why is left to it.
                const bool stuck = watch && !watch(j);
                if (!stuck && now < end)
                    continue;
                if (!stuck)
                    say("%s: still running after %d s, killed", j.label.c_str(), limit_s);
                // The negative pid addresses the whole group made in start. The job still counts
                // as running until a later collect reaps it.
                kill(-j.pid, SIGKILL);
                killed[i] = now;
            } else if (now - killed[i] >= KILLED_WAIT_MS) {
                say("%s: killed and still not ended after %d s, given up", j.label.c_str(), KILLED_WAIT_MS / 1000);
                j.ms = now - j.started;
                // Lets the loop end without this job, whose status stays at the -1 from start.
                j.pid = -1;
            }
        }
        sleepms(PASS_MS);
    }
}

} // namespace sysinit
