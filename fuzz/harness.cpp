/*
 * Lets a fuzz target run the prober's code in-process and compare what it did with the model.
 * After harnessinit has put a pipe on descriptor 1, a check calls begincapture, runs the code, and
 * takes the text and flood marks from endcapture; a mismatch aborts. Calls to exit() come back
 * through runcaught, and host name lookups are computed from the address bytes. The helpers in the
 * second half turn input bytes into settings, and lay down the same starting state in the prober's
 * globals and in a model::Run.
 */
#include "harness.h"

#include "model.h"
#include "ping.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The streams as they were before any capture. Failure messages go to realerr, because stderr
// itself may point into errbuf at that moment.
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
        // The status travels in a global because longjmp cannot deliver 0: setjmp would return 1
        // instead, and an exit(0) would look like an exit(1).
        exitstatus = status;
        std::longjmp(*j, 1);
    }
    __real_exit(status);
}

// Reverse lookups answer at once and never leave the process, by the
// rule of fakename.
hostent *__wrap_gethostbyaddr(const void *addr, socklen_t len, int type)
{
    // Static, as the result has to outlive the call; the next lookup overwrites it. The single
    // null in aliases is an empty list.
    static char *aliases[1];
    static char *addrs[2];
    static char addrbuf[16];
    static hostent h;
    const auto *a = static_cast<const std::uint8_t *>(addr);
    const char *name = type == AF_INET && len == 4     ? fakename(a)
                       : type == AF_INET6 && len == 16 ? fakename6(a)
                                                       : nullptr;
    if (!name)
        return nullptr;
    // Fits addrbuf: a name was found, so len is 4 or 16.
    std::memcpy(addrbuf, addr, len);
    addrs[0] = addrbuf;
    addrs[1] = nullptr;
    h.h_name = const_cast<char *>(name);
    h.h_aliases = aliases;
    h.h_addrtype = type;
    h.h_length = static_cast<int>(len);
    h.h_addr_list = addrs;
    return &h;
}

int __real_getnameinfo(const sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                       socklen_t servlen, int flags);

// Numeric text as the C library gives it; names by the same rule.
int __wrap_getnameinfo(const sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                       socklen_t servlen, int flags)
{
    // Only a plain request for a host name is answered here; anything numeric, or with a service,
    // goes to the C library.
    if ((flags & NI_NUMERICHOST) || !host || serv)
        return __real_getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
    const char *name = nullptr;
    if (sa->sa_family == AF_INET6 && salen >= sizeof(sockaddr_in6))
        name = fakename6(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr);
    else if (sa->sa_family == AF_INET && salen >= sizeof(sockaddr_in))
        name = fakename(reinterpret_cast<const std::uint8_t *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr));
    // NI_NUMERICHOST is forced, so the C library formats the address instead of asking a resolver.
    if (!name)
        return (flags & NI_NAMEREQD) ? EAI_NONAME
                                     : __real_getnameinfo(sa, salen, host, hostlen, serv, servlen, flags | NI_NUMERICHOST);
    if (std::strlen(name) >= hostlen)
        return EAI_OVERFLOW;
    std::strcpy(host, name);
    return 0;
}
}

// The last four bytes decide, so an IPv4 address mapped into IPv6 gets the name of the IPv4
// address itself.
const char *fakename6(const std::uint8_t addr[16])
{
    return fakename(addr + 12);
}

const char *fakename(const std::uint8_t addr[4])
{
    static char name[256];
    if (addr[0] & 1)
        return nullptr;
    const std::size_t n = 1 + addr[1] % 200;
    for (std::size_t i = 0; i < n; ++i)
        name[i] = static_cast<char>(i % 8 == 7 ? '.' : 'a' + (addr[2] + i) % 26);
    name[n] = '\0';
    return name;
}

void harnessinit()
{
    realout = stdout;
    realerr = stderr;
    int p[2];
    // Non-blocking, so that the reading loop in endcapture stops at an empty pipe instead of
    // waiting for ever: descriptor 1 keeps a write end open, and end of file never comes.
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
    // Flushed first, so that the text is in the buffers and the stream positions are its lengths.
    // The buffers outlast the streams, so the text can be copied after they are closed.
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
    // Bytes written straight to descriptor 1 bypass the captured streams and arrive here. The pipe
    // is emptied, or marks left over would be counted in the next capture.
    while ((n = read(markfd, b, sizeof b)) > 0)
        o.marks.append(b, static_cast<std::size_t>(n));
    return o;
}

// True when fn returns, with status untouched; false when it calls exit(), with the status it
// gave. Calls must not nest, since there is one exitjmp and the inner call would clear it. The
// jump runs no destructors in the frames it leaves.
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
    // Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones.
    for (unsigned char c : text)
        if (!((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n'))
            return false;
    return true;
}

namespace {

// The text with every byte that is not printable, and the newline, spelled out.
void show(const char *label, const std::string &text)
{
    FILE *f = realerr ? realerr : stderr;
    std::fprintf(f, "%s \"", label);
    for (std::size_t i = 0; i < text.size() && i < 4096; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            std::fputs("\\n", f);
        else if (c == '\t')
            std::fputs("\\t", f);
        else if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"')
            std::fprintf(f, "\\x%02x", c);
        else
            std::fputc(c, f);
    }
    std::fputs(text.size() > 4096 ? "\"...\n" : "\"\n", f);
}

} // namespace

void broken(const char *what, const std::string &text)
{
    std::fprintf(realerr ? realerr : stderr, "property broken: %s\n", what);
    if (!text.empty())
        show("output:", text);
    // abort and not exit: under runcaught an exit() would jump back and the failure would be lost.
    std::abort();
}

void expect(const char *what, const std::string &got, const std::string &want)
{
    if (got == want)
        return;
    std::fprintf(realerr ? realerr : stderr, "property broken: %s\n", what);
    show("printed: ", got);
    show("expected:", want);
    // Where one text is the beginning of the other, this ends at the length of the shorter.
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    std::fprintf(realerr ? realerr : stderr, "first difference at byte %zu\n", i);
    std::abort();
}

void expect(const char *what, long long got, long long want)
{
    if (got == want)
        return;
    std::fprintf(realerr ? realerr : stderr, "property broken: %s: %lld, expected %lld\n", what, got, want);
    std::abort();
}

// Puts a known route through pr_options and the model, so that both begin an input from the same
// one. The header is 28 bytes (0x47: seven words), its option a record route of length 8 whose
// pointer, 8, is past the one address filled in. The caller's options are put back afterwards.
void primeroutes(model::Routes &last)
{
    // A header with one address recorded: 192.0.2.1.
    static constexpr std::uint8_t hdr[28] = {0x47, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 192, 0, 2, 2,
                                             192, 0, 2, 1, 7, 8, 8, 192, 0, 2, 1, 0};
    const int saved = options;
    options = OPT_FLOOD | OPT_NUMERIC;
    begincapture();
    pr_options(hdr);
    const Output o = endcapture();
    options = saved;
    last = model::Routes{};
    expect("the report of the route laid down before each input", o.out, model::route(hdr, true, true, last));
}

// The low three bits choose: 10 gives 8. Lengths 7 and 8 lie on either side of the limit from
// which replyrun turns timing on.
int datalength(std::uint8_t choice)
{
    static constexpr int LENGTHS[] = {1, 7, 8, 16, 56, 57, 1001, MAXDATALEN};
    return LENGTHS[choice % 8];
}

// The upper five bits choose, so the index stays within 0 to 31. In 16-bit arithmetic the large
// steps go backwards: 65535 is one back.
std::uint16_t seqstep(std::uint8_t choice)
{
    static constexpr std::uint16_t STEPS[32] = {0,     0,     0,     0,     1,    2,    7,     8,
                                                9,     15,    16,    63,    64,   511,  512,   513,
                                                1023,  1024,  1025,  2048,  3072, 4096, 32768, 64512,
                                                65535, 65534, 65024, 31744, 1016, 1032, 3,     0};
    return STEPS[choice >> 3];
}

// Bits 3 to 5 times 389, so 0 to 2723: 0x18 gives 1167.
std::size_t beyond(std::uint8_t choice)
{
    return static_cast<std::size_t>((choice >> 3) & 7) * 389;
}

tv32 later(std::uint8_t choice, tv32 now)
{
    static constexpr std::uint32_t STEPS[4] = {0, 300, 12500, static_cast<std::uint32_t>(-1999999)};
    // Added as unsigned, where wrapping is defined. Nothing is carried into sec: 999900 plus 300
    // stays 1000200 microseconds.
    now.usec = static_cast<std::int32_t>(static_cast<std::uint32_t>(now.usec) + STEPS[choice >> 6]);
    return now;
}

Arrival arrival(tv32 now)
{
    // Brings any value into 0 to 999999, as a timeval requires: -1 is read as 4294967295 and gives
    // 967295.
    const auto usec = static_cast<std::uint32_t>(now.usec) % 1000000u;
    return Arrival{now, timeval{static_cast<time_t>(static_cast<std::uint32_t>(now.sec)), static_cast<suseconds_t>(usec)}};
}

// Adds to options, so it has to follow replyrun, which assigns them afresh.
void extras(std::uint8_t x, model::Run &run)
{
    run.micro = x & 0x01;
    run.stamp = x & 0x02;
    run.audible = x & 0x04;
    options |= (run.micro ? OPT_MICRO : 0) | (run.stamp ? OPT_TIMESTAMP : 0) | (run.audible ? OPT_AUDIBLE : 0);
}

void arrive(model::Run &run, tv32 now)
{
    const Arrival a = arrival(now);
    run.wallsec = static_cast<std::uint32_t>(a.wall.tv_sec);
    run.wallusec = static_cast<std::uint32_t>(a.wall.tv_usec);
}

void expectsummary(const model::Run &run)
{
    hostname = "fuzz";
    ntransmitted = 2;
    begincapture();
    int status = -1;
    // finish() is expected to end in exit(), so a normal return is itself a failure.
    const bool returned = runcaught([](void *) { finish(); }, nullptr, status);
    const Output o = endcapture();
    if (returned)
        broken("finish() returned");
    expect("the exit status after the summary", status, run.received ? 0 : 1);
    expect("the summary", o.out, model::summary(run, 2, "fuzz"));
    expect("the summary's standard error", o.err, "");
}

void expectcounts(const model::Run &run)
{
    expect("replies received", nreceived, run.received);
    expect("duplicates", nrepeats, run.repeats);
    expect("replies timed", ntimed, run.timed);
    expect("the sum of the trip times", tsum, run.sum);
    // With nothing timed, tmin and tmax still hold the extremes that resetcounts gave them, which
    // are no trip times.
    if (run.timed) {
        expect("the shortest trip", tmin, run.least);
        expect("the longest trip", tmax, run.most);
    }
}

void countingpayload()
{
    // Starts at 8 because the first eight data bytes are the place of the send time. Byte k holds
    // k modulo 256, so byte 300 holds 44.
    for (int k = 8; k < MAXDATALEN; ++k)
        outpack[ICMP_MINLEN + k] = static_cast<std::uint8_t>(k);
}

void resetcounts()
{
    nreceived = 0;
    nrepeats = 0;
    tsum = 0;
    ntimed = 0;
    tmin = INT64_MAX;
    tmax = INT64_MIN;
    std::memset(rcvd_tbl, 0, sizeof rcvd_tbl);
}

// Marks up to two requests as sent, in the prober's table and in the model: bit 0 of choice the
// first, bit 1 the second. Needs timing already set, as replyrun does.
void sendrequests(std::uint8_t choice, std::span<const std::uint8_t> icp, unsigned first, unsigned second,
                  model::Run &run)
{
    tv32 t{0, 0};
    // The send time is taken from the reply's own data, after the 8-byte ICMP header, so that the
    // two agree; a shorter reply leaves it zero. Bit 2 then moves the recorded time by a
    // microsecond, so that they differ.
    if (icp.size() >= 16)
        std::memcpy(&t, icp.data() + 8, sizeof t);
    if (choice & 0x04)
        t.usec = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.usec) + 1u);
    for (int k = 0; k < 2; ++k) {
        if (!(choice & (1 << k)))
            continue;
        const unsigned seq = (k ? second : first) & 0xffff;
        rcvd_tbl[seq] = timing ? sendmark(t) : SENT;
        run.sent[seq] = {t.sec, t.usec};
    }
}

void sealicmp(std::span<std::uint8_t> icp)
{
    if (icp.size() < 4)
        return;
    // The sum covers its own field, which must be zero while it is computed.
    icp[2] = icp[3] = 0;
    const std::uint16_t sum = in_cksum(icp);
    std::memcpy(icp.data() + 2, &sum, 2);
}

// Sets the prober's options, datalen and timing together with the model's run, from the same bits,
// so that both work under equal settings.
model::Run replyrun(std::uint8_t sel, std::uint8_t choice)
{
    model::Run run;
    run.quiet = sel & 0x01;
    run.verbose = sel & 0x02;
    run.flood = sel & 0x04;
    run.numeric = sel & 0x10;
    options = (run.quiet ? OPT_QUIET : 0) | (run.verbose ? OPT_VERBOSE : 0) | (run.flood ? OPT_FLOOD : 0) |
              (run.numeric ? OPT_NUMERIC : 0);
    run.datalen = datalen = datalength(choice);
    timing = datalen >= 8;
    return run;
}

void expectshown(const Output &o, const model::Shown &want, const model::Run &run)
{
    expect("the text on standard output", o.out, want.out);
    expect("the text on standard error", o.err, want.err);
    expect("the flood marks", o.marks, want.marks);
    expectcounts(run);
}
