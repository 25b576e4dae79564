/*
 * A forked child writes into two memory files in place of its standard output and error, and the
 * parent reads them back once it has reaped the child. capturerun builds on capture: the callback
 * it passes prepares and execs the program, and sends the reason for a failure through a pipe that
 * is read after the child has ended.
 */
#include "capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    // Text still buffered at the fork would be copied into the child and show up in its captured
    // output as well.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        ownchild(parent);
        dup2(out, 1);
        dup2(err, 2);
        alarm(static_cast<unsigned>(timeout_s * slowdown())); // a safety limit, not a bound under test
        fn();
        std::fflush(stdout);
        std::fflush(stderr);
        // Skips the exit handlers and static destructors copied from the test program; stdio is
        // not flushed either, hence the two calls above.
        _exit(0);
    }
    track(pid);
    int st = 0;
    if (pid > 0)
        while (waitpid(pid, &st, 0) < 0) {
        }
    untrack(pid);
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

Captured capturerun(const std::vector<std::string> &argv, const std::function<const char *()> &prepare, int timeout_s)
{
    std::string cannot;
    const std::vector<std::string> words = command(argv, &cannot);
    if (!cannot.empty()) {
        ADD_FAILURE() << cannot;
        return Captured{};
    }
    // These pointers lead into words, which must stay unchanged until the exec.
    std::vector<char *> args;
    for (const auto &a : words)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The child's reason for not starting the program, if any; the pipe
    // closes by itself when the exec succeeds.
    int why[2];
    if (pipe2(why, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return Captured{};
    }
    Captured c = capture(
        [&] {
            close(why[0]);
            // Runs after capture has redirected 1 and 2, so a descriptor that prepare redirects
            // stays that way for the program.
            if (const char *no = prepare ? prepare() : nullptr) {
                dprintf(why[1], "could not be prepared: %s", no);
                _exit(126);
            }
            execvp(args[0], args.data());
            dprintf(why[1], "could not be started: exec: %s", std::strerror(errno));
            _exit(127);
        },
        timeout_s);
    // While the parent holds its own write end, the read below would never reach end of file.
    close(why[1]);
    std::string reason;
    char b[256];
    for (ssize_t n; (n = read(why[0], b, sizeof b)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        reason.append(b, static_cast<std::size_t>(n));
    }
    close(why[0]);
    if (!reason.empty())
        ADD_FAILURE() << argv[0] << " " << reason;
    return c;
}

const char *tofull()
{
    const int fd = open("/dev/full", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0)
        return std::strerror(errno);
    close(fd);
    return nullptr;
}
