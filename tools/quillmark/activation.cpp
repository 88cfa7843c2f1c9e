/*
 * Turns a ProgID into a scriptable IDispatch object. It reads HKEY_CLASSES_ROOT through the
 * installed platform context, loads the named in-process server with dlopen and asks its exported
 * class factory for an instance, which must then accept both IObjectSafety options. ModuleCache
 * keeps each library it loads for as long as the Activator that owns it, hands out Module
 * references that stay valid, and decides at destruction which libraries may be closed. Failures
 * travel as ActivationError with their HRESULT, and createObject rewraps them with the browser's
 * message prefix.
 */
#include "activation.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

#include "platform/context/context.h"

namespace host {

// Throws a plain std::runtime_error, not ActivationError. Its message puts the registry's own
// parse error text between a fixed prefix and advice.
void requireReadableRegistry() {
    if (const auto error = platform::context().registry().parseError()) {
        throw std::runtime_error("the registry is damaged: " + *error + "; mend the file or move it away");
    }
}

// Casting to uint32_t first makes a failure code, which is negative as a signed HRESULT, print as
// eight hex digits rather than with a sign. The 16-byte buffer holds the 10 characters plus the
// terminator.
std::string hresultHex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

// detail_ keeps the text without the hex suffix, so a caller can rewrap it, as createObject does,
// without the code appearing twice in what().
ActivationError::ActivationError(HRESULT code, const std::string& detail)
    : std::runtime_error(detail + " (" + hresultHex(code) + ")"), code_(code), detail_(detail) {}

// A null handle is skipped, so an empty or released LibraryHandle closes nothing.
void LibraryCloser::operator()(void* handle) const {
    if (handle) dlclose(handle);
}

void* Module::symbol(const char* name) const { return dlsym(handle_.get(), name); }

ModuleCache::~ModuleCache() {
    // Later modules may hold objects of earlier ones: unload newest first.
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
        Module& module = **it;
        // A module without DllCanUnloadNow, or one answering anything other than S_OK (S_FALSE
        // included), gives up its handle so that destroying it leaves it mapped. The pop_back loop
        // then destroys the Modules newest first as well.
        const auto canUnloadNow = module.entry<DllCanUnloadNowFn>("DllCanUnloadNow");
        if (!canUnloadNow || canUnloadNow() != S_OK) module.keepLoaded();
    }
    while (!modules_.empty()) modules_.pop_back();
}

// A path that resolves to one already loaded returns the cached Module, so relative and absolute
// spellings of one file share a handle. The reference stays valid as the vector grows because it
// points at the heap object a unique_ptr owns.
Module& ModuleCache::load(const std::filesystem::path& path) {
    // dlopen searches the library path for a name without a slash; a
    // registered module is a file, so resolve it against the working folder.
    std::error_code error;
    // If resolution fails or yields nothing, the path as given is used both for the cache
    // comparison and for dlopen.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    if (error || resolved.empty()) resolved = path;
    for (auto& module : modules_) {
        if (module->path() == resolved) return *module;
    }
    // Clears any stale dlerror text, so the message read after a failed dlopen belongs to this
    // call.
    dlerror();
    // RTLD_NOW resolves all undefined symbols at load, so a library with a missing dependency
    // fails here instead of at its first call. RTLD_LOCAL keeps its symbols from being used to
    // resolve modules loaded later.
    LibraryHandle handle(dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        const char* reason = dlerror();
        // The message names the path as it was given, not the resolved one.
        throw ActivationError(CO_E_DLLNOTFOUND,
                              "cannot load " + path.string() + ": " + (reason ? reason : "unknown reason"));
    }
    modules_.push_back(std::make_unique<Module>(resolved, std::move(handle)));
    return *modules_.back();
}

namespace {

// The default value of a key under HKEY_CLASSES_ROOT; empty when the key or
// the value is missing or not text.
std::string classesDefault(const std::string& subKey) {
    registry::Key key;
    if (platform::context().registry().openKey(registry::Root::ClassesRoot, subKey, registry::KEY_READ, key) !=
        registry::ERROR_SUCCESS) {
        return {};
    }
    std::string value;
    // An empty value name reads the key's default value.
    if (key.queryString("", value) != registry::ERROR_SUCCESS) return {};
    return value;
}

// A ProgID is one key name: a separator would walk into another key.
bool isProgId(std::string_view text) { return !text.empty() && text.find('\\') == std::string_view::npos; }

}  // namespace

// Only ActivationError is rewrapped; exceptions of any other type pass through unchanged.
com::Ptr<IDispatch> Activator::createObject(std::string_view progId) {
    try {
        return activate(progId);
    } catch (const ActivationError& e) {
        throw ActivationError(e.code(), "Automation server can't create object: " + e.detail());
    }
}

com::Ptr<IDispatch> Activator::activate(std::string_view progIdView) {
    // Copied once so that the key names below can be built with std::string concatenation.
    const std::string progId(progIdView);
    if (!isProgId(progId)) throw ActivationError(CO_E_CLASSSTRING, "\"" + progId + "\" is not a ProgID");

    // For example, Lib.Thing reads HKCR\Lib.Thing\CLSID; only when that is empty is CurVer
    // consulted.
    std::string clsidText = classesDefault(progId + "\\CLSID");
    if (clsidText.empty()) {
        // A version-independent ProgID may name its class only through CurVer.
        const std::string current = classesDefault(progId + "\\CurVer");
        // If Lib.Thing\CurVer names Lib.Thing.2, the class is read from Lib.Thing.2\CLSID. Only
        // that one level is followed, and isProgId turns away an empty CurVer, so no bare "\CLSID"
        // key is read.
        if (isProgId(current)) clsidText = classesDefault(current + "\\CLSID");
    }
    if (clsidText.empty()) throw ActivationError(REGDB_E_CLASSNOTREG, progId + " is not registered");
    // The parsed GUID is formatted again with guidToString, so the CLSID key is looked up in one
    // spelling whatever text the ProgID's value held.
    const auto clsid = guidFromString(clsidText);
    if (!clsid) {
        throw ActivationError(CO_E_CLASSSTRING, progId + " names an invalid class identifier \"" + clsidText + "\"");
    }

    const std::string clsidKey = "CLSID\\" + guidToString(*clsid);
    const std::string modulePath = classesDefault(clsidKey + "\\InprocServer32");
    if (modulePath.empty()) {
        throw ActivationError(REGDB_E_CLASSNOTREG, progId + ": class " + guidToString(*clsid) +
                                                       " has no in-process server registered");
    }

    // May throw CO_E_DLLNOTFOUND from the cache; a module loaded earlier is reused without another
    // dlopen.
    Module& module = modules_.load(modulePath);
    const auto getClassObject = module.entry<DllGetClassObjectFn>("DllGetClassObject");
    if (!getClassObject) {
        throw ActivationError(CO_E_ERRORINDLL, module.path().string() + " does not export DllGetClassObject");
    }
    com::Ptr<IClassFactory> factory;
    HRESULT hr = getClassObject(*clsid, IID_IClassFactory, factory.out());
    // A success code with a null factory is still treated as a failure and reported as E_POINTER.
    if (FAILED(hr) || !factory) {
        throw ActivationError(FAILED(hr) ? hr : E_POINTER, module.path().string() + " has no class factory for " +
                                                              progId + " " + guidToString(*clsid));
    }
    com::Ptr<IDispatch> object;
    hr = factory->CreateInstance(nullptr, IID_IDispatch, object.out());
    if (FAILED(hr) || !object) {
        throw ActivationError(FAILED(hr) ? hr : E_POINTER, "the class factory of " + progId + " made no object");
    }

    // A browser scripts only an object that agrees to be driven by untrusted
    // pages with untrusted data; an object that cannot say so is not scripted.
    com::Ptr<IObjectSafety> safety;
    hr = object.queryInterface(IID_IObjectSafety, safety);
    if (FAILED(hr) || !safety) {
        throw ActivationError(FAILED(hr) ? hr : E_NOINTERFACE, progId + " is not marked safe for scripting");
    }
    // Both options go into the mask and into the enabled set, so the object is asked to turn both
    // on. An object that reports failure is never returned.
    constexpr uint32_t SAFE = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    hr = safety->SetInterfaceSafetyOptions(IID_IDispatch, SAFE, SAFE);
    if (FAILED(hr)) throw ActivationError(hr, progId + " refused to be scripted safely");
    return object;
}

void Activator::registerModule(const std::filesystem::path& path) {
    // The module stays in the cache afterwards, so a later createObject that names the same file
    // reuses it.
    Module& module = modules_.load(path);
    const auto registerServer = module.entry<DllRegisterServerFn>("DllRegisterServer");
    if (!registerServer) {
        throw ActivationError(CO_E_ERRORINDLL, module.path().string() + " does not export DllRegisterServer");
    }
    const HRESULT hr = registerServer();
    if (FAILED(hr)) throw ActivationError(hr, "DllRegisterServer of " + module.path().string() + " failed");
}

void Activator::unregisterModule(const std::filesystem::path& path) {
    Module& module = modules_.load(path);
    const auto unregisterServer = module.entry<DllUnregisterServerFn>("DllUnregisterServer");
    if (!unregisterServer) {
        throw ActivationError(CO_E_ERRORINDLL, module.path().string() + " does not export DllUnregisterServer");
    }
    const HRESULT hr = unregisterServer();
    if (FAILED(hr)) throw ActivationError(hr, "DllUnregisterServer of " + module.path().string() + " failed");
}

}  // namespace host
