// The server's output, written without waiting for its reader: see output.h.

#include "output.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

Stream out{1, PLAIN, 0, 0, 0, {}};
Stream err{2, PLAIN, 0, 0, 0, {}};

// Milliseconds on the monotonic clock.
long long nowms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// How each standard stream is written without waiting: a socket (a
// journal's) with a send that does not wait; a pipe, FIFO or terminal
// only when poll says it takes more (a pipe that has room takes up to
// PIPE_BUF bytes whole); a file, or a device such as /dev/null, as it is.
void streamways()
{
    Stream *streams[] = {&out, &err};
    for (Stream *s : streams) {
        struct stat st;
        if (fstat(s->fd, &st) < 0)
            s->way = PLAIN;
        else if (S_ISSOCK(st.st_mode))
            s->way = SOCKET;
        else if (S_ISFIFO(st.st_mode) || isatty(s->fd))
            s->way = POLLED;
        else
            s->way = PLAIN;
    }
}

static long linesof(const char *text, int len)
{
    long n = 0;
    for (int i = 0; i < len; ++i)
        n += text[i] == '\n';
    return n;
}

// Puts text at the end of what s holds, if it fits whole.
static bool append(Stream &s, const char *text, int len)
{
    if (s.end + len > HOLD_SIZE && s.start > 0) {
        memmove(s.held, s.held + s.start, static_cast<size_t>(s.end - s.start));
        s.end -= s.start;
        s.start = 0;
    }
    if (s.end + len > HOLD_SIZE)
        return false;
    memcpy(s.held + s.end, text, static_cast<size_t>(len));
    s.end += len;
    return true;
}

// The line that says how many lines had no room, while s held too much.
static int stallnote(const Stream &s, char *text, size_t size)
{
    return snprintf(text, size, "SERVER: Output stalled: dropped %ld line%s.\n", s.dropped,
                    s.dropped == 1 ? "" : "s");
}

int waiting(const Stream &s)
{
    return s.start < s.end ? s.fd : -1;
}

// Writes what s holds as far as its file takes it at once, whole lines
// each time; once all is out, says what had no room. Output that fails
// (a reader that has gone, a full disk) is given up.
void flush(Stream &s)
{
    for (;;) {
        if (s.start == s.end) {
            s.start = s.end = 0;
            if (s.dropped == 0)
                return;
            char note[96];
            append(s, note, stallnote(s, note, sizeof note));
            s.dropped = 0;
        }
        int len = s.end - s.start;
        if (s.way == POLLED) {
            pollfd p{s.fd, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1)
                return;
            len = len > PIPE_BUF ? PIPE_BUF : len;
            while (len > 1 && s.held[s.start + len - 1] != '\n')
                --len;
        }
        const char *from = s.held + s.start;
        ssize_t n = s.way == SOCKET ? send(s.fd, from, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : write(s.fd, from, static_cast<size_t>(len));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            s.start = s.end = 0;
            return;
        }
        s.start += static_cast<int>(n);
    }
}

// Holds one message (one or more whole lines) for s and writes what it
// can. A message that has no room is dropped and counted; once there is
// room again, the count is said first.
static void hold(Stream &s, const char *text, int len)
{
    if (s.dropped > 0) {
        char note[96];
        const int notelen = stallnote(s, note, sizeof note);
        if (s.end - s.start + notelen + len <= HOLD_SIZE) {
            append(s, note, notelen);
            s.dropped = 0;
        }
    }
    if (s.dropped > 0 || !append(s, text, len))
        s.dropped += linesof(text, len);
    flush(s);
}

void say(Stream &s, const char *format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    const int len = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    hold(s, text, len < 0 ? 0 : len < static_cast<int>(sizeof text) ? len : static_cast<int>(sizeof text) - 1);
}

void report(const char *label)
{
    say(err, "%s: %s\n", label, strerror(errno));
}

[[noreturn]] void quit()
{
    for (const long long end = nowms() + EXIT_WAIT_MS;;) {
        pollfd p[2] = {{waiting(out), POLLOUT, 0}, {waiting(err), POLLOUT, 0}};
        const long long left = end - nowms();
        if ((p[0].fd < 0 && p[1].fd < 0) || left <= 0)
            break;
        poll(p, 2, static_cast<int>(left));
        flush(out);
        flush(err);
    }
    exit(1);
}

