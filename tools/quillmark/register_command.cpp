// `quillmark register` and `quillmark unregister`: the module's own
// (un)registration into the home's registry.

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "activation.h"
#include "command_line.h"
#include "exit_status.h"
#include "module_path.h"
#include "platform/context/context.h"
#include "platform/ui/ui.h"

namespace host {
namespace {

// The module comes from --module, else from defaultModulePath; the context is made in the default
// home before anything is checked.
int registration(const std::optional<std::string>& given, bool registering) {
    const std::filesystem::path module = given ? std::filesystem::path(*given) : defaultModulePath();
    platform::Context context(platform::defaultHome(), ui::makeConsoleUserInterface());
    platform::ScopedContext scope(context);
    // The registry must be readable before the Activator is made.
    requireReadableRegistry();
    Activator activator;
    try {
        if (registering) {
            activator.registerModule(module);
        } else {
            activator.unregisterModule(module);
        }
    } catch (const ActivationError& e) {
        // An ActivationError becomes a Failure, reported like any other failed command.
        throw Failure(e.what());
    }
    // Prints the module and the home it went into, which the context gives.
    std::cout << (registering ? "Registered " : "Unregistered ") << module.string() << " in "
              << context.home().string() << '\n';
    return EXIT_OK;
}

void defineRegistration(CLI::App& root) {
    // One loop defines both commands; each gets its own optional, so --module given to one never
    // reaches the other.
    for (const bool registering : {true, false}) {
        auto module = std::make_shared<std::optional<std::string>>();
        CLI::App& command = cli::addCommand(
            root, registering ? "register" : "unregister",
            registering ? "register the control module in the home (pages can then create it)"
                        : "remove the control module's registration from the home",
            [module, registering] { return registration(*module, registering); });
        cli::addOptional(command, "--module", *module, "the module (default: the libquillmark.so of this installation)",
                         "PATH");
    }
}

// The trailing underscore keeps it apart from the registration function above.
const cli::Registration registration_(cli::ORDER_MODULE, defineRegistration);

}  // namespace
}  // namespace host
