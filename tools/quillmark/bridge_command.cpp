#include "bridge_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "activation.h"
#include "bridge/agent.h"
#include "bridge/bridge_ui.h"
#include "bridge/install.h"
#include "bridge/native_host.h"
#include "bridge/origin_policy.h"
#include "bridge/session.h"
#include "exit_status.h"
#include "host_ui.h"
#include "platform/context/context.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using namespace bridge;

constexpr const char* USAGE =
    "usage: quillmark bridge [chrome-extension://ID/ | MANIFEST EXTENSION-ID]\n"
    "         the native-messaging host (the browser starts it)\n"
    "       quillmark bridge agent\n"
    "         the loopback agent of compatibility mode (the host starts it on demand)\n"
    "       quillmark bridge origins list\n"
    "       quillmark bridge origins allow ORIGIN [--compat] [--system]\n"
    "       quillmark bridge origins deny ORIGIN [--system]\n"
    "       quillmark bridge origins forget ORIGIN [--system]\n"
    "         what pages may use the control: allow (--compat: also the synchronous ActiveXObject),\n"
    "         deny, or forget the entry so that the user is asked again; --system for the\n"
    "         administrator's presets, which win over the user's\n"
    "       quillmark bridge install [--browser chromium|chrome|firefox|all] [--user-data-dir DIR] [--system]\n"
    "         writes the host manifests where the browsers read them, prints the extension's folder\n"
    "       quillmark bridge status [--user-data-dir DIR]\n"
    "         what is installed, and whether the host starts\n"
    "The bridge reads QUILLMARK_HOME, QUILLMARK_UI_ANSWERS (answers file) and QUILLMARK_UI_LOG (request log).\n";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Flags take no value; options take one.
struct Words {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;
    std::vector<std::string> flags;

    bool flag(std::string_view name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
    std::optional<std::string> option(std::string_view name) const {
        const auto it = options.find(name);
        return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

Words parseWords(std::span<const std::string> words, std::initializer_list<std::string_view> flags,
                 std::initializer_list<std::string_view> options, size_t positionalCount) {
    Words parsed;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!word.starts_with("--")) {
            parsed.positional.push_back(word);
            continue;
        }
        std::string name = word;
        std::optional<std::string> value;
        if (const size_t equals = word.find('='); equals != std::string::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
        }
        if (std::find(flags.begin(), flags.end(), name) != flags.end() && !value) {
            parsed.flags.push_back(name);
        } else if (std::find(options.begin(), options.end(), name) != options.end()) {
            if (!value) {
                if (i + 1 >= words.size()) throw UsageError(name + " needs a value");
                value = words[++i];
            }
            if (!parsed.options.emplace(name, *value).second) throw UsageError(name + " given twice");
        } else {
            throw UsageError("unknown option " + word);
        }
    }
    if (parsed.positional.size() != positionalCount) {
        throw UsageError("expected " + std::to_string(positionalCount) + " argument(s)");
    }
    return parsed;
}

fs::path selfExecutable() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("quillmark") : self;
}

Origin originArgument(const std::string& text) {
    const auto origin = parseOrigin(text);
    if (!origin) throw UsageError("\"" + text + "\" is not an origin (scheme://host[:port], for example https://bank.example)");
    return *origin;
}

// --- The processes the browser side talks to --------------------------------

struct BridgeProcess {
    std::shared_ptr<CallOrigin> callOrigin = std::make_shared<CallOrigin>();
    platform::Context context;
    platform::ScopedContext scope;
    Activator activator;
    OriginPolicy policy;

    BridgeProcess()
        : context(platform::defaultHome(), makeOriginStampingUserInterface(makeBridgeUserInterface(), callOrigin)),
          scope(context),
          policy(context.registry()) {}
};

int nativeHost() {
    ::signal(SIGPIPE, SIG_IGN);
    // Standard output is the browser's channel. Whatever else might write
    // to it (a library, a stray message) goes to standard error instead.
    const int protocolOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (protocolOut < 0) return EXIT_FAILED;
    ::dup2(2, 1);

    BridgeProcess process;
    AgentLink agent(selfExecutable());
    Session session(process.activator, process.policy, process.context.ui(), process.callOrigin, Admission::AskUser);
    const auto hello = [&]() -> Json {
        Json result = {{"version", "1.0.44.1"}, {"agent", nullptr}};
        const auto compat = process.policy.compatOrigins();
        result["compat"] = compat;
        // The agent runs only where some origin needs it.
        if (!compat.empty()) {
            std::string error;
            if (const auto address = agent.address(error)) {
                result["agent"] = *address;
            } else {
                result["agentError"] = error;
                std::cerr << "quillmark bridge: " << error << '\n';
            }
        }
        return result;
    };
    const int status = runNativeHost(0, protocolOut, session, hello);
    ::close(protocolOut);
    return status == 0 ? EXIT_OK : EXIT_FAILED;
}

int parseFd(const std::optional<std::string>& text) {
    if (!text) return -1;
    int fd = -1;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), fd);
    if (error != std::errc{} || end != text->data() + text->size() || fd < 0) throw UsageError("not a descriptor: " + *text);
    return fd;
}

int agentCommand(std::span<const std::string> words) {
    const Words parsed = parseWords(words, {}, {"--ready-fd", "--stop-fd"}, 0);
    const int readyFd = parseFd(parsed.option("--ready-fd"));
    const int stopFd = parseFd(parsed.option("--stop-fd"));
    ::signal(SIGPIPE, SIG_IGN);

    BridgeProcess process;
    uint16_t port = 0;
    Fd listener = listenLoopback(rememberedAgentPort(), port);
    if (!listener) {
        std::cerr << "quillmark bridge agent: cannot listen on 127.0.0.1\n";
        return EXIT_FAILED;
    }
    if (port != rememberedAgentPort()) rememberAgentPort(port);

    Session session(process.activator, process.policy, process.context.ui(), process.callOrigin,
                    Admission::CompatPreset);
    Agent agent(std::move(listener), port, session, process.policy);
    const std::string line = std::to_string(port) + "\n";
    if (readyFd >= 0) {
        static_cast<void>(::write(readyFd, line.data(), line.size()));
        ::close(readyFd);
    } else {
        std::cout << "listening on 127.0.0.1:" << port << std::endl;
    }
    AgentOptions options;
    options.stopFd = stopFd;
    agent.serve(options);
    return EXIT_OK;
}

// --- Origins --------------------------------------------------------------------

int originsCommand(std::span<const std::string> words) {
    if (words.empty()) throw UsageError("origins needs list, allow, deny or forget");
    const std::string& action = words.front();
    const auto rest = words.subspan(1);
    platform::Context context(platform::defaultHome(), ui::makeConsoleUserInterface());
    platform::ScopedContext scope(context);
    OriginPolicy policy(context.registry());

    if (action == "list") {
        parseWords(rest, {}, {}, 0);
        const auto entries = policy.list();
        if (entries.empty()) std::cout << "No origins are recorded; every origin is asked on its first use.\n";
        for (const auto& entry : entries) {
            std::cout << entry.origin << '\t' << accessName(entry.access) << (entry.compat ? "\tcompat" : "\t-") << '\t'
                      << (entry.scope == Scope::Machine ? "administrator" : "user") << '\n';
        }
        return EXIT_OK;
    }
    const bool allow = action == "allow";
    if (!allow && action != "deny" && action != "forget") throw UsageError("unknown origins action " + action);
    const Words parsed = allow ? parseWords(rest, {"--compat", "--system"}, {}, 1) : parseWords(rest, {"--system"}, {}, 1);
    const Origin origin = originArgument(parsed.positional.front());
    const Scope where = parsed.flag("--system") ? Scope::Machine : Scope::User;
    try {
        if (action == "forget") {
            const bool removed = policy.forget(origin, where);
            std::cout << (removed ? "Forgot " : "Nothing was recorded for ") << origin.text() << '\n';
            return EXIT_OK;
        }
        if (allow) {
            if (const auto refusal = refusalFor(origin)) {
                std::cerr << "quillmark bridge: " << origin.text() << ": " << *refusal << '\n';
                return EXIT_FAILED;
            }
        }
        policy.set(origin, allow ? Access::Allow : Access::Deny, allow && parsed.flag("--compat"), where);
    } catch (const PolicyError& e) {
        std::cerr << "quillmark bridge: " << e.what() << '\n';
        return EXIT_FAILED;
    }
    std::cout << (allow ? "Allowed " : "Denied ") << origin.text()
              << (allow && parsed.flag("--compat") ? " (with compatibility mode)" : "") << '\n';
    return EXIT_OK;
}

// --- Set-up -----------------------------------------------------------------------

fs::path userHome() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path("/root");
}

InstallOptions installOptions(const Words& parsed) {
    InstallOptions options;
    if (const auto browser = parsed.option("--browser"); browser && *browser != "all") {
        const auto chosen = browserFromName(*browser);
        if (!chosen) throw UsageError("unknown browser " + *browser + " (chromium, chrome, firefox or all)");
        options.browsers = {*chosen};
    }
    if (const auto dir = parsed.option("--user-data-dir")) options.userDataDir = fs::absolute(*dir);
    options.system = parsed.flag("--system");
    options.quillmark = selfExecutable();
    if (options.system) {
        options.launcherDir = "/usr/local/lib/quillmark";
    } else {
        options.launcherDir = platform::defaultHome() / "bridge";
        // The home is written into a user's launcher: the browser starts
        // the host without the environment of the shell that installed it.
        options.home = fs::absolute(platform::defaultHome());
    }
    return options;
}

bool writeText(const fs::path& file, const std::string& text, fs::perms perms) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    fs::permissions(temporary, perms, error);
    fs::rename(temporary, file, error);
    return !error;
}

int installCommand(std::span<const std::string> words) {
    const Words parsed = parseWords(words, {"--system"}, {"--browser", "--user-data-dir"}, 0);
    const InstallOptions options = installOptions(parsed);
    if (options.system && options.userDataDir) throw UsageError("--system and --user-data-dir do not go together");

    const fs::path launcher = options.launcherDir / "quillmark-bridge";
    if (!writeText(launcher, launcherScript(options.quillmark, options.home),
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                       fs::perms::others_exec)) {
        std::cerr << "quillmark bridge: cannot write " << launcher.string() << '\n';
        return EXIT_FAILED;
    }
    std::cout << "Launcher: " << launcher.string() << '\n';
    bool ok = true;
    for (const auto& place : manifestPlaces(options, userHome())) {
        const fs::path file = place.folder / (std::string(HOST_NAME) + ".json");
        const bool written = writeText(file, hostManifest(place.browser, launcher),
                                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
        ok = ok && written;
        std::cout << (written ? "Wrote " : "Could not write ") << file.string() << " (" << browserName(place.browser)
                  << (place.variant.empty() ? "" : ", " + place.variant) << ")\n";
    }
    if (const auto extension = extensionFolder(options.quillmark)) {
        std::cout << "Extension (load it unpacked, or through policy): " << extension->string() << '\n';
    } else {
        std::cout << "The extension's folder was not found beside " << options.quillmark.string() << '\n';
    }
    return ok ? EXIT_OK : EXIT_FAILED;
}

// Starts a launcher as a browser would and asks the host for hello.
std::string probeHost(const fs::path& launcher) {
    int toHost[2], fromHost[2];
    if (::pipe2(toHost, O_CLOEXEC) != 0) return "cannot make a pipe";
    if (::pipe2(fromHost, O_CLOEXEC) != 0) {
        ::close(toHost[0]);
        ::close(toHost[1]);
        return "cannot make a pipe";
    }
    Fd writeEnd(toHost[1]), readEnd(fromHost[0]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(toHost[0], 0);
        ::dup2(fromHost[1], 1);
        const std::string path = launcher.string();
        const std::string origin = std::string("chrome-extension://") + CHROMIUM_EXTENSION_ID + "/";
        ::execl(path.c_str(), path.c_str(), origin.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toHost[0]);
    ::close(fromHost[1]);
    if (child < 0) return "cannot start it";
    ::signal(SIGPIPE, SIG_IGN);
    std::string verdict = "does not answer";
    if (writeFrame(writeEnd.get(), R"({"id":1,"type":"status"})")) {
        pollfd waiting{readEnd.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 10000) > 0) {
            std::string answer;
            uint64_t announced = 0;
            if (readFrame(readEnd.get(), answer, MAX_MESSAGE_BYTES, announced) == FrameStatus::Message &&
                answer.find("\"ok\":true") != std::string::npos) {
                verdict = "starts and answers";
            }
        }
    }
    writeEnd.reset();
    int status = 0;
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
    return verdict;
}

int statusCommand(std::span<const std::string> words) {
    const Words parsed = parseWords(words, {}, {"--user-data-dir"}, 0);
    InstallOptions options = installOptions(parsed);
    int found = 0;
    for (const bool system : {false, true}) {
        options.system = system;
        for (const auto& place : manifestPlaces(options, userHome())) {
            const fs::path file = place.folder / (std::string(HOST_NAME) + ".json");
            std::error_code error;
            if (!fs::exists(file, error)) continue;
            ++found;
            std::cout << browserName(place.browser) << (place.variant.empty() ? "" : " (" + place.variant + ")")
                      << (system ? ", all users" : "") << ": " << file.string() << '\n';
            std::ifstream in(file);
            const auto manifest = nlohmann::json::parse(in, nullptr, false);
            if (manifest.is_discarded() || !manifest.contains("path") || !manifest["path"].is_string()) {
                std::cout << "  the manifest does not parse\n";
                continue;
            }
            const fs::path launcher = manifest["path"].get<std::string>();
            std::cout << "  host: " << launcher.string() << ": "
                      << (::access(launcher.c_str(), X_OK) == 0 ? probeHost(launcher) : "missing or not executable")
                      << '\n';
        }
    }
    if (found == 0) std::cout << "No host manifest is installed (quillmark bridge install).\n";
    const auto extension = extensionFolder(selfExecutable());
    std::cout << "Extension: " << (extension ? extension->string() : "not found") << '\n';
    platform::Context context(platform::defaultHome(), ui::makeConsoleUserInterface());
    platform::ScopedContext scope(context);
    const uint16_t port = rememberedAgentPort();
    std::cout << "Agent: "
              << (port == 0 ? "not started yet"
                            : "127.0.0.1:" + std::to_string(port) + (agentAnswers(port) ? ", running" : ", not running"))
              << '\n';
    return found > 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int bridgeCommand(std::span<const std::string> words) {
    try {
        // The browser starts the host with the caller's identity as its
        // argument: Chromium "chrome-extension://ID/", Firefox the manifest's
        // path and the extension's id.
        if (words.empty() || words.front().starts_with("chrome-extension://") || words.front().ends_with(".json")) {
            return nativeHost();
        }
        const std::string& sub = words.front();
        const auto rest = words.subspan(1);
        if (sub == "agent") return agentCommand(rest);
        if (sub == "origins") return originsCommand(rest);
        if (sub == "install") return installCommand(rest);
        if (sub == "status") return statusCommand(rest);
        if (sub == "--help" || sub == "help") {
            std::cout << USAGE;
            return EXIT_OK;
        }
        throw UsageError("unknown bridge command " + sub);
    } catch (const UsageError& e) {
        std::cerr << "quillmark bridge: " << e.what() << '\n' << USAGE;
        return EXIT_USAGE;
    }
}

}  // namespace host
