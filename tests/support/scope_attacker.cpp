// Plays the console user against the scope block that the server handed to
// its session bridge: run as that user with a descriptor of the block (which
// that user can always get from the bridge, a process of their own), it stops
// the bridge and then does what the server must survive. Each answer is one
// line on stdout.
//   scope_attacker BRIDGE_PID BLOCK_FD
// At start it tries to shrink, grow and further seal the block and reports
// each result ("shrink EPERM" ...), plants objects under the names the blocks
// and mutexes once had, then says "ready". Then, per stdin line:
//   scribble          random bytes over every byte of the block for a second
//   forge SHIELD PID  module_pid = SHIELD, foreground window 0x1234 owned by
//                     PID, written as a finished update of the bridge
//   hold              both sequence words left odd: an update never finished
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

constexpr size_t block_size = 816;

const char* error_name(int e)
{
    switch (e) {
    case 0:
        return "OK";
    case EPERM:
        return "EPERM";
    case EACCES:
        return "EACCES";
    case EBUSY:
        return "EBUSY";
    case EEXIST:
        return "EEXIST";
    case ENOENT:
        return "ENOENT";
    default:
        return "other";
    }
}

void report(const std::string& what, int rc)
{
    std::cout << what << " " << error_name(rc == 0 ? 0 : errno) << std::endl;
}

void put(uint8_t* base, size_t offset, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        base[offset + i] = uint8_t(value >> (8 * i));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 64;
    const pid_t bridge = pid_t(std::atoi(argv[1]));
    const int fd = std::atoi(argv[2]);
    if (fcntl(fd, F_GETFD) < 0) {
        std::cout << "descriptor " << error_name(errno) << std::endl;
        return 2;
    }
    // The bridge is this user's own process: keep it from writing meanwhile.
    kill(bridge, SIGSTOP);

    report("shrink", ftruncate(fd, 0));
    report("grow", ftruncate(fd, 1 << 20));
    report("seal", fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE));
    for (const char* old_name : {"/Global_QUMv1_SCOPE__89e66341-c96b-499f-868f-2938ec44b7ed",
                                 "/QUMv1__67e66341-c96b-499f-868f-2938ec44b7ed",
                                 "/QUMv1__SharedModule {2ASVZGHE-WE37-AS78-9256-JUYTBNSLYIA}"}) {
        const int planted = shm_open(old_name, O_RDWR | O_CREAT, 0666);
        if (planted >= 0) {
            ftruncate(planted, 4096);
            close(planted);
        }
    }

    void* view = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        std::cout << "map " << error_name(errno) << std::endl;
        return 3;
    }
    auto* base = static_cast<uint8_t*>(view);
    std::cout << "ready" << std::endl;

    std::mt19937_64 random(12345);
    for (std::string command; std::cin >> command;) {
        if (command == "scribble") {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < end)
                for (size_t i = 0; i < block_size; ++i)
                    base[i] = uint8_t(random());
            std::cout << "scribbled" << std::endl;
        } else if (command == "forge") {
            uint32_t shield = 0, owner = 0;
            std::cin >> shield >> owner;
            put(base, 808, 0, 4);
            put(base, 812, 0, 4);
            put(base, 783, shield, 4);
            put(base, 795, 0x1234, 8);
            put(base, 803, owner, 4);
            std::cout << "forged" << std::endl;
        } else if (command == "hold") {
            put(base, 808, 1, 4);
            put(base, 812, 1, 4);
            std::cout << "held" << std::endl;
        }
    }
    return 0;
}
