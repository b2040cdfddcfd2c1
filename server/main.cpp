// QUM_Server: the service program. It runs under a service manager (stopped
// by SIGTERM, status through NOTIFY_SOCKET) and from a terminal (Ctrl+C).
// QUM_SERVER_PORT, when set, listens on that port for this run instead of the
// saved one.
#include "server/network_server.h"
#include "server/service_shell.h"

#include <cstdlib>
#include <string>

int main()
{
    return service__program_main([]() -> std::unique_ptr<service__server> {
        CQUM_Server__options options;
        if (const char* port = std::getenv("QUM_SERVER_PORT"); port && *port) {
            uint32_t value = 0;
            if (NetSock__port_from_text(std::wstring(port, port + std::char_traits<char>::length(port)),
                                        value))
                options.port_override = value;
        }
        auto server = std::make_unique<CQUM_Server>(std::move(options));
        // Not listening: the program ends non-zero with the logged reason.
        if (!server->start())
            return nullptr;
        return server;
    });
}
