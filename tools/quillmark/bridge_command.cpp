// `quillmark bridge`: the native messaging host the browser starts, the
// loopback agent of compatibility mode, and the commands that set the bridge
// up and manage the origins it serves.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activation.h"
#include "bridge/agent.h"
#include "bridge/bridge_ui.h"
#include "bridge/install.h"
#include "bridge/native_host.h"
#include "bridge/origin_policy.h"
#include "bridge/session.h"
#include "command_line.h"
#include "exit_status.h"
#include "host_ui.h"
#include "module_path.h"
#include "platform/context/context.h"
#include "platform/files/files.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using namespace bridge;

// Where the browser and the agent find this program again.
fs::path selfExecutable() {
    // Falls back to the bare name quillmark when the path of the running executable is not known.
    const fs::path self = host::selfExecutable();
    return self.empty() ? fs::path("quillmark") : self;
}

Origin originArgument(const std::string& text) {
    const auto origin = parseOrigin(text);
    // An empty result from parseOrigin becomes a UsageError that shows the expected form.
    if (!origin) throw UsageError("\"" + text + "\" is not an origin (scheme://host[:port], for example https://bank.example)");
    return *origin;
}

// --- The processes the browser side talks to --------------------------------

struct BridgeProcess {
    // One CallOrigin is shared by the user interface wrapper built below and by every Session made
    // from this process, so all of them see the same object.
    std::shared_ptr<CallOrigin> callOrigin = std::make_shared<CallOrigin>();
    platform::Context context;
    platform::ScopedContext scope;
    Activator activator;
    OriginPolicy policy;

    // Members initialise in declaration order: callOrigin before the context that takes it, and
    // the context before the scope that installs it and the policy that reads its registry. On
    // destruction, policy and activator go before scope and context, so loaded modules are
    // released while the context is still installed.
    BridgeProcess()
        : context(platform::defaultHome(), makeOriginStampingUserInterface(makeBridgeUserInterface(), callOrigin)),
          scope(context),
          policy(context.registry()) {}
};

// Ignoring SIGPIPE turns a write to a browser that has gone away into an EPIPE error instead of
// killing the host.
int nativeHost() {
    ::signal(SIGPIPE, SIG_IGN);
    // Standard output is the browser's channel. Whatever else might write
    // to it (a library, a stray message) goes to standard error instead.
    const int protocolOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    // protocolOut is a copy of the original standard output on descriptor 3 or above with
    // close-on-exec, so processes this host starts do not inherit the browser's channel. If the
    // copy fails, nothing has been redirected yet.
    if (protocolOut < 0) return EXIT_FAILED;
    ::dup2(2, 1);

    // process lives until the function returns, so the session's references into it stay valid
    // while runNativeHost runs.
    BridgeProcess process;
    AgentLink agent(selfExecutable());
    Session session(process.activator, process.policy, process.context.ui(), process.callOrigin, Admission::AskUser);
    // Evaluated whenever runNativeHost calls it, so it reads the compat origins at that moment
    // rather than at start-up. "agent" stays null when no origin has compatibility mode. On
    // failure, agentError carries the reason, which is also echoed to standard error because
    // standard output is the protocol channel.
    const auto hello = [&]() -> Json {
        Json result = {{"version", QUILLMARK_VERSION}, {"agent", nullptr}};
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
    // Reads messages on descriptor 0 and answers on the duplicated descriptor. A zero status maps
    // to EXIT_OK and any other status to EXIT_FAILED.
    const int status = runNativeHost(0, protocolOut, session, hello);
    ::close(protocolOut);
    return status == 0 ? EXIT_OK : EXIT_FAILED;
}

struct AgentArguments {
    std::optional<int> readyFd;  // where the port is written once the agent listens
    std::optional<int> stopFd;   // the agent stops when this closes
};

// An absent option gives -1, which the callers treat as not given. An explicit negative number,
// such as --ready-fd -1, is a usage error.
int descriptor(const std::optional<int>& fd, const char* option) {
    if (!fd) return -1;
    if (*fd < 0) throw UsageError(std::string(option) + " takes an open file descriptor: " + std::to_string(*fd));
    return *fd;
}

int agentCommand(const AgentArguments& arguments) {
    const int readyFd = descriptor(arguments.readyFd, "--ready-fd");
    const int stopFd = descriptor(arguments.stopFd, "--stop-fd");
    ::signal(SIGPIPE, SIG_IGN);

    BridgeProcess process;
    uint16_t port = 0;
    // listenLoopback is offered the port used before and reports the one it actually got in port.
    // Only a different port is written back.
    const uint16_t remembered = rememberedAgentPort();
    Fd listener = listenLoopback(remembered, port);
    // A failure to listen is reported before any session exists.
    if (!listener) throw Failure("cannot listen on 127.0.0.1");
    if (port != remembered) rememberAgentPort(port);

    Session session(process.activator, process.policy, process.context.ui(), process.callOrigin,
                    Admission::CompatPreset);
    Agent agent(std::move(listener), port, session, process.policy);
    const std::string line = std::to_string(port) + "\n";
    // With --ready-fd the port goes out as one line, for example "40123\n". The descriptor is then
    // closed, so a waiting reader also sees end of file. The result of the write is ignored.
    if (readyFd >= 0) {
        static_cast<void>(::write(readyFd, line.data(), line.size()));
        ::close(readyFd);
    } else {
        std::cout << "listening on 127.0.0.1:" << port << std::endl;
    }
    AgentOptions options;
    options.stopFd = stopFd;
    // serve blocks; a stopFd of -1 is passed when --stop-fd was not given.
    agent.serve(options);
    return EXIT_OK;
}

// --- Origins --------------------------------------------------------------------

enum class OriginAction { Allow, Deny, Forget };

struct OriginArguments {
    std::string origin;
    bool compat = false;
    bool system = false;
};

// Runs `work` over the origin policy of the home. A hive that does not
// parse would list as no origins at all.
template <typename Work>
int withPolicy(Work work) {
    // The context and its scope outlive the work, since the policy reads the registry through
    // them.
    platform::Context context(platform::defaultHome(), ui::makeConsoleUserInterface());
    platform::ScopedContext scope(context);
    // Checked before the policy is built, so a damaged hive stops the command instead of letting
    // it act on an empty view.
    requireReadableRegistry();
    OriginPolicy policy(context.registry());
    try {
        return work(policy);
    } catch (const PolicyError& e) {
        // PolicyError becomes Failure so the command reports it like its other failures; any other
        // exception passes through.
        throw Failure(e.what());
    }
}

int originsList() {
    return withPolicy([](OriginPolicy& policy) {
        const auto entries = policy.list();
        if (entries.empty()) std::cout << "No origins are recorded; every origin is asked on its first use.\n";
        for (const auto& entry : entries) {
            // Prints one tab-separated line per entry: the origin, the access name, compat or -,
            // then administrator for machine scope or user.
            std::cout << entry.origin << '\t' << accessName(entry.access) << (entry.compat ? "\tcompat" : "\t-") << '\t'
                      << (entry.scope == Scope::Machine ? "administrator" : "user") << '\n';
        }
        return EXIT_OK;
    });
}

int originsChange(OriginAction action, const OriginArguments& arguments) {
    // The origin is parsed before any context is built, so a malformed argument fails without
    // opening the registry.
    const Origin origin = originArgument(arguments.origin);
    const Scope where = arguments.system ? Scope::Machine : Scope::User;
    return withPolicy([&](OriginPolicy& policy) {
        if (action == OriginAction::Forget) {
            // Forgetting an absent entry is not an error; the message only says whether an entry
            // was removed.
            const bool removed = policy.forget(origin, where);
            std::cout << (removed ? "Forgot " : "Nothing was recorded for ") << origin.text() << '\n';
            return EXIT_OK;
        }
        const bool allow = action == OriginAction::Allow;
        if (allow) {
            // Only allowing is checked against refusalFor, so any origin can be denied.
            if (const auto refusal = refusalFor(origin)) throw Failure(origin.text() + ": " + *refusal);
        }
        // compat is stored only together with an allow; a deny always records false. Only the
        // allow command defines --compat in the first place.
        policy.set(origin, allow ? Access::Allow : Access::Deny, allow && arguments.compat, where);
        std::cout << (allow ? "Allowed " : "Denied ") << origin.text()
                  << (allow && arguments.compat ? " (with compatibility mode)" : "") << '\n';
        return EXIT_OK;
    });
}

// --- Set-up -----------------------------------------------------------------------

fs::path userHome() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to /root.
    return home && *home ? fs::path(home) : fs::path("/root");
}

struct SetupArguments {
    std::optional<std::string> browser;
    std::optional<std::string> userDataDir;
    bool system = false;
};

InstallOptions installOptions(const SetupArguments& arguments) {
    InstallOptions options;
    // No --browser, or the word all, leaves the options' default browser list untouched.
    if (arguments.browser && *arguments.browser != "all") {
        const auto chosen = browserFromName(*arguments.browser);
        if (!chosen) throw UsageError("unknown browser " + *arguments.browser + " (chromium, chrome, firefox or all)");
        options.browsers = {*chosen};
    }
    // Made absolute against the current folder at install time.
    if (arguments.userDataDir) options.userDataDir = fs::absolute(*arguments.userDataDir);
    options.system = arguments.system;
    options.quillmark = selfExecutable();
    // A system install writes its launcher to a fixed shared folder and records no home.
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

// Written whole or not at all; `perms` exactly, whatever the umask.
bool writeText(const fs::path& file, const std::string& text, fs::perms perms) {
    std::error_code error;
    // A folder that cannot be made is not reported here; it shows up as the write below failing.
    fs::create_directories(file.parent_path(), error);
    if (!files::replaceWholeFile(file, text, static_cast<unsigned>(perms))) return false;
    // Permissions are set again after the write so the exact bits apply; an error here also makes
    // the result false.
    fs::permissions(file, perms, error);
    return !error;
}

int installCommand(const SetupArguments& arguments) {
    const InstallOptions options = installOptions(arguments);

    const fs::path launcher = options.launcherDir / "quillmark-bridge";
    // The launcher gets mode 0755, readable and runnable by everyone. Failing to write it ends the
    // command, since every manifest written below names it.
    if (!writeText(launcher, launcherScript(options.quillmark, options.home),
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                       fs::perms::others_exec)) {
        throw Failure("cannot write " + launcher.string());
    }
    std::cout << "Launcher: " << launcher.string() << '\n';
    bool ok = true;
    for (const auto& place : manifestPlaces(options, userHome())) {
        const fs::path file = place.folder / (std::string(HOST_NAME) + ".json");
        // Manifests get mode 0644. A manifest that cannot be written is reported and remembered in
        // ok, and the loop goes on with the remaining places.
        const bool written = writeText(file, hostManifest(place.browser, launcher),
                                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
        ok = ok && written;
        std::cout << (written ? "Wrote " : "Could not write ") << file.string() << " (" << browserName(place.browser)
                  << (place.variant.empty() ? "" : ", " + place.variant) << ")\n";
    }
    // Whether the extension folder is found only changes the message, not the exit status.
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
    // O_CLOEXEC keeps all four pipe ends out of the launcher. The two ends it needs are dup2'd
    // onto 0 and 1, and dup2's copies do not carry the flag.
    if (::pipe2(toHost, O_CLOEXEC) != 0) return "cannot make a pipe";
    if (::pipe2(fromHost, O_CLOEXEC) != 0) {
        ::close(toHost[0]);
        ::close(toHost[1]);
        return "cannot make a pipe";
    }
    // The parent's ends are owned by Fd at once, so every return below closes them.
    Fd writeEnd(toHost[1]), readEnd(fromHost[0]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(toHost[0], 0);
        ::dup2(fromHost[1], 1);
        const std::string path = launcher.string();
        // The argument has the Chromium form that startedByBrowser accepts as a browser caller.
        const std::string origin = std::string("chrome-extension://") + CHROMIUM_EXTENSION_ID + "/";
        ::execl(path.c_str(), path.c_str(), origin.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toHost[0]);
    ::close(fromHost[1]);
    // The parent closes the child's ends in both outcomes. The read end can then reach end of file
    // once the host's copy of the write end is gone.
    if (child < 0) return "cannot start it";
    ::signal(SIGPIPE, SIG_IGN);
    std::string verdict = "does not answer";
    if (writeFrame(writeEnd.get(), R"({"id":1,"type":"status"})")) {
        pollfd waiting{readEnd.get(), POLLIN, 0};
        // Waits at most 10000 ms, ten seconds, for the reply to become readable.
        if (::poll(&waiting, 1, 10000) > 0) {
            std::string answer;
            uint64_t announced = 0;
            // Only a complete frame within MAX_MESSAGE_BYTES whose text contains "ok":true counts.
            // The check is a substring match, not a JSON parse.
            if (readFrame(readEnd.get(), answer, MAX_MESSAGE_BYTES, announced) == FrameStatus::Message &&
                answer.find("\"ok\":true") != std::string::npos) {
                verdict = "starts and answers";
            }
        }
    }
    // Closing the host's input, then sending SIGTERM and calling waitpid, ends and reaps the child
    // whatever the probe found.
    writeEnd.reset();
    int status = 0;
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
    return verdict;
}

int statusCommand(const SetupArguments& arguments) {
    InstallOptions options = installOptions(arguments);
    int found = 0;
    // Looks in the user places first, then the system ones, with the same --user-data-dir choice
    // for both.
    for (const bool system : {false, true}) {
        options.system = system;
        for (const auto& place : manifestPlaces(options, userHome())) {
            const fs::path file = place.folder / (std::string(HOST_NAME) + ".json");
            std::error_code error;
            // A place without a manifest is skipped silently; only files that exist count towards
            // found.
            if (!fs::exists(file, error)) continue;
            ++found;
            std::cout << browserName(place.browser) << (place.variant.empty() ? "" : " (" + place.variant + ")")
                      << (system ? ", all users" : "") << ": " << file.string() << '\n';
            std::ifstream in(file);
            // Parsing with exceptions turned off yields a discarded value on bad JSON, which is
            // handled like a manifest without a string path.
            const auto manifest = nlohmann::json::parse(in, nullptr, false);
            if (manifest.is_discarded() || !manifest.contains("path") || !manifest["path"].is_string()) {
                std::cout << "  the manifest does not parse\n";
                continue;
            }
            const fs::path launcher = manifest["path"].get<std::string>();
            // Only an executable launcher is probed, and each probe can wait up to ten seconds.
            std::cout << "  host: " << launcher.string() << ": "
                      << (::access(launcher.c_str(), X_OK) == 0 ? probeHost(launcher) : "missing or not executable")
                      << '\n';
        }
    }
    if (found == 0) std::cout << "No host manifest is installed (quillmark bridge install).\n";
    const auto extension = extensionFolder(selfExecutable());
    std::cout << "Extension: " << (extension ? extension->string() : "not found") << '\n';
    // A context is installed only at this point, for reading the remembered agent port.
    platform::Context context(platform::defaultHome(), ui::makeConsoleUserInterface());
    platform::ScopedContext scope(context);
    const uint16_t port = rememberedAgentPort();
    // Port 0 is shown as not started yet; otherwise agentAnswers decides between running and not
    // running.
    std::cout << "Agent: "
              << (port == 0 ? "not started yet"
                            : "127.0.0.1:" + std::to_string(port) + (agentAnswers(port) ? ", running" : ", not running"))
              << '\n';
    // The command fails when no manifest was found, even if the agent runs.
    return found > 0 ? EXIT_OK : EXIT_FAILED;
}

// The browser starts the host with the caller's identity: Chromium
// "chrome-extension://ID/" (and on some systems more after it), Firefox the
// manifest's path and the extension's id.
bool startedByBrowser(const std::vector<std::string>& caller) {
    if (caller.empty()) return true;
    const std::string& first = caller.front();
    return first.starts_with("chrome-extension://") || first.ends_with(".json");
}

constexpr const char* BRIDGE_COMMANDS = "agent, origins, install, status";

int bridgeHost(const std::vector<std::string>& caller) {
    // Anything else is a command mistyped at a terminal, where a host would
    // wait for a browser that never speaks.
    if (!startedByBrowser(caller)) {
        // Only the first word is named, since that is where a mistyped command sits.
        throw UsageError("unknown command " + caller.front() + " (expected one of: " + BRIDGE_COMMANDS + ")");
    }
    return nativeHost();
}

void defineBridge(CLI::App& root) {
    // Shared so that the option bound to it and the callback see the same vector after parsing,
    // after this function has returned.
    auto caller = std::make_shared<std::vector<std::string>>();
    CLI::App& bridgeCommand = cli::addCommand(root, "bridge",
                                       "the browser bridge: the native messaging host the browser starts, its "
                                       "loopback agent, the origins it serves, and its set-up",
                                       [caller] { return bridgeHost(*caller); });
    // Without a command it is the native messaging host, whatever the
    // browser passes after its first word.
    bridgeCommand.require_subcommand(0, 1);
    // type_name("") keeps a value type out of the help text.
    bridgeCommand.add_option("CALLER", *caller,
                      "what the browser starts the native messaging host with: chrome-extension://ID/ (Chromium, "
                      "Chrome), or MANIFEST EXTENSION-ID (Firefox)")
        ->type_name("");
    bridgeCommand.positionals_at_end();

    // readyFd and stopFd stay empty optionals unless their option is given; descriptor turns an
    // empty one into -1.
    auto agent = std::make_shared<AgentArguments>();
    CLI::App& agentCommand_ = cli::addCommand(
        bridgeCommand, "agent", "the loopback agent of compatibility mode (the native messaging host starts it on demand)",
        [agent] { return agentCommand(*agent); });
    agentCommand_
        .add_option_function<int>(
            "--ready-fd", [agent](const int& fd) { agent->readyFd = fd; },
            "write the port to open file descriptor N once listening, then close it (default: say it on standard "
            "output)")
        ->type_name("N");
    agentCommand_
        .add_option_function<int>(
            "--stop-fd", [agent](const int& fd) { agent->stopFd = fd; }, "stop when open file descriptor N closes")
        ->type_name("N");

    CLI::App& origins = cli::addGroup(bridgeCommand, "origins", "the origins whose pages may use the control");
    cli::addCommand(origins, "list",
                    "list the recorded origins: allow or deny, compatibility mode, user or administrator",
                    [] { return originsList(); });
    struct Change {
        const char* name;
        OriginAction action;
        const char* description;
    };
    for (const Change& change :
         {Change{"allow", OriginAction::Allow, "let an origin's pages use the control without asking"},
          Change{"deny", OriginAction::Deny, "refuse an origin's pages without asking"},
          Change{"forget", OriginAction::Forget, "remove an origin's entry, so that the user is asked again"}}) {
        // Each command gets a fresh OriginArguments, so allow, deny and forget bind separate
        // fields. The action is captured by value from this iteration's Change.
        auto arguments = std::make_shared<OriginArguments>();
        CLI::App& command = cli::addCommand(origins, change.name, change.description, [arguments, action = change.action] {
            return originsChange(action, *arguments);
        });
        command.add_option("ORIGIN", arguments->origin, "scheme://host[:port], for example https://bank.example")
            ->required()
            ->type_name("");
        // Only allow defines --compat, so deny and forget always pass compat as false.
        if (change.action == OriginAction::Allow) {
            command.add_flag("--compat", arguments->compat,
                             "also give its pages the synchronous new ActiveXObject(...) of compatibility mode");
        }
        command.add_flag("--system", arguments->system,
                         "the administrator's presets, for every user, which win over the user's own");
    }

    auto install = std::make_shared<SetupArguments>();
    CLI::App& installCommand_ = cli::addCommand(
        bridgeCommand, "install",
        "write the host manifests where the browsers read them and a launcher for this home; print the "
        "extension's folder",
        [install] { return installCommand(*install); });
    cli::addOptional(installCommand_, "--browser", install->browser, "the browser to set up (default: all)",
                     "chromium|chrome|firefox|all");
    CLI::Option* profile = cli::addOptional(installCommand_, "--user-data-dir", install->userDataDir,
                                            "a Chromium profile folder of its own (--user-data-dir of the browser)",
                                            "DIR");
    // On install, --system and --user-data-dir cannot be combined.
    installCommand_
        .add_flag("--system", install->system,
                  "for every user of the machine (as root): the system's manifest folders, a launcher in "
                  "/usr/local/lib/quillmark")
        ->excludes(profile);

    auto status = std::make_shared<SetupArguments>();
    CLI::App& statusCommand_ = cli::addCommand(bridgeCommand, "status",
                                               "say what is installed, whether the host starts, and whether the "
                                               "agent runs",
                                               [status] { return statusCommand(*status); });
    // status defines only --user-data-dir, so installOptions sees no browser or system choice, and
    // statusCommand sets system itself on each pass.
    cli::addOptional(statusCommand_, "--user-data-dir", status->userDataDir,
                     "also look in this Chromium profile folder", "DIR");

    // Set last: a command made after it would inherit it.
    bridgeCommand.footer(
        "Without a command, quillmark bridge is the native messaging host: the browser starts it (through the\n"
        "launcher that install writes) and speaks to it on standard input and output. The bridge reads\n"
        "QUILLMARK_HOME, QUILLMARK_UI (console, qt or scripted, as run --ui), QUILLMARK_UI_ANSWERS (an answers\n"
        "file, as run --answers) and QUILLMARK_UI_LOG (a request log, as run --ui-log); it shows its dialogs as\n"
        "windows unless answers are scripted.");
}

// Constructed during static initialisation with ORDER_BRIDGE and defineBridge.
const cli::Registration registration(cli::ORDER_BRIDGE, defineBridge);

}  // namespace
}  // namespace host
