/*
 * A single-threaded loopback HTTP/1.1 server that hands page requests to the session. serve polls
 * the listener, the optional stop descriptor and every connection. accept admits only sockets
 * owned by this user, up to the connection limit. Received bytes collect in a connection's input
 * buffer; process parses heads and bodies and passes each complete request to respond, which
 * checks Host, Origin and method before queuing the answer in the output buffer. While output is
 * pending, a connection is polled only for writing, so each connection has at most one request in
 * flight.
 */
#include "bridge/agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>

#include "bridge/origin.h"
#include "bridge/origin_policy.h"
#include "bridge/protocol.h"
#include "bridge/session.h"
#include "bridge/socket_owner.h"
#include "platform/codepage/codepage.h"

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Limit on the head before its blank line; a longer head, or an unterminated buffer past this
// size, is answered with 431.
constexpr size_t MAX_HEADER_BYTES = 16 * 1024;


using codepage::asciiLower;

// Strips only spaces and tabs, from both ends; a value that is all blanks becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Its phrase also serves as the body of a head error; a status not listed here is sent as "Error".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

}  // namespace

// The target is kept exactly as sent, query included, so "/call?x" matches no route and gets 404.
struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case; a repeated header is refused
    std::string body;
};

// in holds received bytes not yet consumed and out holds answer bytes not yet sent; bodyLength
// stays 0 when the request has no Content-Length.
struct Agent::Connection {
    Fd fd;
    std::string in;
    std::string out;
    Clock::time_point lastActive = Clock::now();
    bool closeAfterWrite = false;
    std::optional<HttpRequest> request;  // the head is parsed; waiting for the body
    size_t bodyLength = 0;
};

// Tries the preferred port first and then port 0, so the kernel picks one. Example: 8765 is taken,
// bind fails, the second pass gets e.g. 40123, and bound is set from getsockname. A failed
// socket() call gives up at once.
Fd listenLoopback(uint16_t preferred, uint16_t& bound) {
    for (const uint16_t port : {preferred, uint16_t{0}}) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return {};
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopback(port);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd.get(), 64) != 0) {
            if (port == 0) return {};
            continue;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        bound = ntohs(address.sin_port);
        return fd;
    }
    return {};
}

Agent::Agent(Fd listener, uint16_t port, Session& session, OriginPolicy& policy)
    : listener_(std::move(listener)),
      port_(port),
      session_(session),
      policy_(policy),
      hostHeader_("127.0.0.1:" + std::to_string(port)),
      trace_(std::getenv("QUILLMARK_BRIDGE_TRACE") != nullptr) {}

Agent::~Agent() = default;

// The pollfd array is rebuilt each round in the order of connections_, so slot i belongs to
// connections_[i - first]. accept appends its new connections after poll returns, so they fall
// past fds.size() and are first visited in the next round.
void Agent::serve(const AgentOptions& options) {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({listener_.get(), POLLIN, 0});
        if (options.stopFd >= 0) fds.push_back({options.stopFd, POLLIN, 0});
        const size_t first = fds.size();
        for (const auto& c : connections_) {
            fds.push_back({c->fd.get(), static_cast<short>(c->out.empty() ? POLLIN : POLLOUT), 0});
        }
        // The one-second timeout makes the idle check run even when no connection is active.
        const int ready = ::poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR) return;
        // Any event on the stop descriptor ends serving, including hang-up when its write end
        // closes.
        if (options.stopFd >= 0 && fds[1].revents) return;
        if (fds[0].revents & POLLIN) accept(options);

        const auto now = Clock::now();
        std::vector<Connection*> finished;
        for (size_t i = first; i < fds.size(); ++i) {
            Connection& c = *connections_[i - first];
            bool keep = true;
            if (fds[i].revents & (POLLERR | POLLNVAL)) keep = false;
            // A connection waiting to send is not read in the same round. A hang-up without
            // POLLOUT takes the read branch, where recv returns 0 and the connection is dropped.
            if (keep && (fds[i].revents & POLLOUT)) {
                const ssize_t sent = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) keep = false;
                if (sent > 0) {
                    c.out.erase(0, static_cast<size_t>(sent));
                    c.lastActive = now;
                    // Once the answer has fully gone out, either the connection closes or process
                    // runs again on bytes already buffered, which may be a pipelined request.
                    if (c.out.empty()) keep = !c.closeAfterWrite && process(c);
                }
            } else if (keep && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buffer[64 * 1024];
                const ssize_t got = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
                // A recv of 0 bytes is the peer's orderly close.
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) keep = false;
                if (got > 0) {
                    c.in.append(buffer, static_cast<size_t>(got));
                    c.lastActive = now;
                    keep = process(c);
                }
            }
            // A connection that neither sends nor takes its answer is dropped
            // after a while, so that idle peers cannot hold every slot.
            if (keep && now - c.lastActive > options.idleTimeout) keep = false;
            if (!keep) finished.push_back(&c);
        }
        // Removal waits until the loop is over because references into connections_ are still in
        // use during it. Erasing a connection closes its descriptor.
        std::erase_if(connections_, [&](const std::unique_ptr<Connection>& c) {
            return std::find(finished.begin(), finished.end(), c.get()) != finished.end();
        });
    }
}

// Drains the accept queue until accept4 fails, which on the non-blocking listener means it is
// empty. A refused socket is closed when its Fd goes out of scope at continue.
void Agent::accept(const AgentOptions& options) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        Fd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        // Another user's program is cut off before it can say anything; so
        // is one that the kernel cannot place, and one past the limit.
        const auto owner = socketOwner(peer, loopback(port_));
        if (!owner || *owner != ::getuid() || connections_.size() >= options.maxConnections) continue;
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(fd);
        connections_.push_back(std::move(connection));
    }
}

namespace {

// The head of a request: request line and headers. Nullopt while incomplete;
// an error status when it is malformed.
struct Head {
    HttpRequest request;
    size_t length = 0;  // bytes of the head, blank line included
    // 0 for a usable head; otherwise the status to answer with, 400 or 431.
    int error = 0;
};

// The request line splits at its first and last space. Example: "GET /call HTTP/1.1" gives spaces
// at 3 and 9, method "GET" and target substr(4, 5) = "/call". Only the prefix "HTTP/1." of the
// version is checked.
std::optional<Head> parseHead(std::string_view in) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // No blank line yet and already over the limit: length 0, since nothing will be skipped
        // and the connection is closed.
        if (in.size() > MAX_HEADER_BYTES) return Head{{}, 0, 431};
        return std::nullopt;
    }
    Head head;
    // The 4 counts the CRLFCRLF that ends the head.
    head.length = end + 4;
    if (end > MAX_HEADER_BYTES) {
        head.error = 431;
        return head;
    }
    std::string_view text = in.substr(0, end);
    size_t lineEnd = text.find("\r\n");
    const std::string_view requestLine = text.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.rfind(' ');
    // "GET" alone has no space and "GET /x" has only one, so both are refused.
    if (firstSpace == std::string_view::npos || secondSpace == firstSpace ||
        requestLine.substr(secondSpace + 1).substr(0, 7) != "HTTP/1.") {
        head.error = 400;
        return head;
    }
    head.request.method = std::string(requestLine.substr(0, firstSpace));
    head.request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    text = lineEnd == std::string_view::npos ? std::string_view{} : text.substr(lineEnd + 2);
    while (!text.empty()) {
        lineEnd = text.find("\r\n");
        const std::string_view line = text.substr(0, lineEnd);
        text = lineEnd == std::string_view::npos ? std::string_view{} : text.substr(lineEnd + 2);
        // Header names are lower-cased and values trimmed; blanks before the colon stay part of
        // the name, so "Host :" is no Host header.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            head.error = 400;
            return head;
        }
        // Two Host or Origin headers would let a checker and a user of the
        // request disagree on which one counts.
        if (!head.request.headers.emplace(asciiLower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))).second) {
            head.error = 400;
            return head;
        }
    }
    return head;
}

// Content-Length is always sent, so 204 carries "Content-Length: 0". The JSON type is used only
// for a 200 whose body starts with '{'. Each line in extraHeaders must end in CRLF.
std::string response(int status, std::string_view body, const std::string& allowOrigin, bool keepOpen,
                     std::string_view extraHeaders = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!body.empty() || status == 200) {
        out += status == 200 && body.starts_with("{") ? "Content-Type: application/json; charset=utf-8\r\n"
                                                      : "Content-Type: text/plain; charset=utf-8\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    // Vary: Origin keeps a cache from reusing an answer made for one origin on another.
    if (!allowOrigin.empty()) out += "Access-Control-Allow-Origin: " + allowOrigin + "\r\nVary: Origin\r\n";
    out += extraHeaders;
    out += keepOpen ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace

// Every path returns true; ending a connection is signalled through closeAfterWrite instead.
bool Agent::process(Connection& c) {
    // One request at a time per connection: the next is read once the
    // answer to this one has gone out.
    while (c.out.empty()) {
        if (!c.request) {
            auto head = parseHead(c.in);
            if (!head) return true;
            if (head->error) {
                // The malformed bytes stay in the input buffer; the connection closes once this
                // answer is sent, so they are never read again.
                c.out = response(head->error, reason(head->error), {}, false);
                c.closeAfterWrite = true;
                return true;
            }
            // The head is removed first so that the input buffer starts at the body.
            c.in.erase(0, head->length);
            c.bodyLength = 0;
            const auto& headers = head->request.headers;
            // Chunked bodies are not parsed, so their end cannot be found; refusing and closing
            // keeps the stream from being misread.
            if (headers.contains("transfer-encoding")) {
                c.out = response(411, "a Content-Length is required", {}, false);
                c.closeAfterWrite = true;
                return true;
            }
            if (const auto it = headers.find("content-length"); it != headers.end()) {
                const std::string& text = it->second;
                size_t length = 0;
                // from_chars accepts digits only: "12abc" stops early and " 12" fails, both giving
                // 400, and a value past size_t gives result_out_of_range.
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
                if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
                    c.out = response(400, "bad Content-Length", {}, false);
                    c.closeAfterWrite = true;
                    return true;
                }
                if (length > MAX_REQUEST_BYTES) {
                    c.out = response(413, "the request is too long", {}, false);
                    c.closeAfterWrite = true;
                    return true;
                }
                c.bodyLength = length;
            }
            // The parsed head is kept so that a body arriving over later reads completes the same
            // request.
            c.request = std::move(head->request);
        }
        if (c.in.size() < c.bodyLength) return true;
        c.request->body = c.in.substr(0, c.bodyLength);
        c.in.erase(0, c.bodyLength);
        bool keepOpen = true;
        // respond may clear keepOpen, for Connection: close or a wrong Host.
        c.out = respond(c, keepOpen);
        if (trace_) {
            const auto origin = c.request->headers.find("origin");
            std::cerr << "quillmark bridge agent: " << c.request->method << ' ' << c.request->target << " from "
                      << (origin == c.request->headers.end() ? "(no origin)" : origin->second) << ": "
                      << c.out.substr(9, 3) << '\n';
        }
        // With out now filled, the loop stops; the next request is parsed once this answer has
        // drained.
        c.request.reset();
        if (!keepOpen) c.closeAfterWrite = true;
    }
    return true;
}

// Checks run in a fixed order: Host, then the Origin-free local routes, the path, the Origin and
// its policy, and the method. A page therefore cannot reach /call without a matching Host and an
// enabled origin. A GET to /call passes the origin checks and then gets 405.
std::string Agent::respond(Connection& c, bool& keepOpen) {
    const HttpRequest& request = *c.request;
    const auto header = [&](const char* name) -> const std::string* {
        const auto it = request.headers.find(name);
        return it == request.headers.end() ? nullptr : &it->second;
    };
    // Only the exact value "close", in any case, matches; "close, x" keeps the connection open.
    if (const auto* connection = header("connection"); connection && asciiLower(*connection) == "close") keepOpen = false;

    const std::string* host = header("host");
    if (!host || *host != hostHeader_) {
        keepOpen = false;
        return response(421, "this agent answers only to " + hostHeader_, {}, false);
    }

    const std::string* originHeader = header("origin");
    std::string path = request.target;
    if (request.method == "GET" && (path == "/ping" || path == "/status")) {
        // For local tools only: a page always sends its Origin.
        if (originHeader) return response(403, "not for pages", {}, keepOpen);
        if (path == "/ping") return response(200, "quillmark-agent", {}, keepOpen);
        Request status;
        status.type = RequestType::Status;
        return response(200, session_.handle(status).dump(), {}, keepOpen);
    }
    if (path != "/call") return response(404, "no such resource", {}, keepOpen);

    // The origin is the browser's word for who is calling; the page has no
    // say in it. It must be one an administrator or the user enabled.
    const auto origin = originHeader ? parseOrigin(*originHeader) : std::nullopt;
    if (!origin) return response(403, "an Origin is required", {}, keepOpen);
    if (const auto refusal = refusalFor(*origin)) return response(403, *refusal, {}, keepOpen);
    const OriginEntry entry = policy_.decide(*origin);
    // Both are required: an allowed origin without the compatibility flag is refused.
    if (entry.access != Access::Allow || !entry.compat) {
        return response(403, origin->text() + " is not enabled for compatibility mode", {}, keepOpen);
    }
    // The header is echoed as the browser sent it, since CORS compares it exactly.
    const std::string allowOrigin = *originHeader;

    if (request.method == "OPTIONS") {
        // The preflight permits POST with a content-type header and may be cached for 600 seconds.
        return response(204, {}, allowOrigin, keepOpen,
                        "Access-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: content-type\r\n"
                        "Access-Control-Max-Age: 600\r\n");
    }
    if (request.method != "POST") return response(405, "POST only", allowOrigin, keepOpen);

    const std::string callerOrigin = origin->text();
    // The origin from the header, not anything in the body, goes with the call. Hello and Status
    // are refused here because they are not page requests.
    const Json answer = answerFor(request.body, &callerOrigin, [&](const Request& call) -> Json {
        if (call.type == RequestType::Hello || call.type == RequestType::Status) {
            throw BridgeError(ErrorName::Data, "not a page's request");
        }
        return session_.handle(call);
    });
    return response(200, answerText(answer), allowOrigin, keepOpen);
}

}  // namespace bridge
