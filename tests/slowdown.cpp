// Measures how much slower than a native machine this one runs the
// programs under test (tests/lib/slowdown.h), says so, and writes the
// figure to the file named, for the tests that follow:
//   slowdown [FILE]
// Run as root (the work runs in a network namespace of its own); as
// another user it measures nothing, and under CI=true that fails.
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "netlab.h"

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: slowdown [FILE]\n");
        return 2;
    }
    const char *file = argc == 2 ? argv[1] : nullptr;
    if (file)
        unlink(file);
    if (geteuid() != 0) {
        std::printf("slowdown: not measured (needs root for a network namespace)\n");
        return inci() ? 1 : 0;
    }
    std::string why;
    const double v = measureslowdown(&why);
    if (v <= 0) {
        std::printf("slowdown: not measured: %s\n", why.c_str());
        return 1;
    }
    std::printf("slowdown: %.1f measured: %s\n", v, why.c_str());
    if (file) {
        // Its directory, when this runs alone (spawned_start makes it).
        const std::string dir = std::string(file).substr(0, std::string(file).rfind('/') + 1);
        if (!dir.empty())
            mkdir(dir.c_str(), 0755);
        const std::string tmp = std::string(file) + ".new";
        FILE *f = std::fopen(tmp.c_str(), "w");
        if (!f || std::fprintf(f, "%.1f\n%s\n", v, why.c_str()) < 0 || std::fclose(f) != 0 ||
            rename(tmp.c_str(), file) != 0) {
            std::perror(file);
            return 1;
        }
    }
    return 0;
}
