/*
 * Drives the agent as a client over raw loopback sockets: each test writes HTTP request bytes,
 * then parses the status, headers and body of the answers. AgentTest builds on SessionTest with
 * compatibility admission and runs the agent's blocking `serve` on its own thread. It stops that
 * thread by closing the write end of a pipe whose read end was passed as `stopFd`, then joins it.
 * The tests check which Host, Origin, length and user rules reach the session, that the Origin
 * header decides the page, and that answers on one connection come in order. A last test runs
 * `findOwner` against a fixed copy of the kernel's TCP table.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bridge/agent.h"
#include "bridge/socket_owner.h"
#include "session_fixture.h"

namespace bridge::testing {
namespace {

// `status` stays 0 when nothing whole came back; `send` then sets `closed`.
struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
    bool closed = false;  // the agent hung up without a word
};

// What one connection carrying `request` gets back: the first `count`
// answers, in order, or fewer when the agent stops answering.
std::vector<Reply> sendAll(uint16_t port, const std::string& request, size_t count) {
    std::vector<Reply> replies;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    // A failed connect returns no replies, which `send` reports as a closed connection.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return replies;
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    char buffer[4096];
    while (replies.size() < count) {
        // Whole answers first, then more bytes.
        const size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t lengthAt = text.find("Content-Length: ");
            // Content-Length counts only if it appears before the blank line; otherwise the body
            // is taken as empty. For example, "Content-Length: 12\r\n" gives substr at lengthAt +
            // 16, which starts with "12\r\n", and stoul stops at the '\r' to give 12.
            const size_t length = lengthAt < end ? std::stoul(text.substr(lengthAt + 16)) : 0;
            // An answer is complete once the header end, its 4-byte blank line and `length` body
            // bytes have all arrived; until then the loop reads more.
            if (text.size() >= end + 4 + length) {
                Reply reply;
                // The status code sits at offset 9 of the status line: in "HTTP/1.1 200 OK" the
                // three characters there are "200".
                reply.status = std::stoi(text.substr(9, 3));
                reply.headers = text.substr(0, end);
                reply.body = text.substr(end + 4, length);
                replies.push_back(std::move(reply));
                // Dropping the consumed answer puts the next pipelined answer at offset 0, so
                // `find` sees its headers.
                text.erase(0, end + 4 + length);
                continue;
            }
        }
        pollfd waiting{fd.get(), POLLIN, 0};
        // Five seconds of silence or a poll error ends the read, and the caller gets fewer replies
        // than it asked for.
        if (::poll(&waiting, 1, 5000) <= 0) break;
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        // recv returning 0 means the agent closed the connection.
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return replies;
}

// One request over a fresh connection.
Reply send(uint16_t port, const std::string& request) {
    std::vector<Reply> replies = sendAll(port, request, 1);
    if (!replies.empty()) return std::move(replies.front());
    Reply closed;
    closed.closed = true;
    return closed;
}

// An empty `host` means the agent's own loopback address and port. An empty `origin` leaves out
// the Origin header, which the "no Origin" case relies on.
std::string post(uint16_t port, const std::string& body, const std::string& origin, std::string host = {}) {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    std::string request = "POST /call HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    request += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request;
}

class AgentTest : public SessionTest {
protected:
    // Set in the constructor because SessionTest::SetUp hands `admission` to the Session.
    AgentTest() { admission = Admission::CompatPreset; }
    void SetUp() override {
        SessionTest::SetUp();
        // Asks for port 0 so the system picks a free port; the tests connect to `port` afterward.
        Fd listener = listenLoopback(0, port);
        ASSERT_TRUE(listener);
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        stopRead.reset(stop[0]);
        stopWrite.reset(stop[1]);
        agent = std::make_unique<Agent>(std::move(listener), port, *session, *policy);
        // `serve` blocks, so it runs on this thread while the test body acts as the client.
        server = std::thread([this] {
            AgentOptions options;
            options.stopFd = stopRead.get();
            agent->serve(options);
        });
    }
    void TearDown() override {
        // Closing the write end makes the read end report end of file, which is the stop signal.
        // The thread must be joined before `agent` is freed, and the agent before the session and
        // policy it refers to.
        stopWrite.reset();
        if (server.joinable()) server.join();
        agent.reset();
        SessionTest::TearDown();
    }

    uint16_t port = 0;
    Fd stopRead, stopWrite;
    std::unique_ptr<Agent> agent;
    std::thread server;
};

const std::string CREATE = R"({"id":1,"type":"create","page":"p","progId":"Quillmark.KestrinQuillmark"})";

TEST_F(AgentTest, ServesOnlyItsOwnLoopbackNameAndOriginsEnabledForCompatibility) {
    // The third argument is the compatibility flag. The three origins differ only in that flag and
    // in scheme, and the cases below separate them by exactly that.
    policy->set(*parseOrigin("https://legacy.example"), Access::Allow, true, Scope::User);
    policy->set(*parseOrigin("https://bank.example"), Access::Allow, false, Scope::User);
    policy->set(*parseOrigin("http://shop.example"), Access::Allow, true, Scope::User);
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* allowOrigin;  // echoed in Access-Control-Allow-Origin, or nullptr
    };
    // The exact Host value the agent accepts, used in the hand-written requests.
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const Case cases[] = {
        {"an enabled origin", post(port, CREATE, "https://legacy.example"), 200, "https://legacy.example"},
        {"DNS rebinding: another name for us", post(port, CREATE, "https://legacy.example", "evil.example:" + std::to_string(port)), 421, nullptr},
        {"localhost is not our name either", post(port, CREATE, "https://legacy.example", "localhost:" + std::to_string(port)), 421, nullptr},
        {"no Host", "POST /call HTTP/1.1\r\nOrigin: https://legacy.example\r\nContent-Length: 0\r\n\r\n", 421, nullptr},
        {"no Origin", post(port, CREATE, ""), 403, nullptr},
        {"allowed, but not for compatibility mode", post(port, CREATE, "https://bank.example"), 403, nullptr},
        {"plain http from the network", post(port, CREATE, "http://shop.example"), 403, nullptr},
        {"an origin nobody decided on", post(port, CREATE, "https://unknown.example"), 403, nullptr},
        {"the opaque origin", post(port, CREATE, "null"), 403, nullptr},
        {"two Origin headers", "POST /call HTTP/1.1\r\nHost: " + own + "\r\nOrigin: https://legacy.example\r\nOrigin: https://x.example\r\nContent-Length: 0\r\n\r\n", 400, nullptr},
        {"a body longer than any request", "POST /call HTTP/1.1\r\nHost: " + own + "\r\nOrigin: https://legacy.example\r\nContent-Length: 999999999999\r\n\r\n", 413, nullptr},
        {"chunked bodies", "POST /call HTTP/1.1\r\nHost: " + own + "\r\nTransfer-Encoding: chunked\r\n\r\n", 411, nullptr},
        {"not HTTP", "HELLO\r\n\r\n", 400, nullptr},
        {"preflight of an enabled origin", "OPTIONS /call HTTP/1.1\r\nHost: " + own + "\r\nOrigin: https://legacy.example\r\n\r\n", 204, "https://legacy.example"},
        {"ping from a local tool", "GET /ping HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 200, nullptr},
        {"ping from a page", "GET /ping HTTP/1.1\r\nHost: " + own + "\r\nOrigin: https://legacy.example\r\n\r\n", 403, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = send(port, c.request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const size_t echo = reply.headers.find("Access-Control-Allow-Origin: ");
        if (c.allowOrigin) {
            EXPECT_NE(reply.headers.find(std::string("Access-Control-Allow-Origin: ") + c.allowOrigin + "\r\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(echo, std::string::npos);
        }
        // No answer may carry the wildcard, whatever its status.
        EXPECT_EQ(reply.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
    }
}

TEST_F(AgentTest, CallsGoToThePageOfTheHeadersOriginWhateverTheBodySays) {
    policy->set(*parseOrigin("https://legacy.example"), Access::Allow, true, Scope::User);
    policy->set(*parseOrigin("https://other.example"), Access::Allow, true, Scope::User);
    const Json made = Json::parse(send(port, post(port, CREATE, "https://legacy.example")).body);
    ASSERT_EQ(made["ok"], true) << made;
    const std::string call = Json{{"id", 2}, {"type", "call"}, {"page", "p"}, {"object", made["result"]},
                                  {"name", "QMBase64Encode"}, {"args", {"a"}}, {"origin", "https://legacy.example"}}
                                 .dump();
    EXPECT_EQ(Json::parse(send(port, post(port, call, "https://legacy.example")).body)["result"], "YQ==\n");
    // The body is identical, but the Origin header differs. The header picks the page, so the
    // object made under legacy.example is not reachable from other.example and the call fails.
    const Json stolen = Json::parse(send(port, post(port, call, "https://other.example")).body);
    EXPECT_EQ(stolen["error"]["name"], "InvalidStateError");

    // Keep-alive: two requests on one connection, answered in order.
    const auto both =
        sendAll(port, post(port, call, "https://legacy.example") + post(port, call, "https://legacy.example"), 2);
    ASSERT_EQ(both.size(), 2u);
    for (const Reply& reply : both) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(Json::parse(reply.body)["result"], "YQ==\n");
    }
}

TEST_F(AgentTest, CutsOffAnotherUsersConnections) {
    // Switching to another uid in the child needs root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    policy->set(*parseOrigin("https://legacy.example"), Access::Allow, true, Scope::User);
    const pid_t child = ::fork();
    // The child exits 0 only if the agent hung up without answering, 1 if it was served, and 3 if
    // it could not change user.
    if (child == 0) {
        // nobody
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const Reply reply = send(port, post(port, CREATE, "https://legacy.example"));
        ::_exit(reply.closed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's connection was served";
    // The refused connection created nothing, and a connection from this user is still served
    // afterward.
    EXPECT_EQ(session->objectCount(), 0u);
    EXPECT_FALSE(send(port, post(port, CREATE, "https://legacy.example")).closed);
}

// `findOwner` returns the uid column of the row whose addresses match. Here that is 1001 for the
// client's connection to the agent and 1000 for the agent's own address with no peer given.
TEST(SocketOwner, ReadsTheOwnerOfAConnectionFromTheKernelsTable) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
        "   1: 0100007F:A2C4 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n"
        "   2: 0100007F:1F90 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n";
    const sockaddr_in agent = loopback(0x1F90);
    sockaddr_in client = loopback(0xA2C4);
    EXPECT_EQ(findOwner(table, client, &agent, false), 1001u);
    EXPECT_EQ(findOwner(table, agent, nullptr, true), 1000u);
    // With the client's port moved by one, no row matches and there is no owner.
    client.sin_port = htons(0xA2C5);
    EXPECT_EQ(findOwner(table, client, &agent, false), std::nullopt);
}

}  // namespace
}  // namespace bridge::testing
