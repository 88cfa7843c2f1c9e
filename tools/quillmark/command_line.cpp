/*
 * Builds one CLI11 command tree for the whole program and runs the command a line chooses. Each
 * command file registers a define function through a static Registration; makeApp sorts these by
 * order and calls them on a fresh CommandTree root, whose actions map ties each leaf command to
 * its Action. runApp parses the words first, then finds the chosen command's action and runs it
 * outside the parser, turning what it throws into a message on the error stream and an exit
 * status. Groups carry no action and require one of their commands.
 */
#include "command_line.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "host_ui.h"

#ifndef QUILLMARK_VERSION
// Used only in the --version text, when the build defines no version.
#define QUILLMARK_VERSION "unknown"
#endif

namespace host::cli {

namespace {

constexpr const char* ROOT_DESCRIPTION =
    "quillmark: the Quillmark signature toolbox on the command line. It runs page scripts against the\n"
    "KestrinQuillmark control as a browser would, signs, verifies, encrypts and decrypts with the control's\n"
    "own engines, and keeps the certificate stores and token providers of the home.";

constexpr const char* ROOT_FOOTER =
    "Run 'quillmark COMMAND --help' for the options of a command.\n"
    "\n"
    "Exit status: 0 success; 1 the command failed (a page failed, a signature did not verify, a key or\n"
    "certificate could not be used); 2 the command line or an input file is wrong, and nothing was done.\n"
    "\n"
    "Environment:\n"
    "  QUILLMARK_HOME           the home folder of registry, stores and keys\n"
    "                           (default $XDG_DATA_HOME/quillmark, else ~/.local/share/quillmark)\n"
    "  QUILLMARK_ANSI_CODEPAGE  the ANSI code page the control works in (default 936, GBK)\n"
    "  SOFTHSM2_CONF            the SoftHSM2 configuration a SoftHSM2 token provider reads";

// One registered entry: define is called on the root, and order places its commands among the
// others in the help.
struct Registered {
    int order;
    void (*define)(CLI::App& root);
};

std::vector<Registered>& registrations() {
    // A function-local static, so registrations made during static initialisation of other files
    // find the vector built, whatever order those files initialise in.
    static std::vector<Registered> all;
    return all;
}

// The root keeps each command's action, so that the action runs after the
// whole line has parsed, outside the parser.
class CommandTree : public CLI::App {
public:
    CommandTree() : CLI::App(ROOT_DESCRIPTION, "quillmark") {}
    std::map<const CLI::App*, Action> actions;
};

// Walks up to the root and casts it; the cast to a reference throws std::bad_cast if the root is
// not a CommandTree, so commands must be added to trees made by makeApp or makeEmptyApp.
CommandTree& treeOf(CLI::App& app) {
    CLI::App* root = &app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    return dynamic_cast<CommandTree&>(*root);
}

// The command the line chose: the last of the chain of chosen commands.
CLI::App* chosen(CLI::App& root) {
    // Follows the first chosen subcommand at each level until none is chosen: for "store import"
    // it ends at import, and when parsing stopped in a group the group itself is returned.
    CLI::App* app = &root;
    for (;;) {
        const auto subcommands = app->get_subcommands();
        if (subcommands.empty()) return app;
        app = subcommands.front();
    }
}

std::string commandNames(const CLI::App& app) {
    std::string names;
    // The empty filter lists every defined subcommand, not only the chosen ones, so the message
    // can offer all the choices.
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (!names.empty()) names += ", ";
        names += sub->get_name();
    }
    return names;
}

// CLI11's own texts list every extra word, or complain of a missing command
// when the word was a misspelt one; say what the first wrong word is.
std::string parseErrorMessage(CLI::App& app, const CLI::ParseError& error) {
    const std::vector<std::string> extras = app.remaining();
    const bool wantsCommand = app.get_require_subcommand_min() > 0 && app.get_subcommands().empty();
    if (!extras.empty()) {
        const std::string& first = extras.front();
        // A word longer than one character that starts with '-' is called an unknown option; a
        // lone "-" is not.
        if (first.size() > 1 && first.front() == '-') return "unknown option " + first;
        if (wantsCommand) return "unknown command " + first + " (expected one of: " + commandNames(app) + ")";
        return "unexpected argument " + first;
    }
    // A group with no command named fails with RequiredError; other parse errors keep CLI11's own
    // text.
    if (wantsCommand && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        return "expected a command: " + commandNames(app);
    }
    return error.what();
}

void usageHint(const CLI::App& app, std::ostream& err) {
    err << "Run '" << commandPath(app) << " --help' for usage.\n";
}

}  // namespace

CLI::App& addCommand(CLI::App& parent, const std::string& name, const std::string& description, Action action) {
    CLI::App* command = parent.add_subcommand(name, description);
    // The action is stored on the root, keyed by the new command's address, so runApp can find it
    // from whichever command the parse ends at.
    treeOf(parent).actions[command] = std::move(action);
    return *command;
}

CLI::App& addGroup(CLI::App& parent, const std::string& name, const std::string& description) {
    CLI::App* group = parent.add_subcommand(name, description);
    // One subcommand must be named, so a bare group name fails while parsing instead of reaching
    // the action lookup.
    group->require_subcommand(1);
    return *group;
}

CLI::Option* addOptional(CLI::App& app, const std::string& name, std::optional<std::string>& target,
                         const std::string& description, const std::string& typeName) {
    // The value is written through the captured reference only when the option appears, so an
    // absent option leaves target unchanged; target must outlive the parse.
    CLI::Option* option =
        app.add_option_function<std::string>(name, [&target](const std::string& value) { target = value; }, description);
    option->type_name(typeName);
    return option;
}

Registration::Registration(int order, void (*define)(CLI::App& root)) {
    // Only records the pair; nothing is defined until makeApp runs, so the order files initialise
    // in does not matter.
    registrations().push_back({order, define});
}

// Gets help and requires a command, but no registered commands, no --version and no footer.
std::unique_ptr<CLI::App> makeEmptyApp() {
    auto root = std::make_unique<CommandTree>();
    root->set_help_flag("-h,--help", "print this help and exit");
    root->require_subcommand(1);
    return root;
}

std::unique_ptr<CLI::App> makeApp() {
    auto root = std::make_unique<CommandTree>();
    root->set_version_flag("--version", std::string("quillmark ") + QUILLMARK_VERSION, "print the version and exit");
    root->set_help_flag("-h,--help", "print this help and exit");
    root->require_subcommand(1);
    root->get_formatter()->column_width(30);
    // Sorted on a copy with stable_sort, so commands of equal order keep the order they registered
    // in.
    std::vector<Registered> ordered = registrations();
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Registered& a, const Registered& b) { return a.order < b.order; });
    for (const Registered& registered : ordered) registered.define(*root);
    // Set last: a command made after it would inherit it.
    root->footer(ROOT_FOOTER);
    return root;
}

std::string commandPath(const CLI::App& app) {
    std::vector<std::string> names;
    // Collects names from the command up to the root, then joins them reversed: import, store,
    // quillmark becomes "quillmark store import".
    for (const CLI::App* at = &app; at != nullptr; at = at->get_parent()) names.push_back(at->get_name());
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) path += ' ';
        path += *it;
    }
    return path;
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    const std::unique_ptr<CLI::App> root = makeApp();
    // With no words at all, the full help goes to the error stream with the usage status instead
    // of CLI11's missing-command error.
    if (argc <= 1) {
        err << root->help();
        return EXIT_USAGE;
    }
    return runApp(*root, std::vector<std::string>(argv + 1, argv + argc), out, err);
}

int runApp(CLI::App& rootApp, const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    CLI::App* root = &rootApp;
    // CLI11 takes the words last first.
    std::vector<std::string> words(arguments.rbegin(), arguments.rend());
    try {
        root->parse(words);
    } catch (const CLI::CallForHelp&) {
        out << root->help();
        return EXIT_OK;
    } catch (const CLI::CallForAllHelp&) {
        out << root->help("", CLI::AppFormatMode::All);
        return EXIT_OK;
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << '\n';
        return EXIT_OK;
    } catch (const CLI::ParseError& error) {
        // Errors are reported against the deepest command reached, so the message and the help
        // hint name that command, not the root.
        CLI::App& at = *chosen(*root);
        err << commandPath(at) << ": " << parseErrorMessage(at, error) << '\n';
        usageHint(at, err);
        return EXIT_USAGE;
    }

    CLI::App& command = *chosen(*root);
    // rootApp must be a CommandTree; any other App makes this cast throw std::bad_cast.
    const auto& actions = dynamic_cast<CommandTree&>(rootApp).actions;
    const auto action = actions.find(&command);
    if (action == actions.end()) {
        // A group named without one of its commands; require_subcommand
        // catches that, so this is a group that has none.
        err << commandPath(command) << ": expected a command\n";
        usageHint(command, err);
        return EXIT_USAGE;
    }
    try {
        // Each specific exception type is caught before std::exception. Only UsageError adds the
        // help hint; UsageError and InputError give the usage status, everything else the failure
        // status.
        return action->second();
    } catch (const UsageError& e) {
        err << commandPath(command) << ": " << e.what() << '\n';
        usageHint(command, err);
        return EXIT_USAGE;
    } catch (const InputError& e) {
        err << commandPath(command) << ": " << e.what() << '\n';
        return EXIT_USAGE;
    } catch (const Failure& e) {
        err << commandPath(command) << ": " << e.what() << '\n';
        return EXIT_FAILED;
    } catch (const std::bad_alloc&) {
        err << commandPath(command) << ": out of memory\n";
        return EXIT_FAILED;
    } catch (const std::exception& e) {
        err << commandPath(command) << ": " << e.what() << '\n';
        return EXIT_FAILED;
    }
}

void warnSecretOnCommandLine(std::string_view option, std::string_view instead, std::ostream& err) {
    err << "quillmark: warning: " << option
        << " puts a secret on the command line, where every process of the machine can read it; use " << instead
        << " instead\n";
}

ui::Backend backendOption(const std::string& word) {
    // A word naming no interface becomes a UsageError, so the user gets the help hint and status
    // 2.
    const auto backend = ui::parseBackend(word);
    if (!backend) throw UsageError("--ui is console, qt or scripted, not " + word);
    return *backend;
}

}  // namespace host::cli
