// Which user interface a process gets: the console, the windows of the Qt
// library, or scripted answers; chosen by the caller or from the process's
// surroundings. The Qt library is loaded only when it is chosen, so that
// nothing else in the process depends on Qt.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"

namespace ui {

enum class Backend { Console, Qt, Scripted };

// "console", "qt", "scripted"; nullopt for any other word.
std::optional<Backend> parseBackend(std::string_view name);
const char* backendName(Backend backend);

// What the automatic choice looks at.
struct Surroundings {
    bool terminal = false;  // a controlling terminal can be opened
    bool display = false;   // a display is named (WAYLAND_DISPLAY or DISPLAY)
    bool bridge = false;    // the caller is the browser bridge
    bool answers = false;   // answers are scripted
    // The surroundings of this process, for a caller that says whether it
    // is the bridge and whether it has answers.
    static Surroundings current(bool bridge, bool answers);
};

// The back end asked for, or else the automatic choice: scripted answers
// win; the bridge shows windows; elsewhere a terminal gets the console, a
// display without a terminal gets windows, and with neither the console
// answers every request with its safe default.
Backend chooseBackend(std::optional<Backend> asked, const Surroundings& surroundings);

// The Qt library could not be loaded or cannot show windows here.
class BackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file name of the Qt library, and where it is looked for: beside the
// library that holds this code (the build's and the installation's bin
// folder).
inline constexpr std::string_view QT_LIBRARY_NAME = "libquillmark_ui_qt.so";
std::filesystem::path qtLibraryPath();

// The entry point the Qt library exports: it fills `made` with a new back
// end and returns 0, or returns non-zero with a reason (UTF-8) in `error`.
// `version` guards against a library from another build.
inline constexpr int QT_ENTRY_VERSION = 1;
inline constexpr const char* QT_ENTRY_NAME = "quillmark_make_qt_user_interface";
using QtEntry = int (*)(int version, std::unique_ptr<UserInterface>* made, std::string* error);

// Loads the Qt library (once per process; it stays loaded) and makes a back
// end. Throws BackendError saying why when there is no display, the library
// is missing, or it does not load.
std::unique_ptr<UserInterface> loadQtUserInterface();

// The back end for a choice. For Scripted, `answers` are queued and
// `scripted` points at the interface, so the caller can hook its log and
// count what was left over; it is null for the others.
struct MadeUserInterface {
    std::unique_ptr<UserInterface> ui;
    ScriptedUserInterface* scripted = nullptr;
};
MadeUserInterface makeUserInterface(Backend backend, std::vector<ScriptedAnswer> answers = {});

}  // namespace ui
