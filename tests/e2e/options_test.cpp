// The command line of ping, run against the real program: every check, its
// message and status, which fault wins, and what reaches the banner.
#include <gtest/gtest.h>

#include <csignal>
#include <span>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

#include "capture.h"
#include "netlab.h"

namespace {

const std::string USAGE = "usage: ping [-46DORVabdfnqruv] [-c count] [-I interface|address] [-i wait]\n"
                          "\t[-l preload] [-M do|dont|want|probe] [-p pattern] [-s packetsize]\n"
                          "\t[-t ttl] [-W timeout] [-w deadline] host\n";
// What -V prints: the version of the build.
const std::string VERSION = "ping (netkit) " NETKIT_VERSION "\n";
const std::string BIN = PING_BIN;

struct Outcome {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

Ended runping(const std::vector<std::string> &args, int timeout_ms = 10000)
{
    std::vector<std::string> argv{BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = spawn(argv);
    return reap(c, timeout_ms);
}

// Runs ping as the unprivileged user 65534 (no groups), in a child of a
// child so the test process keeps its own ids. The program is a copy that
// user can reach, wherever the build tree lies.
Captured asnobody(const std::vector<std::string> &args)
{
    Copy copy(BIN.c_str());
    if (!copy.why.empty()) {
        ADD_FAILURE() << copy.why;
        return Captured{};
    }
    std::vector<std::string> argv{copy.path};
    argv.insert(argv.end(), args.begin(), args.end());
    return capturerun(argv, []() -> const char * {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            return "cannot become user 65534";
        return nullptr;
    });
}

std::string firstline(const std::string &text) { return text.substr(0, text.find('\n') + 1); }

// The command line as a failure message shows it.
std::string shown(const std::vector<std::string> &args)
{
    std::string line = "ping";
    for (const auto &a : args)
        line += " '" + a + "'";
    return line;
}

// Runs ping with each case's arguments and compares all it shows.
void expectall(std::span<const Outcome> cases)
{
    for (const auto &c : cases) {
        const std::string line = shown(c.args);
        Ended e = runping(c.args);
        EXPECT_FALSE(e.timedout) << line;
        EXPECT_EQ(e.status, c.status) << line;
        EXPECT_EQ(e.err, c.err) << line;
        EXPECT_EQ(e.out, c.out) << line;
    }
}

// Everything here ends before a socket is opened or a name looked up, so
// it needs no privilege. The operand, when there is one, is a numeric
// loopback address, and as root the runs happen in a namespace of their
// own: a check that wrongly passed goes no further than a private loopback.
TEST(Options, ChecksMessagesAndStatus)
{
    const std::string nopackets = "ping: bad number of packets to transmit.\n";
    const std::string toolarge = "ping: packet size too large.\n";
    const std::string illegal = "ping: illegal packet size.\n";
    const std::string nothex = "ping: patterns must be specified as hex digits.\n";
    const Outcome cases[] = {
        {{"-c", "0", "127.0.0.1"}, "", nopackets, 1},
        {{"-c", "x", "127.0.0.1"}, "", nopackets, 1},
        {{"-c", "-4294967295", "127.0.0.1"}, "", nopackets, 1}, // no wrap into a valid count
        {{"-i", "0", "127.0.0.1"}, "", "ping: bad timing interval.\n", 1},
        {{"-i", "1", "-i", "-3", "127.0.0.1"}, "", "ping: bad timing interval.\n", 1},
        {{"-i", "x", "127.0.0.1"}, "", "ping: bad timing interval.\n", 1},
        {{"-i", "0.0009", "127.0.0.1"}, "", "ping: bad timing interval.\n", 1}, // below 1 ms, root's too
        {{"-i", "-0.5", "127.0.0.1"}, "", "ping: bad timing interval.\n", 1},
        // -W: seconds with a fraction, above 0 and at most a day, the whole
        // text a number; refused as typed.
        {{"-W", "0", "127.0.0.1"}, "", "ping: bad timeout: 0\n", 1},
        {{"-W", "0.0000001", "127.0.0.1"}, "", "ping: bad timeout: 0.0000001\n", 1},
        {{"-W", "-1", "127.0.0.1"}, "", "ping: bad timeout: -1\n", 1},
        {{"-W", "x", "127.0.0.1"}, "", "ping: bad timeout: x\n", 1},
        {{"-W", "", "127.0.0.1"}, "", "ping: bad timeout: \n", 1},
        {{"-W", ".", "127.0.0.1"}, "", "ping: bad timeout: .\n", 1},
        {{"-W", "1x", "127.0.0.1"}, "", "ping: bad timeout: 1x\n", 1},
        {{"-W", "0.5s", "127.0.0.1"}, "", "ping: bad timeout: 0.5s\n", 1},
        {{"-W", "86400.000001", "127.0.0.1"}, "", "ping: bad timeout: 86400.000001\n", 1},
        {{"-W", "99999999999999999999", "127.0.0.1"}, "", "ping: bad timeout: 99999999999999999999\n", 1},
        {{"-W", "86400", "-W", ".5", "-W", "1.", "-i", "1.7", "-i", "2x", "-l", "-1", "127.0.0.1"}, "",
         "ping: bad preload value.\n", 1},
        // -V: the version, at once, whatever follows.
        {{"-V"}, VERSION, "", 0},
        {{"-V", "-c", "0", "127.0.0.1", "x"}, VERSION, "", 0},
        {{"-p", "ff", "-V"}, "PATTERN: 0xff\n" + VERSION, "", 0},
        {{"-c", "0", "-V"}, "", nopackets, 1},
        {{"-l", "-1", "127.0.0.1"}, "", "ping: bad preload value.\n", 1},
        // More than there are sequence numbers: two requests in flight would share one.
        {{"-l", "65537", "127.0.0.1"}, "",
         "ping: preload 65537 too large: at most 65536 requests in flight can be told apart.\n", 1},
        {{"-s", "65461", "127.0.0.1"}, "", toolarge, 1},
        {{"-s", "4294967352", "127.0.0.1"}, "", toolarge, 1}, // not 56 after a wrap
        {{"-s", "0", "127.0.0.1"}, "", illegal, 1},
        {{"-s", "-5", "127.0.0.1"}, "", illegal, 1},
        {{"-s", "abc", "127.0.0.1"}, "", illegal, 1},
        // Accepted values go on to the next check.
        {{"-c", "3x", "-s", "65460", "-s", "7", "-l", "0", "-i", "2", "-l", "-1", "127.0.0.1"}, "",
         "ping: bad preload value.\n", 1},
        // The first fault is the one reported.
        {{"-c", "0", "-s", "0", "127.0.0.1"}, "", nopackets, 1},
        {{"-s", "0", "-c", "0", "127.0.0.1"}, "", illegal, 1},
        {{"-p", "12x4", "127.0.0.1"}, "", nothex, 1},
        {{"-p", "ff", "-p", "12x4", "127.0.0.1"}, "PATTERN: 0xff\n", nothex, 1},
        // The pattern's echo depends on -q at the moment -p is met, and stays
        // printed when a later fault ends the run.
        {{"-q", "-p", "ff", "-c", "0", "127.0.0.1"}, "", nopackets, 1},
        {{"-p", "ff", "-q", "-c", "0", "127.0.0.1"}, "PATTERN: 0xff\n", nopackets, 1},
        {{"-q", "-p", "ff"}, "", USAGE, 1},
        {{"-p", "ff", "-q"}, "PATTERN: 0xff\n", USAGE, 1},
        {{"-p", "", "-q"}, "PATTERN: 0x\n", USAGE, 1},
        // -t takes decimal digits only, 1 to 255, and names what it was given.
        {{"-t", "0", "127.0.0.1"}, "", "ping: ttl 0 out of range\n", 1},
        {{"-t", "256", "127.0.0.1"}, "", "ping: ttl 256 out of range\n", 1},
        {{"-t", "-1", "127.0.0.1"}, "", "ping: ttl -1 out of range\n", 1},
        {{"-t", "x", "127.0.0.1"}, "", "ping: ttl x out of range\n", 1},
        {{"-t", "", "127.0.0.1"}, "", "ping: ttl  out of range\n", 1},
        {{"-t", "255x", "127.0.0.1"}, "", "ping: ttl 255x out of range\n", 1},
        {{"-t", " 5", "127.0.0.1"}, "", "ping: ttl  5 out of range\n", 1},
        {{"-t", "+5", "127.0.0.1"}, "", "ping: ttl +5 out of range\n", 1},
        {{"-t", "0x10", "127.0.0.1"}, "", "ping: ttl 0x10 out of range\n", 1},
        {{"-t", "4294967297", "127.0.0.1"}, "", "ping: ttl 4294967297 out of range\n", 1}, // not 1 after a wrap
        {{"-t", "99999999999999999999", "127.0.0.1"}, "", "ping: ttl 99999999999999999999 out of range\n", 1},
        {{"-w", "0", "127.0.0.1"}, "", "ping: bad deadline.\n", 1},
        {{"-w", "x", "127.0.0.1"}, "", "ping: bad deadline.\n", 1},
        {{"-w", "-4294967295", "127.0.0.1"}, "", "ping: bad deadline.\n", 1},
        {{"-w", "5", "-w", "0", "127.0.0.1"}, "", "ping: bad deadline.\n", 1},
        // -M takes one of its four words, exactly; anything else is named as typed.
        {{"-M", "maybe", "127.0.0.1"}, "", "ping: invalid -M argument: maybe\n", 1},
        {{"-M", "", "127.0.0.1"}, "", "ping: invalid -M argument: \n", 1},
        {{"-M", "DO", "127.0.0.1"}, "", "ping: invalid -M argument: DO\n", 1},
        {{"-M", "do ", "127.0.0.1"}, "", "ping: invalid -M argument: do \n", 1},
        {{"-M", "prob", "127.0.0.1"}, "", "ping: invalid -M argument: prob\n", 1},
        {{"-M", "want", "-M", "x", "-c", "0", "127.0.0.1"}, "", "ping: invalid -M argument: x\n", 1},
        {{"-M", "do", "-M", "dont", "-M", "probe", "-u", "-D", "-O", "-a", "-c", "0", "127.0.0.1"}, "",
         nopackets, 1},
        {{"-uDOa", "-l", "-1", "127.0.0.1"}, "", "ping: bad preload value.\n", 1},
        {{"-M"}, "", BIN + ": option requires an argument -- 'M'\n" + USAGE, 1},
        // Accepted, and -I is not looked at before start-up.
        {{"-t", "1", "-t", "0255", "-b", "-w", "1", "-I", "no-such-device", "-l", "-1", "127.0.0.1"}, "",
         "ping: bad preload value.\n", 1},
        {{"-t", "0", "-w", "0", "127.0.0.1"}, "", "ping: ttl 0 out of range\n", 1},
        {{"-w", "0", "-t", "0", "127.0.0.1"}, "", "ping: bad deadline.\n", 1},
        {{"-w"}, "", BIN + ": option requires an argument -- 'w'\n" + USAGE, 1},
        {{"-t", "9", "-I"}, "", BIN + ": option requires an argument -- 'I'\n" + USAGE, 1},
        // Usage.
        {{"-h", "x", "127.0.0.1"}, "", USAGE, 1},
        {{"-h"}, "", BIN + ": option requires an argument -- 'h'\n" + USAGE, 1},
        {{}, "", USAGE, 1},
        {{"-c", "1"}, "", USAGE, 1},
        {{"127.0.0.1", "127.0.0.2"}, "", USAGE, 1},
        {{"-x", "127.0.0.1"}, "", BIN + ": invalid option -- 'x'\n" + USAGE, 1},
        {{"-c"}, "", BIN + ": option requires an argument -- 'c'\n" + USAGE, 1},
        {{"-s", "0", "-x"}, "", illegal, 1},
        {{"-x", "-s", "0"}, "", BIN + ": invalid option -- 'x'\n" + USAGE, 1},
    };
    auto all = [&] { expectall(cases); };
    std::string why;
    if (geteuid() != 0)
        all();
    else
        ASSERT_TRUE(innetns(all, &why)) << why;
}

// Flood mode, and a preload of more than 3, are for the real root user;
// the test comes before the operand is looked at. Without the raw-socket
// privilege the socket itself is refused, before the banner.
TEST(Options, UnprivilegedUser)
{
    REQUIRE_ROOT();
    const std::string eperm = "ping: Operation not permitted\n";
    const Outcome cases[] = {
        {{"-f", "127.0.0.1"}, "", eperm, 1},
        {{"-f"}, "", eperm, 1},
        {{"-f", "-c", "0"}, "", eperm, 1},
        {{"-p", "ab", "-f", "-x"}, "PATTERN: 0xab\n", eperm, 1},
        {{"-c", "1", "127.0.0.1"}, "", "ping: socket: Operation not permitted\n", 1},
        {{"-c", "1", "-f", "127.0.0.1"}, "", eperm, 1},
        {{"-l", "4", "127.0.0.1"}, "", eperm, 1},
        {{"-l", "1000000", "-c", "0"}, "", eperm, 1},
        {{"-c", "1", "-l", "3", "127.0.0.1"}, "", "ping: socket: Operation not permitted\n", 1},
        // An interval below 0.2 s is root's alone.
        {{"-i", "0.199999", "127.0.0.1"}, "", "ping: bad timing interval.\n", 1},
        {{"-i", "0.001", "-c", "0"}, "", "ping: bad timing interval.\n", 1},
        {{"-i", "0.2", "-c", "1", "127.0.0.1"}, "", "ping: socket: Operation not permitted\n", 1},
        {{"-V"}, VERSION, "", 0},
    };
    std::string why;
    // A namespace of its own in case the socket were wrongly granted.
    ASSERT_TRUE(innetns(
        [&] {
            for (const auto &c : cases) {
                const std::string line = shown(c.args);
                Captured got = asnobody(c.args);
                EXPECT_EQ(got.status, c.status) << line;
                EXPECT_EQ(got.err, c.err) << line;
                EXPECT_EQ(got.out, c.out) << line;
            }
        },
        &why))
        << why;
}

// Start-up checks after parsing: the operand is resolved first, then -f and
// -i are refused together. Run in a namespace with loopback only, so a name
// lookup that asks a name server cannot leave the machine.
TEST(Options, TargetThenFloodIntervalConflict)
{
    REQUIRE_ROOT();
    const Outcome cases[] = {
        {{"-c", "1", "no-such-host.invalid"}, "", "ping: unknown host no-such-host.invalid\n", 1},
        {{"-f", "-i", "1", "no-such-host.invalid"}, "", "ping: unknown host no-such-host.invalid\n", 1},
        {{"-f", "-i", "1", "127.0.0.1"}, "", "ping: -f and -i incompatible options.\n", 1},
        {{"-f", "-M", "probe", "127.0.0.1"}, "", "ping: -f and -M probe incompatible options.\n", 1},
        {{"-i", "1", "-f", "here.test"}, "", "ping: -f and -i incompatible options.\n", 1},
    };
    std::string why;
    ASSERT_TRUE(innetns(
        [&] { expectall(cases); },
        &why, "127.0.0.1 localhost\n127.0.0.4 here.test\n"))
        << why;
}

// -I is checked on the socket, before the banner: a device name the system
// does not know (or one too long to be a device name, which the kernel
// would cut short, or an empty one), and an address that is not this
// host's. Only four-part dotted addresses are taken as addresses.
TEST(Options, InterfaceOrAddressNotOnThisHost)
{
    REQUIRE_ROOT();
    const std::string nodev = ": No such device\n";
    const Outcome cases[] = {
        {{"-c", "1", "-I", "nosuch0", "127.0.0.1"}, "", "ping: interface nosuch0" + nodev, 1},
        {{"-c", "1", "-I", "lo0123456789abcd", "127.0.0.1"}, "", "ping: interface lo0123456789abcd" + nodev, 1},
        {{"-c", "1", "-I", "", "127.0.0.1"}, "", "ping: interface " + nodev, 1},
        {{"-c", "1", "-I", "127.1", "127.0.0.1"}, "", "ping: interface 127.1" + nodev, 1},
        {{"-c", "1", "-I", "192.0.2.9", "127.0.0.1"}, "",
         "ping: source address 192.0.2.9: Cannot assign requested address\n", 1},
        {{"-c", "1", "-q", "-f", "-I", "198.51.100.1", "127.0.0.1"}, "",
         "ping: source address 198.51.100.1: Cannot assign requested address\n", 1},
    };
    std::string why;
    ASSERT_TRUE(innetns([&] { expectall(cases); }, &why)) << why;
}

// Runs that get as far as the socket: one request each to a loopback
// address; only the banner is checked here.
TEST(Options, Banner)
{
    REQUIRE_ROOT();
    const std::string longname(70, 'n');
    const std::string hosts = "127.0.0.1 localhost\n"
                              "127.0.0.2 " + longname + ".test\n"
                              "127.0.0.3 official.test alias.test\n";
    struct Case {
        std::vector<std::string> args;
        std::string banner;
    } cases[] = {
        {{"-c", "1", "127.0.0.1"}, "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"},
        {{"-c", "1", "-s", "65460", "127.0.0.1"}, "PING 127.0.0.1 (127.0.0.1): 65460 data bytes\n"},
        {{"-c", "1", "-s", "100", "-s", "200", "127.0.0.1"}, "PING 127.0.0.1 (127.0.0.1): 200 data bytes\n"},
        {{"-c", "1", "-s", "7", "127.0.0.1"}, "PING 127.0.0.1 (127.0.0.1): 7 data bytes\n"},
        {{"-c", "1", "127.1"}, "PING 127.1 (127.0.0.1): 56 data bytes\n"},
        // (The banner under -R is checked with the recorded route over loopback.)
        {{"-c", "1", "-d", "-r", "-n", "-v", "127.0.0.1"}, "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"},
        {{"-c", "1", "-I", "lo", "-t", "3", "-w", "9", "127.0.0.1"}, "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"},
        {{"-c", "1", "-I", "127.0.0.5", "127.0.0.1"}, "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"},
        {{"-c", "1", "alias.test"}, "PING official.test (127.0.0.3): 56 data bytes\n"},
        {{"-c", "1", longname + ".test"}, "PING " + longname.substr(0, 63) + " (127.0.0.2): 56 data bytes\n"},
    };
    // All at once, each in a namespace of its own: on a shared loopback every
    // raw socket also queues the other runs' datagrams (65 KB ones among
    // them), and a run slow to read, as under an emulator, could lose its
    // own reply to a full buffer.
    std::vector<Child> kids;
    for (const auto &c : cases) {
        std::vector<std::string> argv{BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child kid;
        std::string why;
        EXPECT_TRUE(innetns([&] { kid = spawn(argv); }, &why, hosts.c_str())) << why;
        kids.push_back(kid);
    }
    for (std::size_t i = 0; i < kids.size(); ++i) {
        const std::string line = shown(cases[i].args);
        // A reply ends each run at once; without one the final wait is 10 s.
        Ended e = reap(kids[i], 30000);
        EXPECT_FALSE(e.timedout) << line;
        EXPECT_EQ(e.status, 0) << line;
        EXPECT_EQ(e.err, "") << line;
        EXPECT_EQ(firstline(e.out), cases[i].banner) << line;
    }
}

// A counted flood against this host's own address, where the socket sees
// each request as well as its reply, still comes to its end.
TEST(Options, CountedFloodOnOwnAddressEnds)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            long long t0 = nowms();
            Ended e = runping({"-f", "-c", "500", "127.0.0.1"}, 30000);
            EXPECT_FALSE(e.timedout) << "still flooding after " << (nowms() - t0) << " ms";
            EXPECT_EQ(e.status, 0);
            EXPECT_EQ(firstline(e.out), "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n");
            std::size_t dots = 0;
            for (char ch : e.out)
                dots += ch == '.';
            EXPECT_GE(dots, 500u + 4u); // the dots of the address in the banner and summary
        },
        &why))
        << why;
}

} // namespace
