// The programs the test image's init runs: started with their output in
// files, each in a process group of its own, waited for, and killed with
// everything they started when they outrun their time. The init is also
// the parent of every orphan on the machine, so one wait for any child
// reaps both: a job's status is taken by whichever pass reaps it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// (A namespace of its own: the unit tests link the test kit's clock too.)
namespace sysinit {

struct Job {
    std::string label;
    pid_t pid = -1;         // > 0 while it runs
    std::string out, err;   // the files of its standard output and error
    long long started = 0;  // nowms() at its start
    int status = -1;        // wait status once it ended, -1 while it runs or if lost
    long long ms = 0;       // how long it ran
};

long long nowms();
void sleepms(int ms);
// One line of the init's own on the standard output, after "netkit-system: ".
[[gnu::format(printf, 1, 2)]] void say(const char *fmt, ...);

// Starts argv[0] (a path) with exactly the environment env, its standard
// input /dev/null and its output in the job's files; false (said on the
// standard output) when it could not be forked.
bool start(Job &j, const std::vector<std::string> &argv, const std::vector<std::string> &env);

// Reaps every child that has ended, without waiting: a job's wait status
// and time are recorded in it, any other child is an orphan and goes.
// Returns how many jobs still run.
int collect(std::vector<Job> &jobs);

// Waits for the jobs, calling watch(job) on each running one every pass
// (20 ms apart), until every one has ended. A job still running limit_s
// after this call, or one that watch() marks by returning false, is killed
// (SIGKILL to its process group) and said to be; one not gone 10 s after
// that is given up and left with status -1.
void finish(std::vector<Job> &jobs, int limit_s, const std::function<bool(Job &)> &watch = {});

} // namespace sysinit
