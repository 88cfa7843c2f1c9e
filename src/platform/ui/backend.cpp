/*
 * Turns a back-end name, or the process's surroundings, into a user interface, and loads the Qt
 * library only when it is needed. Surroundings::current probes for a terminal and a display,
 * chooseBackend ranks what it found, and makeUserInterface builds the chosen back end. For Qt,
 * loadQtUserInterface resolves the library's entry point once per process in a shared QtLibrary,
 * then asks it for a new interface on each call. A failed load is remembered, so every later Qt
 * request throws the same BackendError without trying again.
 */
#include "platform/ui/backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace ui {

namespace {

// Unset and set-but-empty are the same here: DISPLAY set to nothing does not count as a display.
bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

bool canOpenTerminal() {
    // O_NOCTTY keeps the probe from making /dev/tty the controlling terminal; a process with no
    // controlling terminal fails to open it.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Where this code was loaded from: the ui library itself.
std::filesystem::path ownFolder() {
    Dl_info info{};
    // dladdr on a function in this code finds the shared object that holds it; on failure the
    // empty folder leaves qtLibraryPath as the bare file name.
    if (::dladdr(reinterpret_cast<const void*>(&qtLibraryPath), &info) == 0 || !info.dli_fname)
        return std::filesystem::path();
    std::error_code error;
    std::filesystem::path self = std::filesystem::canonical(info.dli_fname, error);
    // If canonical fails, the name as the loader reported it is still used.
    if (error) self = info.dli_fname;
    return self.parent_path();
}

// The library is loaded once and never unloaded: Qt keeps threads, font
// caches and exit handlers that must not outlive their code.
struct QtLibrary {
    std::once_flag once;
    QtEntry entry = nullptr;
    std::string error;
};

QtLibrary& qtLibrary() {
    // A function-local static, so it is built once, thread-safely, on first use.
    static QtLibrary library;
    return library;
}

}  // namespace

std::optional<Backend> parseBackend(std::string_view name) {
    if (name == "console") return Backend::Console;
    if (name == "qt") return Backend::Qt;
    if (name == "scripted") return Backend::Scripted;
    return std::nullopt;
}

const char* backendName(Backend backend) {
    switch (backend) {
        case Backend::Console:
            return "console";
        case Backend::Qt:
            return "qt";
        case Backend::Scripted:
            return "scripted";
    }
    // Reached only for a value outside the enum.
    return "";
}

Surroundings Surroundings::current(bool bridge, bool answers) {
    Surroundings here;
    here.terminal = canOpenTerminal();
    here.display = named("WAYLAND_DISPLAY") || named("DISPLAY");
    here.bridge = bridge;
    here.answers = answers;
    return here;
}

Backend chooseBackend(std::optional<Backend> asked, const Surroundings& surroundings) {
    if (asked) return *asked;
    // The order matters: the bridge gets windows even with a terminal, and scripted answers beat
    // both.
    if (surroundings.answers) return Backend::Scripted;
    if (surroundings.bridge) return Backend::Qt;
    if (surroundings.terminal) return Backend::Console;
    if (surroundings.display) return Backend::Qt;
    return Backend::Console;
}

std::filesystem::path qtLibraryPath() { return ownFolder() / QT_LIBRARY_NAME; }

std::unique_ptr<UserInterface> loadQtUserInterface() {
    QtLibrary& library = qtLibrary();
    // Concurrent first callers wait on the same flag; a failure leaves entry null and error set
    // for the rest of the process.
    std::call_once(library.once, [&library] {
        const std::filesystem::path path = qtLibraryPath();
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            library.error = "the window library " + path.string() + " is missing";
            return;
        }
        // Never closed (see QtLibrary), so the handle is not kept.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) {
            const char* reason = ::dlerror();
            library.error = "the window library " + path.string() + " does not load: " + (reason ? reason : "");
            return;
        }
        void* symbol = ::dlsym(handle, QT_ENTRY_NAME);
        if (!symbol) {
            library.error = "the window library " + path.string() + " has no " + QT_ENTRY_NAME;
            return;
        }
        library.entry = reinterpret_cast<QtEntry>(symbol);
    });
    if (!library.entry) throw BackendError(library.error);

    std::unique_ptr<UserInterface> made;
    std::string error;
    // A zero return with no interface made counts as a failure too.
    if (library.entry(QT_ENTRY_VERSION, &made, &error) != 0 || !made)
        throw BackendError(error.empty() ? std::string("the window library made no user interface") : error);
    return made;
}

MadeUserInterface makeUserInterface(Backend backend, std::vector<ScriptedAnswer> answers) {
    MadeUserInterface made;
    switch (backend) {
        case Backend::Console:
            made.ui = makeConsoleUserInterface();
            break;
        case Backend::Qt:
            made.ui = loadQtUserInterface();
            break;
        case Backend::Scripted: {
            auto scripted = std::make_unique<ScriptedUserInterface>();
            for (ScriptedAnswer& answer : answers) scripted->push(std::move(answer));
            // Taken before the move; it stays valid for as long as made.ui owns the interface.
            made.scripted = scripted.get();
            made.ui = std::move(scripted);
            break;
        }
    }
    return made;
}

}  // namespace ui
