/*
 * Reads and writes per-origin access decisions under two registry keys, one per Scope, which
 * rootOf and keyOf map to a root and path. readEntry turns one subkey into an OriginEntry; list
 * gathers them all, decide looks an origin up machine scope first, and compatOrigins combines the
 * two so a machine entry overrides a user's. set and forget change one scope's subkey and throw
 * PolicyError, worded by describe, when the registry refuses.
 */
#include "bridge/origin_policy.h"

#include <algorithm>

#include "platform/registry/registry.h"

namespace bridge {

namespace {

constexpr const char* USER_KEY = "Software\\Quillmark\\Bridge\\Origins";
constexpr const char* MACHINE_KEY = "SOFTWARE\\Policies\\Quillmark\\Bridge\\Origins";

registry::Root rootOf(Scope scope) {
    return scope == Scope::Machine ? registry::Root::LocalMachine : registry::Root::CurrentUser;
}
const char* keyOf(Scope scope) { return scope == Scope::Machine ? MACHINE_KEY : USER_KEY; }

std::string describe(registry::LSTATUS status) {
    switch (status) {
        case registry::ERROR_ACCESS_DENIED: return "the registry is read-only for this user (access denied)";
        case registry::ERROR_REGISTRY_CORRUPT: return "the registry hive is damaged and is not overwritten";
        default: return "the registry refused the change (error " + std::to_string(status) + ")";
    }
}

// One entry from its key; an entry whose Access is neither word asks.
OriginEntry readEntry(const registry::Key& parent, const std::string& name, Scope scope) {
    // Starts as Ask, so a subkey that cannot be opened, or has no readable Access value, or an
    // Access other than "allow" or "deny", still yields an entry that asks.
    OriginEntry entry{name, Access::Ask, false, scope};
    registry::Key key;
    if (parent.openSubKey(name, registry::KEY_READ, key) != registry::ERROR_SUCCESS) return entry;
    std::string access;
    if (key.queryString("Access", access) == registry::ERROR_SUCCESS) {
        if (access == "allow") entry.access = Access::Allow;
        if (access == "deny") entry.access = Access::Deny;
    }
    uint32_t compat = 0;
    // True only when the value reads as a dword and is nonzero; a missing or unreadable value
    // means false.
    entry.compat = key.queryDword("Compat", compat) == registry::ERROR_SUCCESS && compat != 0;
    return entry;
}

std::vector<OriginEntry> entries(registry::Hive& hive, Scope scope) {
    std::vector<OriginEntry> out;
    registry::Key parent;
    // A scope whose key is missing or unreadable, or whose subkeys cannot be listed, contributes
    // no entries instead of failing.
    if (hive.openKey(rootOf(scope), keyOf(scope), registry::KEY_READ, parent) != registry::ERROR_SUCCESS) return out;
    std::vector<std::string> names;
    if (parent.enumSubKeys(names) != registry::ERROR_SUCCESS) return out;
    for (const auto& name : names) out.push_back(readEntry(parent, name, scope));
    return out;
}

}  // namespace

const char* accessName(Access access) {
    switch (access) {
        case Access::Allow: return "allow";
        case Access::Deny: return "deny";
        case Access::Ask: break;
    }
    return "ask";
}

std::vector<OriginEntry> OriginPolicy::list() const {
    std::vector<OriginEntry> all = entries(hive_, Scope::Machine);
    for (auto& entry : entries(hive_, Scope::User)) all.push_back(std::move(entry));
    return all;
}

OriginEntry OriginPolicy::decide(const Origin& origin) const {
    const std::string name = origin.text();
    // Machine scope is tried first, so an administrator's allow or deny wins; an entry that says
    // Ask, or a scope whose key cannot be opened, passes the decision on to the user scope.
    for (const Scope scope : {Scope::Machine, Scope::User}) {
        registry::Key parent;
        if (hive_.openKey(rootOf(scope), keyOf(scope), registry::KEY_READ, parent) != registry::ERROR_SUCCESS) continue;
        // A scope without the entry asks, as an entry that says neither word.
        OriginEntry entry = readEntry(parent, name, scope);
        if (entry.access != Access::Ask) return entry;
    }
    // Neither scope decided: the result asks, named by the canonical origin text and labelled as
    // user scope.
    return {name, Access::Ask, false, Scope::User};
}

std::vector<std::string> OriginPolicy::compatOrigins() const {
    std::vector<std::string> out;
    // The same origin can appear in both scopes, so each name is decided afresh and added at most
    // once; key names that do not parse as origins are skipped.
    for (const auto& entry : list()) {
        const auto origin = parseOrigin(entry.origin);
        if (!origin) continue;
        // The entry that decides must say so: a machine "deny" overrides a
        // user's compat entry.
        const OriginEntry decided = decide(*origin);
        if (decided.access == Access::Allow && decided.compat &&
            std::find(out.begin(), out.end(), decided.origin) == out.end()) {
            out.push_back(decided.origin);
        }
    }
    return out;
}

void OriginPolicy::set(const Origin& origin, Access access, bool compat, Scope scope) {
    registry::Key key;
    // The subkey is named by origin.text(), the same canonical spelling decide looks up.
    const std::string path = std::string(keyOf(scope)) + "\\" + origin.text();
    registry::LSTATUS status = hive_.createKey(rootOf(scope), path, registry::KEY_ALL_ACCESS, key);
    if (status == registry::ERROR_SUCCESS) status = key.setString("Access", accessName(access));
    if (status == registry::ERROR_SUCCESS) {
        // Clearing Compat deletes the value; when it was never there the not-found status counts
        // as success.
        status = compat ? key.setDword("Compat", 1) : key.deleteValue("Compat");
        if (status == registry::ERROR_FILE_NOT_FOUND) status = registry::ERROR_SUCCESS;
    }
    if (status != registry::ERROR_SUCCESS) throw PolicyError("cannot record " + origin.text() + ": " + describe(status));
}

bool OriginPolicy::forget(const Origin& origin, Scope scope) {
    registry::Key parent;
    registry::LSTATUS status = hive_.openKey(rootOf(scope), keyOf(scope), registry::KEY_ALL_ACCESS, parent);
    // A missing scope key or a missing origin subkey both mean there was nothing to forget and
    // return false; any other failure throws.
    if (status == registry::ERROR_FILE_NOT_FOUND) return false;
    if (status == registry::ERROR_SUCCESS) {
        status = parent.deleteSubKeyTree(origin.text());
        if (status == registry::ERROR_FILE_NOT_FOUND) return false;
    }
    if (status != registry::ERROR_SUCCESS) throw PolicyError("cannot forget " + origin.text() + ": " + describe(status));
    return true;
}

}  // namespace bridge
