// The server's output: its lines for standard output and error, written
// without ever waiting for their reader. What a stalled reader (a paused
// pager, a terminal stopped with Ctrl-S, a journal that has stopped
// reading) cannot take at once is held, up to HOLD_SIZE bytes a stream;
// what finds no room is dropped and counted, and the count is said, in
// its place, once the output flows again. Output that fails (a reader
// that has gone) is given up.
#pragma once

constexpr int HOLD_SIZE = 16384;   // bytes of output held for a stream that cannot take them
constexpr int EXIT_WAIT_MS = 1000; // how long the last lines may take to go out at an exit

// A standard stream's output: the lines its file has not taken yet, from
// held[start] to held[end]; how many lines had no room since the last one
// held; how it is written without waiting (told once, from the file).
enum Way { PLAIN, SOCKET, POLLED };
struct Stream {
    int fd;
    Way way;
    int start;
    int end;
    long dropped;
    char held[HOLD_SIZE];
};
extern Stream out;
extern Stream err;

// Milliseconds on the monotonic clock.
long long nowms();
// Tells, once, how each standard stream is written without waiting.
void streamways();
// printf to s, through its hold.
[[gnu::format(printf, 2, 3)]] void say(Stream &s, const char *format, ...);
// The system's error report on standard error: the label, ": " and the
// system's text for errno.
void report(const char *label);
// The descriptor of s while it holds lines (to wait until it takes more),
// else -1.
int waiting(const Stream &s);
// Writes what s holds as far as its file takes it at once.
void flush(Stream &s);
// Gives what both streams hold at most EXIT_WAIT_MS to go out, then ends
// the server with status 1.
[[noreturn]] void quit();
