/*
 * Tests the install side of the bridge. It checks that the extension's packaged key hashes to the
 * Chromium id the host manifest allows, and what `hostManifest` and `launcherScript` write for
 * each browser. It also checks where `manifestPlaces` looks per user and system-wide.
 * BridgeCommandTest runs the host binary through `runHost` in a test home to cover the `origins`
 * subcommands, the argument forms a browser starts the host with, and an install into a profile
 * followed by `status`.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "bridge/install.h"
#include "support/host_runner.h"
#include "support/test_home.h"

namespace bridge {
namespace {

using testing_support::readFile;
using testing_support::runHost;

// Chromium names an extension after its key: the first 16 bytes of the
// SHA-256 of the public key, each half-byte as a letter from a to p.
TEST(BridgeInstall, TheExtensionsKeyGivesTheIdTheHostManifestAllows) {
    std::ifstream in(std::string(QUILLMARK_EXTENSION_DIR) + "/manifest.json");
    const auto manifest = nlohmann::json::parse(in);
    const std::string key = manifest["key"];
    // Base64 decodes to at most three quarters of its input length, so the key's size is enough
    // room.
    std::vector<unsigned char> der(key.size());
    // EVP_DecodeBlock returns a multiple of 3 that counts each '=' as a zero byte. An 8-character
    // key ending in "==" returns 6, the loop below counts 2, and only 4 bytes are hashed.
    const int length = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(key.data()),
                                       static_cast<int>(key.size()));
    ASSERT_GT(length, 0);
    size_t padding = 0;
    for (auto it = key.rbegin(); it != key.rend() && *it == '='; ++it) ++padding;
    unsigned char digest[32];
    unsigned int digestLength = 0;
    EVP_Digest(der.data(), static_cast<size_t>(length) - padding, digest, &digestLength, EVP_sha256(), nullptr);
    std::string id;
    // Sixteen bytes give 32 letters, high half-byte first; for example, byte 0x3C becomes 'd' then
    // 'm'.
    for (int i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 0xF));
    }
    EXPECT_EQ(id, CHROMIUM_EXTENSION_ID);
    EXPECT_EQ(manifest["browser_specific_settings"]["gecko"]["id"], FIREFOX_EXTENSION_ID);
}

TEST(BridgeInstall, WritesAManifestForEachBrowsersOwnRules) {
    // A Chromium manifest names allowed origins as extension URLs, while Firefox takes extension
    // ids under `allowed_extensions` and must have no `allowed_origins`.
    const auto chromium = nlohmann::json::parse(hostManifest(Browser::Chromium, "/opt/q/quillmark-bridge"));
    EXPECT_EQ(chromium["name"], "com.quillmark.bridge");
    EXPECT_EQ(chromium["type"], "stdio");
    EXPECT_EQ(chromium["path"], "/opt/q/quillmark-bridge");
    EXPECT_EQ(chromium["allowed_origins"], nlohmann::json::array({"chrome-extension://moaddfjniiljjaoggnmgghjkbllcmbec/"}));
    const auto firefox = nlohmann::json::parse(hostManifest(Browser::Firefox, "/opt/q/quillmark-bridge"));
    EXPECT_EQ(firefox["allowed_extensions"], nlohmann::json::array({"bridge@quillmark.example"}));
    EXPECT_FALSE(firefox.contains("allowed_origins"));

    // Every path is single-quoted, so spaces stay inside it, and an apostrophe becomes '\''
    // (close, escaped quote, reopen). `exec` replaces the shell, and "$@" passes on whatever
    // arguments the browser gave.
    EXPECT_EQ(launcherScript("/opt/it's here/quillmark", std::filesystem::path("/home/u/q home")),
              "#!/bin/sh\n# Starts the Quillmark bridge for a browser; written by quillmark bridge install.\n"
              "QUILLMARK_HOME='/home/u/q home'\nexport QUILLMARK_HOME\n"
              "exec '/opt/it'\\''s here/quillmark' bridge \"$@\"\n");
}

TEST(BridgeInstall, FindsEachBrowsersFoldersAndItsSnapOnlyWhereItIs) {
    testing_support::TestHome user;
    // Only the Firefox snap folder exists, and the expected list has a snap place for Firefox
    // alone.
    std::filesystem::create_directories(user.path() / "snap/firefox");
    InstallOptions options;
    const auto places = manifestPlaces(options, user.path());
    std::vector<std::string> found;
    for (const auto& place : places) found.push_back(std::filesystem::relative(place.folder, user.path()).string());
    EXPECT_EQ(found, (std::vector<std::string>{".config/chromium/NativeMessagingHosts",
                                               ".config/google-chrome/NativeMessagingHosts",
                                               ".mozilla/native-messaging-hosts",
                                               "snap/firefox/common/.mozilla/native-messaging-hosts"}));
    // A system install for Chromium alone puts its first place under /etc instead of the user's
    // home.
    options.system = true;
    options.browsers = {Browser::Chromium};
    EXPECT_EQ(manifestPlaces(options, user.path()).front().folder, "/etc/chromium/native-messaging-hosts");
}

class BridgeCommandTest : public testing_support::HomeTest {};

TEST_F(BridgeCommandTest, ManagesOriginsFromTheCommandLine) {
    const auto dir = home.path();
    // The origin is normalised before it is stored: scheme and host are lowercased and the default
    // port 443 is dropped.
    EXPECT_EQ(runHost(dir, {"bridge", "origins", "allow", "HTTPS://Bank.Example:443", "--compat"}).out,
              "Allowed https://bank.example (with compatibility mode)\n");
    EXPECT_EQ(runHost(dir, {"bridge", "origins", "deny", "https://shop.example", "--system"}).exitCode, 0);
    // Columns are separated by tabs: origin, decision, "compat" or "-", then who set it, with
    // "administrator" for `--system`.
    EXPECT_EQ(runHost(dir, {"bridge", "origins", "list"}).out,
              "https://shop.example\tdeny\t-\tadministrator\nhttps://bank.example\tallow\tcompat\tuser\n");
    EXPECT_EQ(runHost(dir, {"bridge", "origins", "forget", "https://bank.example"}).out, "Forgot https://bank.example\n");

    struct Case {
        const char* name;
        std::vector<std::string> words;
        int exitCode;
    };
    // Malformed usage exits 2. A well-formed origin that the rules refuse, such as plain http,
    // exits 1.
    const Case cases[] = {
        {"not an origin", {"bridge", "origins", "allow", "bank.example"}, 2},
        {"a path is not an origin", {"bridge", "origins", "allow", "https://bank.example/login"}, 2},
        {"plain http from the network", {"bridge", "origins", "allow", "http://bank.example"}, 1},
        {"deny takes no --compat", {"bridge", "origins", "deny", "https://bank.example", "--compat"}, 2},
        {"unknown action", {"bridge", "origins", "trust", "https://bank.example"}, 2},
        {"unknown bridge command", {"bridge", "frobnicate"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runHost(dir, c.words).exitCode, c.exitCode);
    }
}

// Chromium starts the host with the extension's origin (and, on some
// systems, more after it), Firefox with the manifest's path and the
// extension's id: each is the host. A word that is neither is a mistyped
// command, and no host is left waiting for a browser.
TEST_F(BridgeCommandTest, TheBrowserStartsTheHostWithItsOwnArguments) {
    const std::string request = R"({"id":7,"type":"status"})";
    std::string frame(4, '\0');
    // A native-messaging frame starts with a 4-byte length, least significant byte first. This
    // 24-character request gives the bytes 0x18, 0, 0, 0.
    for (size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>((request.size() >> (8 * i)) & 0xFF);
    frame += request;
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int exitCode;
    };
    const Case cases[] = {
        {"Chromium", {"bridge", std::string("chrome-extension://") + CHROMIUM_EXTENSION_ID + "/"}, 0},
        {"Chromium with more after the origin",
         {"bridge", std::string("chrome-extension://") + CHROMIUM_EXTENSION_ID + "/", "--parent-window=0"}, 0},
        {"Firefox",
         {"bridge", (home.path() / ".mozilla/native-messaging-hosts/com.quillmark.bridge.json").string(),
          FIREFOX_EXTENSION_ID},
         0},
        {"nothing at all", {"bridge"}, 0},
        {"a mistyped command", {"bridge", "instal"}, 2},
        {"an unknown option", {"bridge", "--verbose"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame is fed on standard input (descriptor 0), as a browser would send it.
        const auto run = runHost(home.path(), c.words, {"QUILLMARK_UI=scripted"}, {{0, frame}});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.exitCode == 0) {
            // A successful run answers with at least a 4-byte length prefix, then the reply
            // carrying the same id 7.
            ASSERT_GE(run.out.size(), 4u);
            EXPECT_NE(run.out.find(R"("id":7,"ok":true)"), std::string::npos) << run.out;
        } else {
            // A rejected start writes nothing to standard output, so no browser receives a frame.
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find("quillmark bridge: unknown"), std::string::npos) << run.err;
        }
    }
}

TEST_F(BridgeCommandTest, InstallsIntoAProfileAndTheHostItNamesStarts) {
    const auto dir = home.path();
    const auto profile = dir / "profile";
    // With `--user-data-dir` the manifest goes into that profile's NativeMessagingHosts folder,
    // and its path names a launcher under the home's bridge folder.
    const auto installed = runHost(dir, {"bridge", "install", "--browser=chromium", "--user-data-dir=" + profile.string()});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    const auto manifest = nlohmann::json::parse(readFile(profile / "NativeMessagingHosts/com.quillmark.bridge.json"));
    const std::string launcher = manifest["path"];
    EXPECT_EQ(launcher, (dir / "bridge/quillmark-bridge").string());
    EXPECT_NE(readFile(launcher).find("QUILLMARK_HOME='" + dir.string() + "'"), std::string::npos);

    // This gives `--user-data-dir` as a separate argument, whereas install used the "=" form; both
    // forms must be accepted.
    const auto status = runHost(dir, {"bridge", "status", "--user-data-dir", profile.string()});
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("host: " + launcher + ": starts and answers"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace bridge
