// The loopback agent of compatibility mode: pages that were written for the
// synchronous `new ActiveXObject(...)` call it with synchronous
// XMLHttpRequest, which the extension alone cannot answer.
//
// It listens on 127.0.0.1 only, serves one request at a time on one thread
// (the control's apartment, see session.h), and before anything reaches the
// control it checks what a web page or another local program could forge:
//
//   - the connecting socket must belong to this user (/proc/net/tcp): other
//     users' processes are cut off at once;
//   - Host must be exactly 127.0.0.1:PORT, else 421: a page that reaches us
//     through a name of its own (DNS rebinding) names another host;
//   - Origin must be an https origin (http only from this machine) that an
//     administrator or the user enabled for compatibility mode; it is echoed
//     in Access-Control-Allow-Origin, never "*", and only when allowed;
//   - every connection gets TCP_NODELAY, or each small answer would wait for
//     the next packet.
//
//   POST /call    one request of protocol.h, as text/plain (a CORS-simple
//                 request, so no preflight per page); the origin is the
//                 header's, whatever the body says
//   OPTIONS /call the preflight of a page that sends application/json
//   GET /ping     "quillmark-agent", for the native host to find us (no Origin)
//   GET /status   live objects and pages (no Origin)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/fd.h"

namespace bridge {

using files::Fd;

class Session;
class OriginPolicy;

// Opens the listening socket on 127.0.0.1:`preferred`, or on a port the
// system picks when that one is taken (or 0). Returns an empty Fd on failure.
Fd listenLoopback(uint16_t preferred, uint16_t& bound);

struct AgentOptions {
    // Serve until this descriptor becomes readable or reports hang-up (the
    // native host that started us has gone, or a test wants us to stop).
    int stopFd = -1;
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
    size_t maxConnections = 64;
};

class Agent {
public:
    Agent(Fd listener, uint16_t port, Session& session, OriginPolicy& policy);
    ~Agent();

    uint16_t port() const { return port_; }
    // Serves until the stop descriptor fires; returns normally.
    void serve(const AgentOptions& options);

    struct Connection;

private:
    void accept(const AgentOptions& options);
    // Handles whatever complete requests the connection holds. False: close it.
    bool process(Connection& connection);
    std::string respond(Connection& connection, bool& keepOpen);

    Fd listener_;
    uint16_t port_;
    Session& session_;
    OriginPolicy& policy_;
    std::string hostHeader_;
    bool trace_;  // QUILLMARK_BRIDGE_TRACE: one line per request on standard error
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace bridge
