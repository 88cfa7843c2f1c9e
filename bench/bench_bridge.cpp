// The browser bridge's own cost, beside what it is compared with:
//
//   - a small call over native messaging (the host's side of a page's
//     `await q.QMBase64Encode("x")`: one request frame in, one answer out),
//     against the 2 ms a page may wait for it;
//   - the same call over the compatibility agent (one keep-alive HTTP
//     request on loopback, what a synchronous XMLHttpRequest costs the
//     agent), against 5 ms;
//   - a 10 MiB attached signature through the bridge (7.8 MB of text in as
//     JSON, the signature back in 1 MiB parts) against the same two calls
//     made by a page that `quillmark run` runs in-process, where 1.5 times
//     as long is the goal.
//
// The browser's own part (page to extension to host) is not in these
// figures; tests/browser/bench.js measures a page's round trip end to end.
//
// Everything runs against the real `quillmark` of this build, in a demo home
// made for the run (`quillmark demo --home`), so signing uses the demo PKI.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "activation.h"
#include "platform/files/fd.h"
#include "bridge/native_host.h"
#include "bridge/socket_owner.h"
#include "platform/context/context.h"
#include "platform/ui/ui.h"
#include "script_host.h"

namespace {

namespace fs = std::filesystem;
using bridge::Fd;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* ORIGIN = "https://bank.example";
constexpr int REPEATS = 186000;  // 7.8 MB of text: a signature of just over 10 MiB
constexpr const char* LINE = "Quillmark bulk statement line 0123456789.\n";

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "bench_bridge: %s\n", why.c_str());
    std::abort();
}

fs::path quillmark() { return fs::path(QUILLMARK_BIN_DIR) / "quillmark"; }

struct Child {
    pid_t pid = -1;
    Fd in, out;  // our ends: we write `in`, read `out`
    Fd stop;
    ~Child() {
        in.reset();
        stop.reset();
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::unique_ptr<Child> start(const fs::path& home, std::vector<std::string> words, bool withStopFd = false) {
    int toChild[2], fromChild[2], stopPipe[2];
    if (::pipe2(toChild, O_CLOEXEC) || ::pipe2(fromChild, O_CLOEXEC) || ::pipe2(stopPipe, O_CLOEXEC)) stop("pipe");
    auto child = std::make_unique<Child>();
    child->pid = ::fork();
    if (child->pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        if (withStopFd) ::dup2(stopPipe[0], 3);
        ::setenv("QUILLMARK_HOME", home.c_str(), 1);
        std::vector<char*> argv;
        const std::string exe = quillmark().string();
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(stopPipe[0]);
    child->in.reset(toChild[1]);
    child->out.reset(fromChild[0]);
    child->stop.reset(stopPipe[1]);
    return child;
}

void runToEnd(const fs::path& home, const std::vector<std::string>& words) {
    auto child = start(home, words);
    child->in.reset();
    char sink[4096];
    while (::read(child->out.get(), sink, sizeof sink) > 0) {
    }
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    child->pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) stop("quillmark failed to set up the home");
}

// One demo home for the whole run.
const fs::path& home() {
    static const fs::path made = [] {
        std::string pattern = (fs::temp_directory_path() / "quillmark-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) stop("no temporary folder");
        const fs::path dir = fs::path(pattern) / "home";
        runToEnd(dir, {"demo", "--home", dir.string()});
        runToEnd(dir, {"bridge", "origins", "allow", ORIGIN, "--compat"});
        ::setenv("SOFTHSM2_CONF", (dir / "softhsm/softhsm2.conf").c_str(), 1);
        return dir;
    }();
    return made;
}

// The native host, spoken to as the browser speaks to it.
class Host {
public:
    Host() : child_(start(home(), {"bridge", "chrome-extension://moaddfjniiljjaoggnmgghjkbllcmbec/"})) {
        object_ = std::stoull(ask({{"type", "create"}, {"progId", "Quillmark.KestrinQuillmark"}}));
    }
    // The extension's side, with a JSON parser as quick as a browser's: the
    // figure is the bridge's cost, not this program's.
    std::string ask(Json request) {
        request["id"] = ++id_;
        request["origin"] = ORIGIN;
        request["page"] = "bench";
        if (!bridge::writeFrame(child_->in.get(), bridge::answerText(request))) stop("the host stopped reading");
        std::string joined;
        for (;;) {
            std::string text;
            uint64_t announced = 0;
            if (bridge::readFrame(child_->out.get(), text, bridge::MAX_MESSAGE_BYTES, announced) !=
                bridge::FrameStatus::Message) {
                stop("the host did not answer");
            }
            simdjson::dom::element answer = parser_.parse(text);
            if (answer["part"].error() == simdjson::SUCCESS) {
                joined += std::string_view(answer["text"]);
                if (uint64_t(answer["part"]) + 1 < uint64_t(answer["parts"])) continue;
                answer = parser_.parse(joined);
            }
            if (!bool(answer["ok"])) stop("the host refused: " + text);
            simdjson::dom::element result;
            if (answer["result"].get(result) != simdjson::SUCCESS) return {};
            if (result.is_string()) return std::string(std::string_view(result));
            return simdjson::to_string(result);
        }
    }
    std::string call(const std::string& name, Json args) {
        return ask({{"type", "call"}, {"object", object_}, {"name", name}, {"args", std::move(args)}});
    }
    void put(const std::string& name, Json value) {
        ask({{"type", "put"}, {"object", object_}, {"name", name}, {"value", std::move(value)}});
    }

private:
    std::unique_ptr<Child> child_;
    simdjson::dom::parser parser_;
    uint64_t id_ = 0;
    uint64_t object_ = 0;
};

void reportAgainst(benchmark::State& state, double measuredMs, double peerMs, const char* peerName) {
    state.counters["ms"] = measuredMs;
    state.counters[peerName] = peerMs;
    state.counters["ratio"] = measuredMs / peerMs;
}

void BM_NativeMessagingSmallCall(benchmark::State& state) {
    Host host;
    const auto started = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(host.call("QMBase64Encode", {"x"}));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count() /
                      static_cast<double>(state.iterations());
    reportAgainst(state, ms, 2.0, "goal_ms");
}
BENCHMARK(BM_NativeMessagingSmallCall)->Unit(benchmark::kMicrosecond);

void BM_AgentSmallCall(benchmark::State& state) {
    auto agent = start(home(), {"bridge", "agent", "--stop-fd", "3"}, true);
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && ::read(agent->out.get(), &c, 1) == 1) line += c;
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos) stop("the agent did not start: " + line);
    const int port = std::atoi(line.c_str() + colon + 1);

    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in address = bridge::loopback(static_cast<uint16_t>(port));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) stop("cannot connect");
    const auto exchange = [&](const Json& body) {
        const std::string text = body.dump();
        const std::string request = "POST /call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nOrigin: " + ORIGIN + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                    std::to_string(text.size()) + "\r\n\r\n" + text;
        ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
            if (got <= 0) stop("the agent hung up");
            reply.append(buffer, static_cast<size_t>(got));
            const size_t end = reply.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const size_t length = std::stoul(reply.substr(reply.find("Content-Length: ") + 16));
            if (reply.size() >= end + 4 + length) return Json::parse(reply.substr(end + 4, length));
        }
    };
    const Json made = exchange({{"id", 1}, {"type", "create"}, {"page", "bench"}, {"progId", "Quillmark.KestrinQuillmark"}});
    if (!made["ok"].get<bool>()) stop("the agent refused: " + made.dump());
    const Json call = {{"id", 2}, {"type", "call"}, {"page", "bench"}, {"object", made["result"]},
                       {"name", "QMBase64Encode"}, {"args", {"x"}}};
    const auto started = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(exchange(call));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count() /
                      static_cast<double>(state.iterations());
    reportAgainst(state, ms, 5.0, "goal_ms");
}
BENCHMARK(BM_AgentSmallCall)->Unit(benchmark::kMicrosecond);

// The peer: the same two calls from a page that `quillmark run` runs, in
// this process, through the same activation and the script engine.
double runPageSigning(int rounds) {
    platform::Context context(home(), std::make_unique<ui::ScriptedUserInterface>());
    platform::ScopedContext scope(context);
    host::Activator activator;
    std::ostringstream out, err;
    host::ScriptHost page(activator, out, err);
    const std::string prelude = "var q = new ActiveXObject('Quillmark.KestrinQuillmark'); q.MaxCompSize = 100000000;"
                                "var T = new Array(" + std::to_string(REPEATS + 1) + ").join('" +
                                "Quillmark bulk statement line 0123456789.\\n');";
    if (!page.run("prelude.js", prelude)) stop("the page failed: " + err.str());
    const std::string sign = "q.QMSetPlainText(T); var s = q.QMAttachedSign('CN=Demo User');"
                             "if (q.errorNum !== 0 || s.length < 10485760) throw new Error('signing: ' + q.errMsg);";
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto started = Clock::now();
        if (!page.run("sign.js", sign)) stop("the page failed: " + err.str());
        total += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    return total / rounds;
}

void BM_AttachedSign10MiB(benchmark::State& state) {
    Host host;
    host.put("MaxCompSize", 100000000);
    std::string text;
    text.reserve(static_cast<size_t>(REPEATS) * 42);
    for (int i = 0; i < REPEATS; ++i) text += LINE;
    const auto started = Clock::now();
    for (auto _ : state) {
        host.call("QMSetPlainText", {text});
        const std::string signature = host.call("QMAttachedSign", {"CN=Demo User"});
        if (signature.size() < 10485760) stop("the signature is short");
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count() /
                      static_cast<double>(state.iterations());
    reportAgainst(state, ms, runPageSigning(3), "run_ms");
}
BENCHMARK(BM_AttachedSign10MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
