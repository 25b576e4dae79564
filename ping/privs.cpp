// Giving up privilege. The raw socket is the one thing ping needs privilege
// for; once it is open and set up, everything that handles what arrives
// from the network runs with no more than the invoking user may do.
//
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
    std::fprintf(stderr, "ping: %s\n", std::strerror(errno));
    std::exit(1);
}

static bool capsempty()
{
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &hdr, data) < 0)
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
