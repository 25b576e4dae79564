// Giving up privilege: every set of ids and capabilities ends empty, and a
// failure at any step ends the run with the system's text. Each case runs
// in a child (a death test), so the test process keeps what it has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "ping.h"

namespace {

// The value of a "Name:\t..." line of /proc/self/status, tabs as blanks.
std::string status(const char *name)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return "";
    char line[256];
    std::string value;
    const std::size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
            value = line + n + 1;
            break;
        }
    std::fclose(f);
    for (auto &c : value)
        if (c == '\t')
            c = ' ';
    while (!value.empty() && (value.back() == '\n' || value.front() == ' '))
        value.erase(value.back() == '\n' ? value.size() - 1 : 0, 1);
    return value;
}

TEST(Privs, DropLeavesTheInvokersIdsAndNoCapabilities)
{
    EXPECT_EXIT(
        {
            const std::string uid = std::to_string(getuid());
            const std::string gid = std::to_string(getgid());
            droppriv();
            const bool ok = status("Uid") == uid + " " + uid + " " + uid + " " + uid &&
                            status("Gid") == gid + " " + gid + " " + gid + " " + gid &&
                            status("CapEff") == "0000000000000000" &&
                            status("CapPrm") == "0000000000000000" &&
                            status("CapInh") == "0000000000000000" && status("NoNewPrivs") == "1";
            std::fprintf(stderr, "Uid %s CapEff %s NoNewPrivs %s\n", status("Uid").c_str(),
                         status("CapEff").c_str(), status("NoNewPrivs").c_str());
            std::exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// A setuid-root start by user 65534 (real 65534, effective and saved 0):
// lowered, the effective ids are the invoker's and no capability is
// effective, while the saved uid and the permitted set stay; raised, only
// CAP_NET_RAW is effective; the drop then leaves nothing to raise.
TEST(Privs, LoweredAtStartRaisedOnlyForTheRawSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start as a setuid-root program would";
    EXPECT_EXIT(
        {
            if (setresgid(65534, 0, 0) < 0 || setresuid(65534, 0, 0) < 0)
                std::exit(3);
            lowerpriv();
            std::string seen = status("Uid") + " / " + status("Gid") + " / " + status("CapEff");
            const bool lowered = status("Uid") == "65534 65534 0 65534" && status("Gid") == "65534 65534 0 65534" &&
                                 status("CapEff") == "0000000000000000" && status("CapPrm") != "0000000000000000";
            raisepriv();
            seen += " / raised " + status("CapEff");
            const bool raised = status("CapEff") == "0000000000002000" && status("Uid") == "65534 65534 0 65534";
            lowerpriv();
            seen += " / lowered " + status("CapEff");
            const bool again = status("CapEff") == "0000000000000000";
            droppriv();
            raisepriv();
            seen += " / dropped " + status("Uid") + " " + status("CapEff") + " " + status("CapPrm");
            const bool dropped = status("Uid") == "65534 65534 65534 65534" && status("CapEff") == "0000000000000000" &&
                                 status("CapPrm") == "0000000000000000";
            std::fprintf(stderr, "%s\n", seen.c_str());
            std::exit(lowered && raised && again && dropped ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Privs, AFailedStepEndsTheRunWithTheSystemsText)
{
    for (int step = 1; step <= 7; ++step) {
        SCOPED_TRACE(testing::Message() << "failing step " << step);
        EXPECT_EXIT(
            {
                privfault = step;
                if (step == 7)
                    lowerpriv();
                else
                    droppriv();
                std::exit(0);
            },
            testing::ExitedWithCode(1), "^ping: Operation not permitted\n$");
    }
}

} // namespace
