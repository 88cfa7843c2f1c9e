/*
 * Parses origin strings into the Origin struct's canonical form and judges them. parseOrigin
 * splits scheme, host and optional port, lowercases scheme and host and folds the scheme's default
 * port to 0, so text() rebuilds one spelling per origin. isLoopback and refusalFor then let https
 * through everywhere and http only for loopback hosts.
 */
#include "bridge/origin.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/codepage/codepage.h"

namespace bridge {

namespace {

using codepage::asciiLower;

// A host name as a browser serialises it after IDNA: letters, digits,
// hyphens and dots (an IPv4 address is of that form too).
bool isHostName(std::string_view host) {
    // Empty names, names over 253 bytes, and a leading or trailing dot are refused; underscores
    // pass alongside letters, digits, hyphens and dots.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

bool isIpv6Literal(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(),
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

}  // namespace

std::string Origin::text() const {
    std::string out = scheme + "://" + host;
    if (port != 0) out += ":" + std::to_string(port);
    return out;
}

bool Origin::isLoopback() const {
    if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
    // 127.0.0.0/8, written as four decimal parts.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::string_view rest = host;
    while (!rest.empty()) {
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        int value = -1;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc{} || end != part.data() + part.size() || value > 255) return false;
        ++parts;
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        if (dot != std::string_view::npos && rest.empty()) return false;
    }
    return parts == 4;
}

std::optional<Origin> parseOrigin(std::string_view text) {
    const size_t separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    Origin origin;
    origin.scheme = asciiLower(text.substr(0, separator));
    if (origin.scheme != "https" && origin.scheme != "http") return std::nullopt;
    std::string_view authority = text.substr(separator + 3);
    if (authority.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;

    std::string_view host = authority;
    std::string_view port;
    // The last colon splits off a port only when it follows any closing bracket: in "[::1]:8080"
    // the colon at index 5 follows the bracket at 4 and gives port "8080", while in "[::1]" the
    // colon sits inside the brackets and all of it is the host.
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!isHostName(host) && !isIpv6Literal(host)) return std::nullopt;
    origin.host = asciiLower(host);
    if (!port.empty() || colon == authority.size() - 1) {
        int value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value < 1 || value > 65535) {
            return std::nullopt;
        }
        const int defaultPort = origin.scheme == "https" ? 443 : 80;
        origin.port = value == defaultPort ? 0 : value;
    }
    return origin;
}

std::optional<std::string> refusalFor(const Origin& origin) {
    if (origin.scheme == "https") return std::nullopt;
    if (origin.isLoopback()) return std::nullopt;
    return "pages served over plain http may not use the signing control; only https pages (or http from this "
           "machine) may";
}

}  // namespace bridge
