#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netlab.h"

Captured capture(const std::function<void()> &fn, int timeout_s)
{
    Captured c;
    int out = memfd_create("out", 0);
    int err = memfd_create("err", 0);
    if (out < 0 || err < 0) {
        c.err = "memfd_create failed";
        return c;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        alarm(static_cast<unsigned>(timeout_s));
        fn();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    int st = 0;
    if (pid > 0)
        while (waitpid(pid, &st, 0) < 0) {
        }
    c.out = readall(out);
    c.err = readall(err);
    close(out);
    close(err);
    if (pid > 0 && WIFEXITED(st))
        c.status = WEXITSTATUS(st);
    else if (pid > 0 && WIFSIGNALED(st))
        c.signal = WTERMSIG(st);
    return c;
}
