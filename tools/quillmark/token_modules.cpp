/*
 * Finds PKCS #11 module libraries and tokens through p11-kit's configuration. configuredModules
 * loads the configured modules unmanaged just to read each one's name and library path, and both
 * resolveModule and its error message build on that list. resolveTokenUri parses a PKCS #11 URI
 * and takes candidate libraries from an explicit module, else the URI's module-path or
 * module-name, else every configured module. It opens each candidate through
 * crypto::pkcs11::Module and walks the slots that hold a token until one matches the URI's module,
 * slot and token parts.
 */
#include "token_modules.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "command_line.h"
#include "host_ui.h"
#include "platform/crypto/pkcs11.h"

#ifndef QUILLMARK_P11_MODULE_PATH
// The folder resolveModule searches last for a bare file name; a build may define
// QUILLMARK_P11_MODULE_PATH to point elsewhere.
#define QUILLMARK_P11_MODULE_PATH "/usr/lib/x86_64-linux-gnu/pkcs11"
#endif

namespace host {

namespace fs = std::filesystem;

namespace {

// Deleters that let unique_ptr hand each p11-kit allocation back to its own release call: the
// module array, the parsed URI, and the strings p11-kit returns, which are freed with free.
struct ModulesReleaser {
    void operator()(CK_FUNCTION_LIST** modules) const { p11_kit_modules_release(modules); }
};
struct UriFree {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
struct CharFree {
    void operator()(char* text) const { ::free(text); }
};

// Any filesystem error, such as a missing path or a denied permission, counts as "not a file"
// instead of throwing.
bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Comma-joined names for the error message, e.g. "a, b"; "none" when no module is configured or
// the load failed.
std::string moduleNames() {
    std::string names;
    for (const ConfiguredModule& module : configuredModules()) {
        if (!names.empty()) names += ", ";
        names += module.name;
    }
    return names.empty() ? "none" : names;
}

}  // namespace

std::vector<ConfiguredModule> configuredModules() {
    // Loaded only to be named: p11-kit neither initialises nor proxies them.
    const std::unique_ptr<CK_FUNCTION_LIST*, ModulesReleaser> modules(
        p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED));
    std::vector<ConfiguredModule> configured;
    // A failed load gives an empty list rather than an error.
    if (!modules) return configured;
    for (CK_FUNCTION_LIST** at = modules.get(); *at != nullptr; ++at) {
        const std::unique_ptr<char, CharFree> name(p11_kit_module_get_name(*at));
        const std::unique_ptr<char, CharFree> path(p11_kit_module_get_filename(*at));
        // A module lacking either its name or its filename is left out.
        if (name && path) configured.push_back({name.get(), path.get()});
    }
    return configured;
}

std::string resolveModule(const std::string& given) {
    // A word with a slash is only ever a path, resolved against the current directory when
    // relative; if it names no regular file, the searches below are not tried.
    if (given.find('/') != std::string::npos) {
        std::error_code error;
        const fs::path path = fs::absolute(given, error);
        if (error || !isFile(path)) throw InputError("no module file " + given);
        return path.string();
    }
    const std::vector<ConfiguredModule> configured = configuredModules();
    // Configured names are tried before library file names: if "x" is one module's name and
    // another module's library file, the first loop returns the former.
    for (const ConfiguredModule& module : configured) {
        if (module.name == given) return module.path;
    }
    for (const ConfiguredModule& module : configured) {
        if (fs::path(module.path).filename() == given) return module.path;
    }
    const fs::path inFolder = fs::path(QUILLMARK_P11_MODULE_PATH) / given;
    if (isFile(inFolder)) return inFolder.string();
    throw InputError("no module file " + given + ": not a path, nor a module p11-kit knows (" + moduleNames() +
                     "), nor a library in " + QUILLMARK_P11_MODULE_PATH);
}

UriToken resolveTokenUri(const std::string& text, const std::optional<std::string>& module) {
    const std::unique_ptr<P11KitUri, UriFree> uri(p11_kit_uri_new());
    if (!uri) throw std::bad_alloc();
    const int parsed = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get());
    if (parsed != P11_KIT_URI_OK) {
        throw UsageError("not a PKCS #11 URI: " + text + " (" + p11_kit_uri_message(parsed) + ")");
    }
    // The message holds that such a URI would match no token, so it is refused here as a usage
    // error instead of ending as "no token matches".
    if (p11_kit_uri_any_unrecognized(uri.get())) {
        throw UsageError("the URI " + text + " has attributes p11-kit does not know; it would match no token");
    }

    std::vector<std::string> candidates;
    if (module) {
        candidates.push_back(resolveModule(*module));
    } else if (const char* path = p11_kit_uri_get_module_path(uri.get())) {
        candidates.push_back(resolveModule(path));
    } else if (const char* name = p11_kit_uri_get_module_name(uri.get())) {
        candidates.push_back(resolveModule(name));
    } else {
        for (const ConfiguredModule& configured : configuredModules()) candidates.push_back(configured.path);
    }

    // With no slot-id in the URI the value compares equal to -1, so slotNamed is false and every
    // slot with a token is tried.
    const CK_SLOT_ID wantedSlot = p11_kit_uri_get_slot_id(uri.get());
    const bool slotNamed = wantedSlot != static_cast<CK_SLOT_ID>(-1);
    for (const std::string& path : candidates) {
        std::shared_ptr<crypto::pkcs11::Module> loaded;
        try {
            loaded = crypto::pkcs11::Module::open(path);
            CK_INFO info{};
            // When the module's own info fails or does not match, the whole library is skipped;
            // this continue moves on to the next candidate.
            if (loaded->call(&CK_FUNCTION_LIST::C_GetInfo, &info) != CKR_OK ||
                p11_kit_uri_match_module_info(uri.get(), &info) != 1) {
                continue;
            }
            for (const CK_SLOT_ID slot : loaded->slotsWithToken()) {
                if (slotNamed && slot != wantedSlot) continue;
                CK_SLOT_INFO slotInfo{};
                if (loaded->call(&CK_FUNCTION_LIST::C_GetSlotInfo, slot, &slotInfo) != CKR_OK ||
                    p11_kit_uri_match_slot_info(uri.get(), &slotInfo) != 1) {
                    continue;
                }
                const auto token = loaded->tokenInfo(slot);
                if (!token || p11_kit_uri_match_token_info(uri.get(), &*token) != 1) continue;
                // The label comes from the token info's fixed-size field; the slot is recorded
                // only when the URI named one.
                UriToken found{path, crypto::pkcs11::fieldText(token->label, sizeof token->label), std::nullopt};
                if (slotNamed) found.slot = static_cast<uint32_t>(slot);
                return found;
            }
        } catch (const crypto::pkcs11::Failure&) {
            // A module that cannot be loaded holds no token of ours.
            if (candidates.size() == 1) throw Failure("the module " + path + " cannot be loaded");
        }
    }
    // Also reached when several candidates were tried and none could be loaded, since a load
    // failure throws at once only for a single candidate.
    throw Failure("no token matches " + text);
}

}  // namespace host
