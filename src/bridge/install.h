// Setting the bridge up for the browsers of this machine: the host manifest
// each browser looks for, pointing at a small launcher that starts
// `quillmark bridge` with this user's home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

// The extension's identity. Chromium derives the id from the public key in
// the extension's manifest ("key"); Firefox takes the id the manifest names.
inline constexpr const char* HOST_NAME = "com.quillmark.bridge";
inline constexpr const char* CHROMIUM_EXTENSION_ID = "moaddfjniiljjaoggnmgghjkbllcmbec";
inline constexpr const char* FIREFOX_EXTENSION_ID = "bridge@quillmark.example";

enum class Browser { Chromium, Chrome, Firefox };

struct InstallOptions {
    std::vector<Browser> browsers{Browser::Chromium, Browser::Chrome, Browser::Firefox};
    std::optional<std::filesystem::path> userDataDir;  // a Chromium profile folder of its own
    bool system = false;                               // for every user (root)
    std::filesystem::path quillmark;                   // the executable the launcher starts
    std::filesystem::path launcherDir;                 // where the launcher goes
    std::optional<std::filesystem::path> home;         // baked into the launcher when set
};

struct ManifestPlace {
    Browser browser;
    std::string variant;  // "", "snap", "flatpak", "profile"
    std::filesystem::path folder;
};

const char* browserName(Browser browser);
std::optional<Browser> browserFromName(std::string_view name);

// The folders a browser reads host manifests from, for this user or (system)
// for all. Snap and flatpak variants only where that browser is installed.
std::vector<ManifestPlace> manifestPlaces(const InstallOptions& options, const std::filesystem::path& userHome);

// The manifest text for one browser.
std::string hostManifest(Browser browser, const std::filesystem::path& launcher);

// The launcher script's text.
std::string launcherScript(const std::filesystem::path& quillmark, const std::optional<std::filesystem::path>& home);

// The unpacked extension shipped beside the executable, if any.
std::optional<std::filesystem::path> extensionFolder(const std::filesystem::path& quillmark);

}  // namespace bridge
