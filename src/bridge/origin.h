// Web origins as the bridge accepts them. The browser reports the origin of
// every call (a native-messaging sender, the Origin header); the bridge takes
// it from there and from nowhere else, checks its form and keeps it in one
// canonical spelling, so that "HTTPS://Bank.Example:443" and
// "https://bank.example" are one origin in the registry and in dialogs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct Origin {
    std::string scheme;  // "https" or "http"
    std::string host;    // lower case; an IPv6 address keeps its brackets
    int port = 0;        // 0: the scheme's default

    // "https://bank.example", "http://127.0.0.1:8080"
    std::string text() const;
    bool isLoopback() const;
};

// An origin as browsers serialise it: scheme "://" host [":" port], nothing
// after it. Anything else (a path, user information, "null", a scheme other
// than http or https) is not an origin.
std::optional<Origin> parseOrigin(std::string_view text);

// Only pages that the network cannot tamper with may reach the control:
// https everywhere, plain http only from this machine (a developer's server
// on localhost). A refusal names the reason.
std::optional<std::string> refusalFor(const Origin& origin);

}  // namespace bridge
