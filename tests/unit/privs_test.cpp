// Giving up privilege: every set of ids and capabilities ends empty, and a
// failure at any step ends the run with the system's text. Each case runs
// in a child (a death test), so the test process keeps what it has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

// One of the two starts, in a child of the test: 0 when every step holds
// what it should, 2 when one does not (said on stderr), 3 when the start
// could not be made.
int startas(bool setuid)
{
    if (setuid) {
        if (setresgid(65534, 0, 0) < 0 || setresuid(65534, 0, 0) < 0)
            return 3;
    } else {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct raw[_LINUX_CAPABILITY_U32S_3] = {};
        raw[0].effective = raw[0].permitted = 1u << CAP_NET_RAW;
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0 || setresgid(65534, 65534, 65534) < 0 ||
            setresuid(65534, 65534, 65534) < 0 || syscall(SYS_capset, &hdr, raw) < 0 ||
            prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0)
            return 3;
    }
    const std::string ids = "65534 65534 65534 65534";
    startpriv();
    std::string seen = status("Uid") + " / " + status("Gid") + " / " + status("CapPrm") + " " + status("CapEff") +
                       " " + status("CapInh");
    const bool started = status("Uid") == ids && status("Gid") == ids && status("CapPrm") == "0000000000002000" &&
                         status("CapEff") == "0000000000000000" && status("CapInh") == "0000000000000000";
    raisepriv();
    seen += " / raised " + status("CapEff");
    const bool raised = status("CapEff") == "0000000000002000";
    const uid_t keep = static_cast<uid_t>(-1);
    const bool noroot = setresuid(0, 0, 0) < 0 && setresuid(keep, 0, keep) < 0 && setresgid(0, 0, 0) < 0 &&
                        status("Uid") == ids && status("Gid") == ids;
    lowerpriv();
    seen += " / lowered " + status("CapEff");
    const bool again = status("CapEff") == "0000000000000000" && status("CapPrm") == "0000000000002000";
    droppriv();
    raisepriv();
    seen += " / dropped " + status("Uid") + " " + status("CapEff") + " " + status("CapPrm");
    const bool dropped = status("Uid") == ids && status("CapEff") == "0000000000000000" &&
                         status("CapPrm") == "0000000000000000";
    std::fprintf(stderr, "%s%s\n", seen.c_str(), noroot ? "" : " / uid 0 came back");
    return started && raised && noroot && again && dropped ? 0 : 2;
}

// The two starts of user 65534 that the package may install, a setuid-root
// file (real 65534, effective and saved 0, every capability) and a
// cap_net_raw+ep file (65534 throughout, CAP_NET_RAW permitted and
// effective): after the first step both hold exactly the same, the ids of
// the invoker everywhere and CAP_NET_RAW permitted alone, with no way back
// to uid 0, not even while it is raised. Raised, only CAP_NET_RAW is
// effective; the drop then leaves nothing to raise.
TEST(Privs, BothStartsKeepOnlyTheRawSocketsCapabilityFromTheFirstStep)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start as a setuid-root program would";
    for (const bool setuid : {true, false}) {
        SCOPED_TRACE(setuid ? "setuid root" : "cap_net_raw+ep");
        EXPECT_EXIT(std::exit(startas(setuid)), testing::ExitedWithCode(0), "");
    }
}

// Root's start keeps root's rights: the first step changes nothing.
TEST(Privs, RootsStartKeepsRootsRights)
{
    if (geteuid() != 0 || getuid() != 0)
        GTEST_SKIP() << "needs root";
    EXPECT_EXIT(
        {
            const std::string before = status("Uid") + " " + status("CapPrm") + " " + status("CapEff");
            startpriv();
            const std::string after = status("Uid") + " " + status("CapPrm") + " " + status("CapEff");
            std::fprintf(stderr, "%s / %s\n", before.c_str(), after.c_str());
            std::exit(before == after ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Privs, AFailedStepEndsTheRunWithTheSystemsText)
{
    for (int step = 1; step <= 12; ++step) {
        SCOPED_TRACE(testing::Message() << "failing step " << step);
        // The first step's faults, 8 and up, on a setuid-root start.
        if (step >= 8 && geteuid() != 0)
            continue;
        EXPECT_EXIT(
            {
                privfault = step;
                if (step >= 8 && (setresgid(65534, 0, 0) < 0 || setresuid(65534, 0, 0) < 0))
                    std::exit(3);
                if (step >= 8)
                    startpriv();
                else if (step == 7)
                    lowerpriv();
                else
                    droppriv();
                std::exit(0);
            },
            testing::ExitedWithCode(1), "^ping: Operation not permitted\n$");
    }
}

} // namespace
