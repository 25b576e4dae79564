// refserver: the bare serial server the exchange server is measured against.
//
//     refserver [port]
//
// Accepts one connection at a time on the port (8000 by default): one
// receive of at most 1024 bytes, the 1024-byte buffer back, close. Prints
// nothing once it listens, and runs until it is killed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static unsigned char buf[1024];
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8000));
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0 || listen(s, 10) < 0) {
        std::perror("refserver: bind/listen");
        return 1;
    }
    std::printf("refserver: ready\n");
    std::fflush(stdout);
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0)
            continue;
        if (recv(c, buf, sizeof buf, 0) >= 0)
            send(c, buf, sizeof buf, MSG_NOSIGNAL);
        close(c);
    }
}
