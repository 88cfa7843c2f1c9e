/*
 * Picks the Qt platform plugin by reaching the display directly, so a missing display comes back
 * as a problem string instead of Qt ending the process. A platform the user set in QT_QPA_PLATFORM
 * is kept, and only an xcb or wayland choice is checked. Otherwise a reachable Wayland socket with
 * its plugin installed wins, then a reachable X server, and every failure explains which variables
 * were tried.
 */
#include "platform/ui/qt/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QLibraryInfo>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace ui::qt {

namespace {

// Unset and empty both come back as "", so callers test one case.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// An X server that accepts us, authorisation included.
bool xReachable() {
    // Null arguments make xcb use $DISPLAY and the default screen; the connection is opened only
    // to test it and is closed at once.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return reachable;
}

// A Wayland compositor listening on its socket: WAYLAND_DISPLAY is a name in
// XDG_RUNTIME_DIR, or an absolute path.
bool waylandReachable() {
    const std::string display = variable("WAYLAND_DISPLAY");
    if (display.empty()) return false;
    std::string path = display;
    if (path.front() != '/') {
        const std::string runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        path = runtime + "/" + display;
    }
    sockaddr_un address{};
    // sun_path must keep a terminating zero, which the zeroed address supplies, so a path that
    // would fill the whole array is refused.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool reachable = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return reachable;
}

bool pluginInstalled(std::string_view name) {
    const std::filesystem::path folder =
        std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms";
    std::error_code error;
    return std::filesystem::exists(folder / ("libq" + std::string(name) + ".so"), error);
}

}  // namespace

PlatformChoice choosePlatform() {
    // The user's own choice is kept; only the plugins that need a display
    // are checked, the others (offscreen, vnc, ...) bring their own.
    const std::string asked = variable("QT_QPA_PLATFORM");
    if (!asked.empty()) {
        // Only the first entry of a fallback list is checked: "wayland;xcb" gives "wayland".
        const std::string first = asked.substr(0, asked.find_first_of(";:"));
        if (first == "xcb" && !xReachable())
            return {"", "QT_QPA_PLATFORM is xcb, but the X display \"" + variable("DISPLAY") + "\" cannot be reached"};
        if (first.starts_with("wayland") && !waylandReachable())
            return {"", "QT_QPA_PLATFORM is " + first + ", but the Wayland display \"" + variable("WAYLAND_DISPLAY") +
                            "\" cannot be reached"};
        return {"", ""};
    }
    // Wayland comes first, but only when Qt's wayland-generic plugin is installed; otherwise X is
    // tried.
    if (waylandReachable() && pluginInstalled("wayland-generic")) return {"wayland", ""};
    if (!variable("DISPLAY").empty() && xReachable()) return {"xcb", ""};
    if (variable("DISPLAY").empty() && variable("WAYLAND_DISPLAY").empty())
        return {"", "no display: neither WAYLAND_DISPLAY nor DISPLAY is set"};
    // Reached when at least one variable is set but neither display answered.
    return {"", "the display (DISPLAY=\"" + variable("DISPLAY") + "\", WAYLAND_DISPLAY=\"" +
                    variable("WAYLAND_DISPLAY") + "\") cannot be reached"};
}

}  // namespace ui::qt
