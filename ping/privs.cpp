// Privilege: used only where it is needed, then given up. The raw socket
// (and binding it to a device) is the one thing ping needs privilege for.
//
// At start, before anything is read from outside (the resolver's files and
// answers, the protocol database), the effective ids go back to the real
// ones and, for an invoker other than root, the effective capability set is
// emptied; the saved ids and the permitted set stay, so raisepriv() can
// bring back CAP_NET_RAW, and only it, around the calls that need it, and
// lowerpriv() take it away again. Root's own rights are the invoker's.
//
// Once the raw socket is open and set up, everything that handles what
// arrives from the network runs with no more than the invoking user may do.
// Started through a setuid or setgid file, the real, effective and saved
// ids all go back to the real ones (groups first, while the effective uid
// may still change them), and are read back. Then every capability is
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

static bool capsempty()
{
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!readcaps(data))
        failed();
    for (const auto &d : data)
        if (d.effective || d.permitted || d.inheritable)
            return false;
    return true;
}

void droppriv()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Setting the ids a process already has is always allowed, so both
    // changes are made whether or not the file was setuid or setgid.
    if (fault(1) || setresgid(gid, gid, gid) < 0)
        failed();
    if (fault(2) || setresuid(uid, uid, uid) < 0)
        failed();
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (fault(3) || getresuid(&ru, &eu, &su) < 0 || getresgid(&rg, &eg, &sg) < 0)
        failed();
    if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid) {
        errno = EPERM;
        failed();
    }

    // Lowering capabilities is always allowed too.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (fault(4) || syscall(SYS_capset, &hdr, none) < 0)
        failed();
    if (fault(5) || !capsempty()) {
        errno = EPERM;
        failed();
    }

    if (fault(6) || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        failed();
}
