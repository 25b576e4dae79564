#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

FILE *realout;
FILE *realerr;
FILE *capout;
FILE *caperr;
// Room for anything one input can make the printers write (a dump of a
// whole 64 KiB datagram takes about 200 KiB). fmemopen streams, unlike
// open_memstream ones, also work unbuffered, as -f makes standard output.
constexpr std::size_t ROOM = 1 << 20;
char outbuf[ROOM];
char errbuf[ROOM];
int markfd = -1;       // read end of the pipe on descriptor 1
std::jmp_buf *exitjmp; // set while the prober's code runs under runcaught
int exitstatus;

} // namespace

extern "C" {
[[noreturn]] void __real_exit(int status);

// The link maps every call of exit() to this one.
[[noreturn]] void __wrap_exit(int status)
{
    if (exitjmp) {
        std::jmp_buf *j = exitjmp;
        exitjmp = nullptr;
        exitstatus = status;
        std::longjmp(*j, 1);
    }
    __real_exit(status);
}

// Reverse lookups answer at once and never leave the process: addresses
// with an even first byte have a name whose length follows the second
// byte (up to 200 characters, past any buffer a printer may hold), the
// others have none.
hostent *__wrap_gethostbyaddr(const void *addr, socklen_t len, int type)
{
    static char name[256];
    static char *aliases[1];
    static char *addrs[2];
    static char addrbuf[4];
    static hostent h;
    if (type != AF_INET || len != 4)
        return nullptr;
    const auto *a = static_cast<const unsigned char *>(addr);
    if (a[0] & 1)
        return nullptr;
    std::size_t n = 1 + a[1] % 200;
    for (std::size_t i = 0; i < n; ++i)
        name[i] = static_cast<char>(i % 8 == 7 ? '.' : 'a' + (a[2] + i) % 26);
    name[n] = '\0';
    std::memcpy(addrbuf, addr, 4);
    addrs[0] = addrbuf;
    addrs[1] = nullptr;
    h.h_name = name;
    h.h_aliases = aliases;
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    h.h_addr_list = addrs;
    return &h;
}
}

void harnessinit()
{
    realout = stdout;
    realerr = stderr;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0 || dup2(p[1], 1) < 0) {
        std::perror("fuzz harness: pipe");
        std::abort();
    }
    close(p[1]);
    markfd = p[0];
}

void begincapture()
{
    capout = fmemopen(outbuf, ROOM, "w");
    caperr = fmemopen(errbuf, ROOM, "w");
    if (!capout || !caperr) {
        std::perror("fuzz harness: fmemopen");
        std::abort();
    }
    stdout = capout;
    stderr = caperr;
}

Output endcapture()
{
    Output o;
    std::fflush(capout);
    std::fflush(caperr);
    const long outlen = std::ftell(capout);
    const long errlen = std::ftell(caperr);
    std::fclose(capout);
    std::fclose(caperr);
    stdout = realout;
    stderr = realerr;
    if (outlen < 0 || errlen < 0 || static_cast<std::size_t>(outlen) >= ROOM ||
        static_cast<std::size_t>(errlen) >= ROOM)
        broken("output larger than the capture holds");
    o.out.assign(outbuf, static_cast<std::size_t>(outlen));
    o.err.assign(errbuf, static_cast<std::size_t>(errlen));
    char b[4096];
    ssize_t n;
    while ((n = read(markfd, b, sizeof b)) > 0)
        o.marks.append(b, static_cast<std::size_t>(n));
    return o;
}

bool runcaught(void (*fn)(void *), void *arg, int &status)
{
    std::jmp_buf j;
    if (setjmp(j)) {
        status = exitstatus;
        return false;
    }
    exitjmp = &j;
    fn(arg);
    exitjmp = nullptr;
    return true;
}

bool printable(const std::string &text)
{
    for (unsigned char c : text)
        if (!((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n'))
            return false;
    return true;
}

void broken(const char *what, const std::string &text)
{
    std::fprintf(realerr ? realerr : stderr, "property broken: %s\n", what);
    if (!text.empty()) {
        std::fputs("output:", realerr ? realerr : stderr);
        for (std::size_t i = 0; i < text.size() && i < 512; ++i)
            std::fprintf(realerr ? realerr : stderr, " %02x", static_cast<unsigned char>(text[i]));
        std::fputs("\n", realerr ? realerr : stderr);
    }
    std::abort();
}
