// Privilege: used only where it is needed, then given up. The raw socket
// (and binding it to a device) is the one thing ping needs privilege for.
//
// At start, before anything is read from outside (the resolver's files and
// answers, the protocol database), an invoker other than root keeps
// CAP_NET_RAW alone, permitted and not effective, and nothing else: a
// setuid-root start gives up uid 0 at once, real, effective and saved (and
// the file's group ids), keeping that one capability across the change of
// ids, so that it holds exactly what a cap_net_raw+ep copy holds and no
// fault later can reach root. raisepriv() brings CAP_NET_RAW back around
// the calls that need it, and lowerpriv() takes it away again. Root's own
// rights are the invoker's.
//
// Once the raw socket is open and set up, everything that handles what
// arrives from the network runs with no more than the invoking user may do.
// The real, effective and saved ids are set to the real ones once more
// (groups first, while the effective uid may still change them: a root
// invoker's setgid start) and read back. Then every capability is
// cleared from the effective, permitted and inheritable sets (a file
// capability, or root's), and no-new-privileges keeps anything later from
// bringing one back. The supplementary groups are the invoker's own and
// stay. A real root user keeps uid 0, only without capabilities: the
// flood test reads the real uid and was made at option time.
//
// Any failure ends the run: carrying on with privilege would be worse.
#include "ping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef PING_TEST_SEAMS
int privfault;
static bool fault(int step)
{
    if (privfault != step)
        return false;
    errno = EPERM;
    return true;
}
#else
static constexpr bool fault(int) { return false; }
#endif

[[noreturn]] static void failed()
{
    die("ping: %s\n", std::strerror(errno));
}

static bool readcaps(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &hdr, data) == 0;
}

// The effective set becomes want (a bit of the first word), or empty, out
// of what is permitted; the permitted and inheritable sets stay.
static void seteffective(std::uint32_t want)
{
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!readcaps(data))
        failed();
    data[0].effective = want & data[0].permitted;
    for (int i = 1; i < _LINUX_CAPABILITY_U32S_3; ++i)
        data[i].effective = 0;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capset, &hdr, data) < 0)
        failed();
}

// The real, effective and saved ids all set to the real ones, groups first
// (while the effective uid may still change them), and read back. Setting
// ids a process already has is always allowed. Test steps step to step + 2.
static void realids(int step)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (fault(step) || setresgid(gid, gid, gid) < 0)
        failed();
    if (fault(step + 1) || setresuid(uid, uid, uid) < 0)
        failed();
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (fault(step + 2) || getresuid(&ru, &eu, &su) < 0 || getresgid(&rg, &eg, &sg) < 0)
        failed();
    if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid) {
        errno = EPERM;
        failed();
    }
}

// The permitted set becomes want (a bit of the first word, or none) and
// the effective and inheritable sets empty, read back. Lowering is always
// allowed. Test steps step and step + 1.
static void keeponly(std::uint32_t want, int step)
{
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct keep[_LINUX_CAPABILITY_U32S_3] = {};
    keep[0].permitted = want;
    if (fault(step) || syscall(SYS_capset, &hdr, keep) < 0)
        failed();
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!readcaps(data))
        failed();
    bool only = true;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
        only = only && !data[i].effective && !data[i].inheritable && data[i].permitted == keep[i].permitted;
    if (fault(step + 1) || !only) {
        errno = EPERM;
        failed();
    }
}

void startpriv()
{
    if (getuid() == 0) {
        lowerpriv();
        return;
    }
    // The permitted set stays across the change of uid only with KEEPCAPS;
    // the effective set is emptied by it.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0)
        failed();
    realids(8);
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0)
        failed();
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!readcaps(data))
        failed();
    keeponly(data[0].permitted & (1u << CAP_NET_RAW), 11);
}

void lowerpriv()
{
    if (fault(7) || setresgid(static_cast<gid_t>(-1), getgid(), static_cast<gid_t>(-1)) < 0 ||
        setresuid(static_cast<uid_t>(-1), getuid(), static_cast<uid_t>(-1)) < 0)
        failed();
    if (getuid() != 0)
        seteffective(0);
}

void raisepriv()
{
    if (getuid() != 0)
        seteffective(1u << CAP_NET_RAW);
}

void droppriv()
{
    realids(1);
    keeponly(0, 4);
    if (fault(6) || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        failed();
}
