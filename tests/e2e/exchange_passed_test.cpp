// The server started as a systemd socket unit starts it: its listening
// socket made beforehand and passed as descriptor 3, with LISTEN_FDS=1 and
// LISTEN_PID naming the server's process. It serves that socket (the test
// holds port 8000 with it, so a socket of the server's own could not bind),
// and a connection made while no server runs waits on it for the next
// server, as it does while systemd restarts one. What is passed wrongly
// ends the server with its own line; variables meant for another process
// are not the server's.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "tcp.h"

namespace {

constexpr int WAITMS = 10000;
constexpr std::size_t BLOCK = 1024;

// A socket of type on port: IPv6 for both families (as systemd makes one for
// ListenStream=8000), or IPv4 alone; listening unless told not to.
int made(int type, int port, bool six, bool listening = true)
{
    const int fd = socket(six ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    int off = 0;
    if (six) {
        EXPECT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0) << std::strerror(errno);
    }
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    const int bound = six ? bind(fd, reinterpret_cast<sockaddr *>(&a6), sizeof a6)
                          : bind(fd, reinterpret_cast<sockaddr *>(&a4), sizeof a4);
    EXPECT_EQ(bound, 0) << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(listen(fd, 16), 0) << std::strerror(errno);
    }
    return fd;
}

// 0 when a socket of this namespace can be bound to port (on every address,
// both families), else the error of its bind.
int bindable(int port)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    const int err = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// The server with fd as its descriptor 3 and the variables of a socket
// unit: LISTEN_FDS as given, LISTEN_PID its own pid (or, with other, its
// parent's: a variable meant for another process).
Child passing(int fd, const char *fds, bool other = false)
{
    return spawnwith({SERVER_BIN}, [fd, fds, other]() -> const char * {
        if (fd == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(fd, 3) < 0)
            return "no descriptor 3";
        const std::string pid = std::to_string(other ? getppid() : getpid());
        if (setenv("LISTEN_FDS", fds, 1) < 0 || setenv("LISTEN_PID", pid.c_str(), 1) < 0)
            return "no environment";
        return nullptr;
    });
}

// One exchange on port 8000 of 127.0.0.1 from an open connection: a block
// of 'p' out, the answer back in full.
std::string exchange(int fd)
{
    const std::string block(BLOCK, 'p');
    if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size()))
        return std::string("send: ") + std::strerror(errno);
    return readupto(fd, 2 * BLOCK);
}

const std::string START = "SERVER: Starting Server program ... \n";
const std::string READY = "SERVER: Ready to accept client requests on port 8000\n";
const std::string SERVED = "SERVER: A Client Packet has arrived.\nSERVER: Processed data packet sent to Client.\n";

TEST(ExchangePassed, ServesThePassedSocketAndItsWaitingClientsAfterARestart)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            const int l = made(SOCK_STREAM, 8000, true);
            Child first = passing(l, "1");
            ASSERT_TRUE(waitout(first, START + READY, WAITMS)) << outof(first) << errof(first);
            int c = tcpdial();
            ASSERT_GE(c, 0) << std::strerror(errno);
            tcptimeouts(c);
            const std::string answer = exchange(c);
            close(c);
            EXPECT_EQ(answer, std::string(BLOCK, 'p'));
            kill(first.pid, SIGKILL);
            Ended end = reap(first, WAITMS);
            EXPECT_EQ(end.out, START + READY + SERVED);
            EXPECT_EQ(end.err, "");

            // No server now, and the port is still held: a client's
            // connection is taken into the socket's queue and waits.
            c = tcpdial();
            ASSERT_GE(c, 0) << "connect while no server runs: " << std::strerror(errno);
            tcptimeouts(c);
            EXPECT_EQ(bindable(8000), EADDRINUSE) << "port 8000 was free while no server ran";

            Child second = passing(l, "1");
            const std::string again = exchange(c);
            close(c);
            EXPECT_EQ(again, std::string(BLOCK, 'p'));
            kill(second.pid, SIGTERM);
            end = reap(second, WAITMS);
            EXPECT_EQ(end.out, START + READY + SERVED);
            EXPECT_EQ(end.err, "");
            EXPECT_EQ(end.signal, SIGTERM) << "the server ended by itself, status " << end.status;
            close(l);
        },
        &why))
        << why;
}

// The ready line names the port of the socket passed, whichever it is; the
// server made no socket of its own on port 8000.
TEST(ExchangePassed, TheReadyLineNamesThePassedSocketsPort)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            const int l = made(SOCK_STREAM, 8001, false);
            Child s = passing(l, "1");
            ASSERT_TRUE(waitout(s, START + "SERVER: Ready to accept client requests on port 8001\n", WAITMS))
                << outof(s) << errof(s);
            EXPECT_EQ(bindable(8000), 0) << "the server holds port 8000 too";
            kill(s.pid, SIGTERM);
            Ended end = reap(s, WAITMS);
            EXPECT_EQ(end.err, "");
            close(l);
        },
        &why))
        << why;
}

// Variables meant for another process: the server makes its own socket on
// port 8000 and leaves descriptor 3 alone.
TEST(ExchangePassed, VariablesOfAnotherProcessAreNotTheServers)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            const int l = made(SOCK_STREAM, 8001, false);
            Child s = passing(l, "1", true);
            ASSERT_TRUE(waitout(s, START + READY, WAITMS)) << outof(s) << errof(s);
            int c = tcpdial();
            ASSERT_GE(c, 0) << std::strerror(errno);
            tcptimeouts(c);
            EXPECT_EQ(exchange(c), std::string(BLOCK, 'p'));
            close(c);
            kill(s.pid, SIGTERM);
            Ended end = reap(s, WAITMS);
            EXPECT_EQ(end.out, START + READY + SERVED);
            EXPECT_EQ(end.err, "");
            close(l);
        },
        &why))
        << why;
}

// Passed wrongly: not one socket, or a descriptor 3 that is no listening
// TCP socket. The server ends at once, with status 1 and its own line.
TEST(ExchangePassed, WhatIsNotOneListeningTcpSocketEndsTheServer)
{
    REQUIRE_ROOT();
    const std::string taking = "SERVER: Taking the listening socket from systemd failed.\n";
    struct Case {
        const char *name;
        const char *fds;
        int type;       // of the socket passed; 0: /dev/null instead
        bool listening;
        std::string err;
    } cases[] = {
        {"two sockets", "2", SOCK_STREAM, true,
         "SERVER: Expected one listening socket from systemd, got LISTEN_FDS=2.\n"},
        {"no socket", "0", SOCK_STREAM, true,
         "SERVER: Expected one listening socket from systemd, got LISTEN_FDS=0.\n"},
        {"a TCP socket that does not listen", "1", SOCK_STREAM, false, taking + ": Invalid argument\n"},
        {"a UDP socket", "1", SOCK_DGRAM, false, taking + ": Invalid argument\n"},
        {"a file", "1", 0, false, taking + ": Socket operation on non-socket\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string why;
        ASSERT_TRUE(innetns(
            [&] {
                const int fd = k.type ? made(k.type, 8001, false, k.listening)
                                      : open("/dev/null", O_RDWR | O_CLOEXEC);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                Child s = passing(fd, k.fds);
                Ended end = reap(s, WAITMS);
                EXPECT_EQ(end.status, 1);
                EXPECT_EQ(end.out, START);
                EXPECT_EQ(end.err, k.err);
                close(fd);
            },
            &why))
            << why;
    }
}

} // namespace
