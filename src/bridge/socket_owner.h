// Who owns the other end of a loopback TCP connection. Any local process can
// connect to the agent and send any Origin header it likes; what it cannot
// forge is the user its socket belongs to, which the kernel lists in
// /proc/net/tcp. The agent serves only its own user.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace bridge {

// 127.0.0.1:`port`, where the agent listens.
inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The owner of the socket whose local address is `peer` and whose remote
// address is `local` (so: the client of a connection this process accepted
// on `local`), or nullopt when the kernel does not list it.
std::optional<uid_t> socketOwner(const sockaddr_in& peer, const sockaddr_in& local);

// The owner of the socket listening on `local` (used to tell an agent of our
// own from another user's squatting on the remembered port).
std::optional<uid_t> listenerOwner(const sockaddr_in& local);

// For tests: the same search over a text in the form of /proc/net/tcp.
std::optional<uid_t> findOwner(std::string_view table, const sockaddr_in& localOf, const sockaddr_in* remoteOf,
                               bool listening);

}  // namespace bridge
