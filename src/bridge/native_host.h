// The native-messaging host: the browser starts one per connection of the
// extension (`quillmark bridge chrome-extension://ID/`) and talks to it over
// standard input and output, each message a 4-byte length in native byte
// order followed by that many bytes of UTF-8 JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/fd.h"
#include "bridge/protocol.h"

namespace bridge {

using files::Fd;

class Session;

enum class FrameStatus {
    Message,  // `out` holds one message
    End,      // the browser closed the connection (or it broke off mid-message)
    TooLong,  // the announced length is over the limit; the bytes were read and dropped
};

// `announced` is the length the frame said it had.
FrameStatus readFrame(int fd, std::string& out, size_t limit, uint64_t& announced);
bool writeFrame(int fd, std::string_view message);

// Answers requests until the browser closes the connection. `hello` answers
// Hello; everything else goes to the session. Bad input is answered with an
// error and the host goes on. Returns 0 at a clean end, 1 when the browser
// stopped reading.
int runNativeHost(int in, int out, Session& session, const std::function<Json()>& hello);

// Starts the compatibility agent on demand and keeps it for as long as this
// host lives: the agent watches a pipe that only this process holds open,
// so it ends with the browser session that asked for it.
class AgentLink {
public:
    explicit AgentLink(std::filesystem::path executable) : executable_(std::move(executable)) {}

    // "127.0.0.1:PORT" of a running agent of this user: the one this host
    // started while it still answers, else one that already listens on the
    // remembered port, else a new one. Nullopt (and `error` says why) when
    // none can be had.
    std::optional<std::string> address(std::string& error);

private:
    std::filesystem::path executable_;
    Fd stop_;
    uint16_t port_ = 0;
};

// Is an agent of this user listening on 127.0.0.1:`port`? (The listening
// socket's owner, then a ping.)
bool agentAnswers(uint16_t port);

// The port the agent used last, kept per user in the registry so that the
// address a page learns stays the same across browser sessions; 0 when none.
uint16_t rememberedAgentPort();
void rememberAgentPort(uint16_t port);

}  // namespace bridge
