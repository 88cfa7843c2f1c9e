// PKCS #11 modules and tokens as p11-kit knows them: the modules configured
// for the machine and the user (pkcs11.conf(5)), named as p11-kit names
// them, and tokens named by RFC 7512 PKCS #11 URIs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct ConfiguredModule {
    std::string name;  // "softhsm2"
    std::string path;  // the library p11-kit loads for it
};

// Every module p11-kit is configured with, in its order.
std::vector<ConfiguredModule> configuredModules();

// The library a --module word names: a path (it has a /); else a module
// name p11-kit knows; else the file name of a configured module's library,
// or a library in p11-kit's module folder. Throws InputError naming the
// configured modules when none fits.
std::string resolveModule(const std::string& given);

// The token a PKCS #11 URI names, found among the tokens of `module` (when
// given), else of the URI's module-path or module-name, else of every
// configured module: the first token that matches all the URI says of the
// module, slot and token. Throws UsageError for a URI that does not parse,
// Failure when no token matches.
struct UriToken {
    std::string module;  // the library's path
    std::string label;   // the token's label
    std::optional<uint32_t> slot;  // when the URI names the slot
};
UriToken resolveTokenUri(const std::string& uri, const std::optional<std::string>& module);

}  // namespace host
