// exload: the client load of the exchange benchmark.
//
//     exload count [address [port]]
//
// Makes count exchanges one after another, each as the client makes it:
// connect, send 1024 zero bytes, take the 1024-byte answer, close. Prints
// "exload: N exchanges, F failed, S.SSS s".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: exload count [address [port]]\n", stderr);
        return 1;
    }
    const long count = std::atol(argv[1]);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(argc > 2 ? argv[2] : "127.0.0.1");
    to.sin_port = htons(static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 8000));
    static unsigned char block[1024];

    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
                  send(c, block, sizeof block, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof block);
        std::size_t got = 0;
        while (ok && got < sizeof block) {
            ssize_t n = recv(c, block + got, sizeof block - got, 0);
            if (n <= 0)
                ok = false;
            else
                got += static_cast<std::size_t>(n);
        }
        if (!ok)
            ++failed;
        if (c >= 0)
            close(c);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    std::printf("exload: %ld exchanges, %ld failed, %.3f s\n", count, failed, secs);
    return 0;
}
