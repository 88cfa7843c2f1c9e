// The host's command line: one parser (CLI11) for every command.
//
// A command lives in a file of its own and registers the function that
// defines it:
//
//   namespace {
//   void defineHash(CLI::App& root) {
//       auto options = std::make_shared<HashOptions>();
//       CLI::App& command = host::cli::addCommand(root, "hash", "SHA-1 digest of a text or file",
//                                                 [options] { return hashCommand(*options); });
//       command.add_option("IN", options->input, "input file (default: standard input)");
//   }
//   const host::cli::Registration registration(host::cli::ORDER_ENCODING, defineHash);
//   }
//
// Every command and group gets -h/--help; the root gets --version. Options
// take `--name value` and `--name=value`, and `--` ends the options. The
// action runs after the whole line has parsed; what it throws becomes the
// exit status: UsageError 2, InputError 2, Failure 1, anything else 1.
#pragma once

#include <CLI/CLI.hpp>

#include "command_line_run.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/backend.h"

namespace host {

// The command line is wrong: exit status 2, with a pointer to the command's help.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What was asked could not be done: exit status 1.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace cli {

// A command's work; answers the exit status.
using Action = std::function<int()>;

// Where a command stands in `quillmark --help`.
enum Order : int {
    ORDER_PAGES = 10,      // run, demo
    ORDER_MESSAGES = 20,   // sign, verify, encrypt, decrypt
    ORDER_ENCODING = 30,   // hash, base64
    ORDER_STORES = 40,     // store
    ORDER_MODULE = 50,     // register, unregister
    ORDER_BRIDGE = 60,     // bridge
    ORDER_HELP = 90,       // help, completion
};

// Adds a command under `parent` that runs `action` when it is the one chosen.
CLI::App& addCommand(CLI::App& parent, const std::string& name, const std::string& description, Action action);

// Adds a group of commands (`store`, `store provider`): one of its commands
// must be named.
CLI::App& addGroup(CLI::App& parent, const std::string& name, const std::string& description);

// An option that takes one value and may be absent.
CLI::Option* addOptional(CLI::App& app, const std::string& name, std::optional<std::string>& target,
                         const std::string& description, const std::string& typeName = "TEXT");

// Defines one or more commands under the root. Made at static
// initialisation by the file that owns the commands.
struct Registration {
    Registration(int order, void (*define)(CLI::App& root));
};

// The whole command tree, every registered command defined.
std::unique_ptr<CLI::App> makeApp();

// A tree with no command yet, for commands defined by hand (`store` over a
// context its caller installed).
std::unique_ptr<CLI::App> makeEmptyApp();

// "quillmark store import"
std::string commandPath(const CLI::App& app);


// The same over a tree and the words after the program's name.
int runApp(CLI::App& root, const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// A secret on the command line works, but every process of the machine
// can read it: the user is told, and what to use instead.
void warnSecretOnCommandLine(std::string_view option, std::string_view instead, std::ostream& err);

// The interface a --ui option names; UsageError for a word that names none.
ui::Backend backendOption(const std::string& word);

}  // namespace cli
}  // namespace host
