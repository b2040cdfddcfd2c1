// A child program for the runner's tests.
//   child exit N          ends with exit status N
//   child sleep MS        sleeps MS milliseconds, then ends with 0
//   child args FILE ...   writes its whole argv, one argument a line, to FILE
//   child fds FILE        writes its open descriptors, one a line, to FILE
//   child late MS FILE    sleeps MS milliseconds, then creates FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 100;
    const std::string mode = argv[1];
    if (mode == "exit")
        return std::atoi(argv[2]);
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "late" && argc > 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        FILE* f = std::fopen(argv[3], "w");
        return f && std::fclose(f) == 0 ? 0 : 104;
    }
    FILE* out = std::fopen(argv[2], "w");
    if (!out)
        return 101;
    if (mode == "args") {
        for (int i = 0; i < argc; ++i)
            std::fprintf(out, "%s\n", argv[i]);
    } else if (mode == "fds") {
        const int own = fileno(out);
        DIR* d = opendir("/proc/self/fd");
        if (!d)
            return 102;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const int fd = std::atoi(e->d_name);
            if (fd != own && fd != dirfd(d))
                std::fprintf(out, "%d\n", fd);
        }
        closedir(d);
    } else {
        return 103;
    }
    std::fclose(out);
    return 0;
}
