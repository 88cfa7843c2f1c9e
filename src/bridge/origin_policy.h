// What the user and the administrator decided about web origins, kept in the
// registry hive so that it outlives the browser:
//
//   HKEY_CURRENT_USER\Software\Quillmark\Bridge\Origins\<origin>
//       the user's own answers ("always", `quillmark bridge origins allow`)
//   HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Quillmark\Bridge\Origins\<origin>
//       administrator presets (`--system`); they win over the user's
//
// each with "Access" = "allow" or "deny" and "Compat" = dword 1 where the
// origin may also use the synchronous `ActiveXObject` of compatibility mode.
// The key name is the canonical origin text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/origin.h"

namespace registry {
class Hive;
}

namespace bridge {

enum class Access { Ask, Allow, Deny };
enum class Scope { User, Machine };

struct OriginEntry {
    std::string origin;
    Access access = Access::Ask;
    bool compat = false;
    Scope scope = Scope::User;
};

// A change the registry refused (a read-only hive for a non-administrator,
// a damaged hive); what() says which.
class PolicyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OriginPolicy {
public:
    explicit OriginPolicy(registry::Hive& hive) : hive_(hive) {}

    // Every entry, machine presets first, each list in the order written.
    std::vector<OriginEntry> list() const;
    // The entry that decides for an origin: the administrator's, else the
    // user's, else one that says Ask.
    OriginEntry decide(const Origin& origin) const;
    // The origins enabled for compatibility mode (allowed and Compat set).
    std::vector<std::string> compatOrigins() const;

    void set(const Origin& origin, Access access, bool compat, Scope scope);
    // False when there was no entry.
    bool forget(const Origin& origin, Scope scope);

private:
    registry::Hive& hive_;
};

const char* accessName(Access access);

}  // namespace bridge
