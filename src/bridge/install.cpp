/*
 * Computes what installing the bridge needs as paths and text. manifestPlaces lists the folders
 * each browser reads host manifests from, hostManifest gives the JSON for one browser,
 * launcherScript the shell script that manifest's path names, and extensionFolder the unpacked
 * extension near the executable. Only manifestPlaces and extensionFolder touch the filesystem, and
 * only to test whether a folder or file exists; nothing is written here.
 */
#include "bridge/install.h"

#include <nlohmann/json.hpp>

#ifndef QUILLMARK_EXTENSION_DIR_FROM_BIN
// A path relative to the executable's folder; a build may define another.
#define QUILLMARK_EXTENSION_DIR_FROM_BIN "../share/quillmark/extension"
#endif

namespace bridge {

namespace fs = std::filesystem;

const char* browserName(Browser browser) {
    switch (browser) {
        case Browser::Chromium: return "chromium";
        case Browser::Chrome: return "chrome";
        case Browser::Firefox: return "firefox";
    }
    // Reached only for a value outside the enumeration; no valid browser has an empty name.
    return "";
}

// Exact, case-sensitive match, so "Firefox" gives nullopt.
std::optional<Browser> browserFromName(std::string_view name) {
    for (const Browser b : {Browser::Chromium, Browser::Chrome, Browser::Firefox}) {
        if (name == browserName(b)) return b;
    }
    return std::nullopt;
}

// system takes precedence over userDataDir and ignores userHome. userDataDir changes only Chromium
// and Chrome, and Firefox keeps its home folders. A browser listed twice gets its places twice.
std::vector<ManifestPlace> manifestPlaces(const InstallOptions& options, const fs::path& userHome) {
    std::vector<ManifestPlace> places;
    std::error_code error;
    // A failing check, such as permission denied, counts as not installed; the same error_code is
    // reused for each check.
    const auto present = [&](const fs::path& folder) { return fs::is_directory(folder, error); };
    for (const Browser browser : options.browsers) {
        if (options.system) {
            switch (browser) {
                case Browser::Chromium: places.push_back({browser, "", "/etc/chromium/native-messaging-hosts"}); break;
                case Browser::Chrome: places.push_back({browser, "", "/etc/opt/chrome/native-messaging-hosts"}); break;
                case Browser::Firefox: places.push_back({browser, "", "/usr/lib/mozilla/native-messaging-hosts"}); break;
            }
            continue;
        }
        if (options.userDataDir && browser != Browser::Firefox) {
            // A profile folder of its own (--user-data-dir): the browser
            // reads the manifests from inside it and from nowhere else.
            places.push_back({browser, "profile", *options.userDataDir / "NativeMessagingHosts"});
            continue;
        }
        switch (browser) {
            case Browser::Chromium:
                places.push_back({browser, "", userHome / ".config/chromium/NativeMessagingHosts"});
                if (present(userHome / "snap/chromium")) {
                    places.push_back({browser, "snap", userHome / "snap/chromium/common/chromium/NativeMessagingHosts"});
                }
                if (present(userHome / ".var/app/org.chromium.Chromium")) {
                    places.push_back({browser, "flatpak",
                                      userHome / ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts"});
                }
                break;
            case Browser::Chrome:
                places.push_back({browser, "", userHome / ".config/google-chrome/NativeMessagingHosts"});
                if (present(userHome / ".var/app/com.google.Chrome")) {
                    places.push_back({browser, "flatpak",
                                      userHome / ".var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts"});
                }
                break;
            case Browser::Firefox:
                places.push_back({browser, "", userHome / ".mozilla/native-messaging-hosts"});
                if (present(userHome / "snap/firefox")) {
                    places.push_back({browser, "snap", userHome / "snap/firefox/common/.mozilla/native-messaging-hosts"});
                }
                if (present(userHome / ".var/app/org.mozilla.firefox")) {
                    places.push_back(
                        {browser, "flatpak", userHome / ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts"});
                }
                break;
        }
    }
    return places;
}

// ordered_json keeps the keys in this order. Firefox names allowed extensions by id, while
// Chromium-based browsers name allowed origins, whose URL ends in a slash.
std::string hostManifest(Browser browser, const fs::path& launcher) {
    nlohmann::ordered_json manifest = {
        {"name", HOST_NAME},
        {"description", "Quillmark signing control for web pages"},
        {"path", launcher.string()},
        {"type", "stdio"},
    };
    if (browser == Browser::Firefox) {
        manifest["allowed_extensions"] = {FIREFOX_EXTENSION_ID};
    } else {
        manifest["allowed_origins"] = {std::string("chrome-extension://") + CHROMIUM_EXTENSION_ID + "/"};
    }
    return manifest.dump(2) + "\n";
}

namespace {

// A word for a POSIX shell, in single quotes.
std::string shellQuoted(const std::string& text) {
    // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

// exec replaces the shell, so the browser's pipes reach quillmark directly; "$@" passes on the
// browser's arguments. QUILLMARK_HOME is set only when home is given.
std::string launcherScript(const fs::path& quillmark, const std::optional<fs::path>& home) {
    std::string script = "#!/bin/sh\n# Starts the Quillmark bridge for a browser; written by quillmark bridge install.\n";
    if (home) script += "QUILLMARK_HOME=" + shellQuoted(home->string()) + "\nexport QUILLMARK_HOME\n";
    script += "exec " + shellQuoted(quillmark.string()) + " bridge \"$@\"\n";
    return script;
}

// The first candidate holding manifest.json wins. Example: for /opt/q/bin/quillmark with the
// default relative path, the first two candidates both normalise to
// /opt/q/share/quillmark/extension, followed by the two system folders.
std::optional<fs::path> extensionFolder(const fs::path& quillmark) {
    std::error_code error;
    // Installed, where the installation puts it beside bin/; in a build tree,
    // share/ beside bin/.
    for (const fs::path& candidate : {(quillmark.parent_path() / QUILLMARK_EXTENSION_DIR_FROM_BIN).lexically_normal(),
                                      quillmark.parent_path().parent_path() / "share/quillmark/extension",
                                      fs::path("/usr/share/quillmark/extension"),
                                      fs::path("/usr/local/share/quillmark/extension")}) {
        if (fs::is_regular_file(candidate / "manifest.json", error)) return fs::weakly_canonical(candidate, error);
    }
    return std::nullopt;
}

}  // namespace bridge
