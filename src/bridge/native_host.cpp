#include "bridge/native_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "bridge/session.h"
#include "bridge/socket_owner.h"
#include "platform/context/context.h"

namespace bridge {

namespace {

bool readExactly(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

constexpr const char* BRIDGE_KEY = "Software\\Quillmark\\Bridge";

}  // namespace

FrameStatus readFrame(int fd, std::string& out, size_t limit, uint64_t& announced) {
    uint32_t length = 0;
    announced = 0;
    if (!readExactly(fd, reinterpret_cast<char*>(&length), sizeof length)) return FrameStatus::End;
    announced = length;
    if (length > limit) {
        // Read and drop it, so that the next message starts where it should.
        char sink[64 * 1024];
        uint64_t left = length;
        while (left > 0) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, sizeof sink));
            if (!readExactly(fd, sink, chunk)) return FrameStatus::End;
            left -= chunk;
        }
        return FrameStatus::TooLong;
    }
    out.resize(length);
    if (!readExactly(fd, out.data(), length)) return FrameStatus::End;
    return FrameStatus::Message;
}

bool writeFrame(int fd, std::string_view message) {
    const auto length = static_cast<uint32_t>(message.size());
    return files::writeAll(fd, {reinterpret_cast<const char*>(&length), sizeof length}) &&
           files::writeAll(fd, message);
}

int runNativeHost(int in, int out, Session& session, const std::function<Json()>& hello) {
    std::string message;
    for (;;) {
        uint64_t announced = 0;
        const FrameStatus status = readFrame(in, message, MAX_REQUEST_BYTES, announced);
        if (status == FrameStatus::End) return 0;
        Json answer;
        if (status == FrameStatus::TooLong) {
            answer = errorAnswer(nullptr, ErrorName::Quota,
                                 "a message of " + std::to_string(announced) + " bytes is longer than the " +
                                     std::to_string(MAX_REQUEST_BYTES >> 20) + " MiB the host accepts");
        } else {
            answer = answerFor(message, nullptr, [&](const Request& request) {
                return request.type == RequestType::Hello ? hello() : session.handle(request);
            });
        }
        // A large request is not kept while the answer goes out.
        std::string().swap(message);
        for (const auto& part : messagesFor(answer)) {
            if (!writeFrame(out, part)) return 1;
        }
    }
}

uint16_t rememberedAgentPort() {
    registry::Key key;
    uint32_t port = 0;
    if (platform::context().registry().openKey(registry::Root::CurrentUser, BRIDGE_KEY, registry::KEY_READ, key) !=
            registry::ERROR_SUCCESS ||
        key.queryDword("AgentPort", port) != registry::ERROR_SUCCESS || port > 65535) {
        return 0;
    }
    return static_cast<uint16_t>(port);
}

void rememberAgentPort(uint16_t port) {
    registry::Key key;
    if (platform::context().registry().createKey(registry::Root::CurrentUser, BRIDGE_KEY, registry::KEY_ALL_ACCESS,
                                                 key) == registry::ERROR_SUCCESS) {
        key.setDword("AgentPort", port);
    }
}

bool agentAnswers(uint16_t port) {
    if (port == 0) return false;
    const sockaddr_in address = loopback(port);
    // Another user may have taken the port since: their program would be
    // handed our pages' plaintexts.
    const auto owner = listenerOwner(address);
    if (!owner || *owner != ::getuid()) return false;

    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    timeval timeout{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    const std::string request =
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (!files::writeAll(fd.get(), request)) return false;
    std::string reply;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
        if (reply.size() > 4096) break;
    }
    return reply.starts_with("HTTP/1.1 200") && reply.ends_with("quillmark-agent");
}

std::optional<std::string> AgentLink::address(std::string& error) {
    // The agent may have gone since (killed, or ended by a crash): then a
    // new one is started, on the same port where it is free.
    if (port_ != 0 && agentAnswers(port_)) return "127.0.0.1:" + std::to_string(port_);
    port_ = 0;
    stop_.reset();
    const uint16_t remembered = rememberedAgentPort();
    if (agentAnswers(remembered)) {
        port_ = remembered;
        return "127.0.0.1:" + std::to_string(port_);
    }

    int ready[2];
    int stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error = std::string("cannot start the agent: ") + std::strerror(errno);
        return std::nullopt;
    }
    Fd readyRead(ready[0]), readyWrite(ready[1]);
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        error = std::string("cannot start the agent: ") + std::strerror(errno);
        return std::nullopt;
    }
    Fd stopRead(stop[0]), stopWrite(stop[1]);

    // Nobody waits for the agent: it ends when this host does.
    ::signal(SIGCHLD, SIG_IGN);
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("cannot start the agent: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (child == 0) {
        // Standard input and output are the browser's channel: the agent
        // gets neither. Its errors still go where the host's go.
        // The two pipe ends go to 3 and 4 by way of copies above both, so
        // that neither overwrites the other and dup2 always makes a new
        // descriptor, which exec keeps (everything else closes on exec).
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        const int readyCopy = ::fcntl(readyWrite.get(), F_DUPFD_CLOEXEC, 5);
        const int stopCopy = ::fcntl(stopRead.get(), F_DUPFD_CLOEXEC, 5);
        if (readyCopy < 0 || stopCopy < 0 || ::dup2(readyCopy, 3) < 0 || ::dup2(stopCopy, 4) < 0) ::_exit(127);
        ::setsid();
        const std::string self = executable_.string();
        ::execl(self.c_str(), self.c_str(), "bridge", "agent", "--ready-fd", "3", "--stop-fd", "4",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    readyWrite.reset();
    stopRead.reset();

    // The agent writes its port and closes the pipe once it listens.
    std::string reply;
    for (;;) {
        pollfd waiting{readyRead.get(), POLLIN, 0};
        const int polled = ::poll(&waiting, 1, 10000);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[64];
        const ssize_t got = ::read(readyRead.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
        if (reply.find('\n') != std::string::npos || reply.size() > 32) break;
    }
    unsigned port = 0;
    const auto [end, parseError] = std::from_chars(reply.data(), reply.data() + reply.size(), port);
    if (parseError != std::errc{} || port == 0 || port > 65535 || end == reply.data() || *end != '\n') {
        error = "the agent did not start (see the browser's error output)";
        ::kill(child, SIGTERM);
        return std::nullopt;
    }
    stop_ = std::move(stopWrite);
    port_ = static_cast<uint16_t>(port);
    return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace bridge
