// The command line.
//
// Input: the arguments after the program name, separated by NUL bytes. A
// rejected command line (a call of exit) is a normal outcome.
#include <cstring>
#include <vector>

#include <unistd.h>

#include "harness.h"
#include "ping.h"

namespace {

constexpr std::size_t MAXARGS = 32;

struct Call {
    int argc;
    char **argv;
    const char *host;
};

void call(void *arg)
{
    auto *c = static_cast<Call *>(arg);
    c->host = getoptions(c->argc, c->argv);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harnessinit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text.push_back('\0');
    char progname[] = "ping";
    std::vector<char *> argv{progname};
    for (std::size_t i = 0; i < size && argv.size() <= MAXARGS; i += std::strlen(&text[i]) + 1)
        argv.push_back(&text[i]);
    std::vector<char *> given = argv; // getopt reorders argv
    argv.push_back(nullptr);

    options = 0;
    npackets = 0;
    datalen = 56;
    interval = timeval{1, 0};
    timeout = timeval{};
    preload = 0;
    source = nullptr;
    sendttl = 0;
    deadline = 0;
    optind = 0; // start over, forgetting where the last parse stopped

    Call c{static_cast<int>(argv.size() - 1), argv.data(), nullptr};
    int status = 0;
    begincapture();
    const bool returned = runcaught(call, &c, status);
    const Output o = endcapture();

    // getopt repeats an unknown option letter as it was given, so only
    // standard output is held to printable text.
    if (!printable(o.out))
        broken("standard output holds a byte that is not printable", o.out);
    if (!o.marks.empty())
        broken("bytes written straight to descriptor 1", o.marks);
    const std::string version = "ping (netkit) fuzz\n";
    if (!returned && status == 0 && o.err.empty() && o.out.size() >= version.size() &&
        o.out.compare(o.out.size() - version.size(), version.size(), version) == 0)
        return 0; // -V
    if (!returned) {
        if (status != 1 || o.err.empty())
            broken("a rejected command line ends without a message and status 1", o.err);
        return 0;
    }
    bool operand = false;
    for (char *a : given)
        operand = operand || a == c.host;
    if (!c.host || !operand)
        broken("the host is not one of the arguments");
    const auto usec = [](const timeval &t) { return std::int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
    if (npackets < 0 || datalen < 1 || datalen > MAXDATALEN || usec(interval) < MININTERVAL ||
        interval.tv_usec > 999999 || preload < 0 || sendttl < 0 || sendttl > 255 || deadline < 0 ||
        usec(timeout) < 0 || usec(timeout) > MAXTIMEOUT * 1000000 || timeout.tv_usec > 999999)
        broken("a setting out of range taken");
    if (!o.err.empty())
        broken("an accepted command line with a complaint", o.err);
    return 0;
}
