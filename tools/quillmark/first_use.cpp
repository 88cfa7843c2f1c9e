/*
 * Treats a home as new when it has no registry.reg, and registers the module shipped with this
 * host through the given Activator, reporting success or failure on err without throwing.
 */
#include "first_use.h"

#include <system_error>

#include "activation.h"
#include "module_path.h"
#include "platform/context/context.h"

namespace host {

bool isFirstUse(const std::filesystem::path& home) {
    std::error_code error;
    // A filesystem error while checking counts as not first use, so nothing is registered then.
    return !std::filesystem::exists(home / "registry.reg", error) && !error;
}

void registerOnFirstUse(Activator& activator, std::ostream& err) {
    const std::filesystem::path module = defaultModulePath();
    try {
        activator.registerModule(module);
        err << "quillmark: first use of " << platform::context().home().string() << ": registered the control ("
            << module.string() << ")\n";
    } catch (const ActivationError& e) {
        err << "quillmark: first use of " << platform::context().home().string()
            << ": cannot register the control: " << e.what() << '\n';
    }
}

}  // namespace host
