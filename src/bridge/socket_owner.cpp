#include "bridge/socket_owner.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace bridge {

namespace {

constexpr unsigned TCP_LISTEN = 0x0A;

std::string readTable() {
    std::ifstream in("/proc/net/tcp");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Each line after the header:
//   "  3: 0100007F:A2C4 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 4711 ..."
// Addresses are the raw 32-bit value in the kernel's byte order as hex (so
// they compare with s_addr as stored), ports are plain hex numbers.
std::optional<uid_t> findOwner(std::string_view table, const sockaddr_in& localOf, const sockaddr_in* remoteOf,
                               bool listening) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0, uid = 0;
        const int fields = std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u", &localAddress,
                                       &localPort, &remoteAddress, &remotePort, &state, &uid);
        if (fields != 6) continue;
        if (localAddress != localOf.sin_addr.s_addr || localPort != ntohs(localOf.sin_port)) continue;
        if (listening) {
            if (state != TCP_LISTEN) continue;
        } else if (remoteOf &&
                   (remoteAddress != remoteOf->sin_addr.s_addr || remotePort != ntohs(remoteOf->sin_port))) {
            continue;
        }
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> socketOwner(const sockaddr_in& peer, const sockaddr_in& local) {
    return findOwner(readTable(), peer, &local, false);
}

std::optional<uid_t> listenerOwner(const sockaddr_in& local) { return findOwner(readTable(), local, nullptr, true); }

}  // namespace bridge
