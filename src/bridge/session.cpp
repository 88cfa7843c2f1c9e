/*
 * Keeps the table of automation objects that pages create through the bridge, and turns each
 * bridge request into an IDispatch call on one of them. handle dispatches on the request type.
 * create checks the origin, the quotas and admission before it activates a ProgID. Every later
 * request goes through find, which answers only when the request's origin and page match the ones
 * that made the object. Arguments and results cross between JSON and VARIANT through toVariant and
 * fromVariant, while a shared CallOrigin, set by OriginScope, lets the stamping user interface put
 * the calling site on each dialog raised meanwhile.
 */
#include "bridge/session.h"

#include <cmath>
#include <iostream>
#include <set>

#include "activation.h"
#include "automation.h"
#include "script_text.h"

namespace bridge {

namespace {

// Decorator over the real user interface. It reads the shared origin only at the moment each
// request is forwarded, so one wrapper serves every call.
class OriginStampingUserInterface : public ui::UserInterface {
public:
    OriginStampingUserInterface(std::unique_ptr<ui::UserInterface> inner, std::shared_ptr<const CallOrigin> origin)
        : inner_(std::move(inner)), origin_(std::move(origin)) {}

    ui::Button messageBox(const ui::MessageBoxRequest& request) override { return inner_->messageBox(stamped(request)); }
    ui::ChooserAnswer chooseCertificate(const ui::ChooserRequest& request) override {
        return inner_->chooseCertificate(stamped(request));
    }
    ui::FileDialogAnswer fileDialog(const ui::FileDialogRequest& request) override {
        return inner_->fileDialog(stamped(request));
    }
    ui::SecretAnswer askSecret(const ui::SecretRequest& request) override { return inner_->askSecret(stamped(request)); }
    ui::Consent askConsent(const ui::ConsentRequest& request) override { return inner_->askConsent(request); }

private:
    // Copies the request and overwrites its origin with the current one. Between calls OriginScope
    // has cleared it, so a request raised outside any bridged call carries an empty origin.
    template <class R>
    R stamped(const R& request) const {
        R copy = request;
        copy.origin = origin_->current;
        return copy;
    }

    std::unique_ptr<ui::UserInterface> inner_;
    std::shared_ptr<const CallOrigin> origin_;
};

// Sets the origin of the call in progress for as long as it runs.
class OriginScope {
public:
    OriginScope(CallOrigin& origin, const std::string& current) : origin_(origin) { origin_.current = current; }
    // The destructor runs during exception unwinding too, so a call that throws still leaves no
    // origin behind for the next dialog.
    ~OriginScope() { origin_.current.clear(); }
    OriginScope(const OriginScope&) = delete;
    OriginScope& operator=(const OriginScope&) = delete;

private:
    CallOrigin& origin_;
};

// One key per origin and page, shared by pageConsent_ and pageCount, so consent and objects are
// grouped the same way.
std::string pageKey(const std::string& origin, const std::string& page) { return origin + '\n' + page; }

// "QMFoo: Not implemented (0x80004001)"; the object's own description, when
// it gave one, in place of the generic text.
std::string memberError(std::string_view member, HRESULT hr, std::u16string_view description = {}) {
    std::string message(member);
    message += ": ";
    // A description from the object wins over the generic text for the HRESULT; the code in hex is
    // appended either way.
    message += description.empty() ? std::string(host::describeHresult(hr)) : host::utf8FromUtf16(description);
    message += " (" + host::hresultHex(hr) + ")";
    return message;
}

[[noreturn]] void scriptError(const std::string& message) { throw BridgeError(ErrorName::Script, message); }

// A page's value as an argument: the same rules as a page run by the host.
// JSON has no undefined: the page's undefined and null both arrive as null,
// which the control takes as a null string, as it takes a missing argument.
com::Variant toVariant(const Json& value, std::string_view member) {
    com::Variant out;
    VARIANT* v = out.get();
    switch (value.type()) {
        case Json::value_t::null:
            v->vt = VT_NULL;
            return out;
        case Json::value_t::boolean:
            v->vt = VT_BOOL;
            v->boolVal = value.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
            return out;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // Every JSON number, integer or not, goes through a double; host::setNumber then picks
            // the VARIANT form.
            host::setNumber(out, value.get<double>());
            return out;
        case Json::value_t::string:
            // Strings go as BSTRs, converted from the page's text to UTF-16.
            return com::Variant(com::Bstr(host::utf16FromScript(value.get_ref<const std::string&>())));
        default:
            // Objects and arrays have no automation form.
            scriptError(memberError(member, DISP_E_TYPEMISMATCH));
    }
}

Json fromVariant(com::Variant& value, std::string_view member) {
    const VARIANT* v = value.get();
    switch (v->vt) {
        case VT_EMPTY:
        case VT_ERROR:
        // Empty, error and null values all reach the page as null.
        case VT_NULL: return nullptr;
        case VT_I2: return v->iVal;
        case VT_I4:
        case VT_INT: return v->lVal;
        case VT_UI4:
        case VT_UINT: return v->ulVal;
        // JSON cannot hold NaN or infinities, so a non-finite double becomes null.
        case VT_R8: return std::isfinite(v->dblVal) ? Json(v->dblVal) : Json(nullptr);
        case VT_BOOL: return v->boolVal != VARIANT_FALSE;
        case VT_BSTR: {
            const BSTR text = v->bstrVal;
            // A null BSTR is read as the empty string; SysStringLen gives the length, so embedded
            // null characters are kept.
            return host::utf8FromUtf16(text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view());
        }
        default:
            // The control hands out no objects; a page has no use for one
            // it cannot call back through the bridge.
            scriptError(memberError(member, DISP_E_BADVARTYPE));
    }
}

DISPID lookUp(IDispatch& dispatch, const std::string& name) {
    DISPID id = DISPID_UNKNOWN;
    const HRESULT hr = host::dispatchIdOf(dispatch, host::utf16FromScript(name), id);
    // An unknown name gets the fixed no-such-member text, while any other lookup failure gets the
    // usual member message.
    if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND) scriptError(std::string(host::NO_SUCH_MEMBER) + ": " + name);
    if (FAILED(hr)) scriptError(memberError(name, hr));
    return id;
}

}  // namespace

std::unique_ptr<ui::UserInterface> makeOriginStampingUserInterface(std::unique_ptr<ui::UserInterface> inner,
                                                                   std::shared_ptr<const CallOrigin> origin) {
    return std::make_unique<OriginStampingUserInterface>(std::move(inner), std::move(origin));
}

Session::Session(host::Activator& activator, OriginPolicy& policy, ui::UserInterface& userInterface,
                 std::shared_ptr<CallOrigin> callOrigin, Admission admission, SessionLimits limits)
    : activator_(activator),
      policy_(policy),
      ui_(userInterface),
      callOrigin_(std::move(callOrigin)),
      admission_(admission),
      limits_(limits) {}

Session::~Session() = default;

size_t Session::pageCount() const {
    std::set<std::string> pages;
    // A page counts once however many objects it holds, and a page whose objects are all released
    // no longer counts.
    for (const auto& [id, entry] : objects_) pages.insert(pageKey(entry.origin, entry.page));
    return pages.size();
}

Json Session::handle(const Request& request) {
    switch (request.type) {
        case RequestType::Create: return create(request);
        case RequestType::Get: return get(request);
        case RequestType::Member: return member(request);
        case RequestType::Put: return put(request);
        case RequestType::Call: return call(request);
        case RequestType::Release: return release(request);
        case RequestType::ClosePage: return closePage(request);
        case RequestType::Status: return status();
        // Hello falls out of the switch to the Data error below.
        case RequestType::Hello: break;
    }
    throw BridgeError(ErrorName::Data, "\"" + std::string(requestTypeName(request.type)) + "\" is not a session request");
}

void Session::admit(const Origin& origin, const std::string& page) {
    const std::string text = origin.text();
    // The policy's answer decides first: a denial always wins, and its message tells whether the
    // machine or the user scope refused.
    const OriginEntry entry = policy_.decide(origin);
    if (entry.access == Access::Deny) {
        throw BridgeError(ErrorName::NotAllowed, text + (entry.scope == Scope::Machine
                                                             ? " is refused by the administrator"
                                                             : " is refused (quillmark bridge origins)"));
    }
    // Compatibility mode never asks: it needs an explicit Allow that also carries the compat flag.
    if (admission_ == Admission::CompatPreset) {
        if (entry.access != Access::Allow || !entry.compat) {
            throw BridgeError(ErrorName::NotAllowed, text + " is not enabled for compatibility mode");
        }
        return;
    }
    // In ask-user mode a stored Allow skips the question; anything else falls through to the
    // per-page consent below.
    if (entry.access == Access::Allow) return;

    const std::string key = pageKey(text, page);
    auto known = pageConsent_.find(key);
    if (known == pageConsent_.end()) {
        // Asked once per origin and page. The answer, whatever it is, is remembered until
        // closePage drops it.
        const ui::Consent answer = ui_.askConsent(ui::ConsentRequest{text});
        // Always also stores a user-scope Allow, without the compat flag, so later pages of the
        // origin pass at the check above.
        if (answer == ui::Consent::Always) {
            try {
                policy_.set(origin, Access::Allow, false, Scope::User);
            } catch (const PolicyError& e) {
                // The user said yes: this page goes on, and the next one asks again.
                std::cerr << "quillmark bridge: " << e.what() << '\n';
            }
        }
        known = pageConsent_.emplace(key, answer).first;
    }
    // Only Deny refuses; any other remembered answer lets the page go on.
    if (known->second == ui::Consent::Deny) {
        throw BridgeError(ErrorName::NotAllowed, "the user did not allow " + text + " to use the signing control");
    }
}

Json Session::create(const Request& request) {
    const auto origin = parseOrigin(request.origin);
    // The origin is parsed and screened before any other check, and the raw text goes through
    // jsonSafe before it enters the message.
    if (!origin) throw BridgeError(ErrorName::NotAllowed, "\"" + jsonSafe(request.origin) + "\" is not a web origin");
    if (const auto refusal = refusalFor(*origin)) throw BridgeError(ErrorName::NotAllowed, *refusal);

    // The objects are counted before the user is asked: a page that has its
    // fill gets no dialog.
    size_t onPage = 0;
    // Example with the default limits: a page holding 63 objects may make one more, while at 64 it
    // is refused, as is any page once the session holds 4096 in all.
    for (const auto& [id, entry] : objects_) onPage += entry.origin == origin->text() && entry.page == request.page;
    if (onPage >= limits_.objectsPerPage || objects_.size() >= limits_.objects) {
        throw BridgeError(ErrorName::Quota, "too many objects: release some first");
    }

    // The scope is opened before admission and activation, so any dialog the user interface raises
    // while the object is being made carries this origin.
    OriginScope scope(*callOrigin_, origin->text());
    admit(*origin, request.page);

    com::Ptr<IDispatch> object;
    try {
        object = activator_.createObject(request.progId);
    } catch (const host::ActivationError& e) {
        // A ProgID that is not registered or is not a valid class string is reported as NotFound;
        // any other activation failure is reported as Operation.
        const bool unknown = e.code() == REGDB_E_CLASSNOTREG || e.code() == CO_E_CLASSSTRING;
        throw BridgeError(unknown ? ErrorName::NotFound : ErrorName::Operation, jsonSafe(e.what()));
    }
    // The id is taken only after activation succeeds, so a failed create spends no id. Ids start
    // at 1 and only grow.
    const uint64_t id = nextObject_++;
    objects_.emplace(id, Entry{origin->text(), request.page, std::move(object)});
    return id;
}

Session::Entry& Session::find(const Request& request) {
    // Another origin's or page's object is answered exactly like one that
    // does not exist: a page learns nothing of objects it does not own.
    const auto origin = parseOrigin(request.origin);
    const auto it = objects_.find(request.object);
    // An unparsable origin fails here too, with the same message.
    if (!origin || it == objects_.end() || it->second.origin != origin->text() || it->second.page != request.page) {
        throw BridgeError(ErrorName::InvalidState, "there is no object " + std::to_string(request.object) +
                                                       " on this page (released, or never made here)");
    }
    return it->second;
}

HRESULT Session::invokeMember(const Request& request, uint16_t flags, std::vector<com::Variant> arguments,
                              com::Variant* result, HRESULT answered) {
    Entry& entry = find(request);
    OriginScope scope(*callOrigin_, entry.origin);
    // The reference keeps the object alive through the call, whatever a
    // dialog in the middle of it lets happen to the table.
    const com::Ptr<IDispatch> dispatch = entry.dispatch;
    // The name is resolved again on every request; nothing is cached between calls.
    const DISPID id = lookUp(*dispatch.get(), request.name);
    std::u16string description;
    const HRESULT hr = host::invoke(*dispatch.get(), id, flags, arguments, result, description);
    // With the default S_OK for `answered`, every failure is thrown. A caller that passes another
    // HRESULT gets that one back and must answer it itself.
    if (FAILED(hr) && hr != answered) scriptError(memberError(request.name, hr, description));
    return hr;
}

Json Session::get(const Request& request) {
    com::Variant result;
    invokeMember(request, DISPATCH_PROPERTYGET, {}, &result);
    return fromVariant(result, request.name);
}

// What a synchronous page needs before it touches a member: `q.name` is a
// value for a property and a function for a method, as a browser's
// automation bridge makes it.
Json Session::member(const Request& request) {
    com::Variant result;
    // A name that resolved but fails a property get with DISP_E_MEMBERNOTFOUND is taken as a
    // method. Any other failure still throws inside invokeMember.
    if (invokeMember(request, DISPATCH_PROPERTYGET, {}, &result, DISP_E_MEMBERNOTFOUND) == DISP_E_MEMBERNOTFOUND) {
        return {{"method", true}};
    }
    return {{"method", false}, {"value", fromVariant(result, request.name)}};
}

Json Session::put(const Request& request) {
    std::vector<com::Variant> arguments;
    // The value is the put's single argument, and there is no result.
    arguments.push_back(toVariant(request.value, request.name));
    invokeMember(request, DISPATCH_PROPERTYPUT, std::move(arguments), nullptr);
    return nullptr;
}

Json Session::call(const Request& request) {
    std::vector<com::Variant> arguments;
    arguments.reserve(request.args.size());
    // Arguments keep the page's order; each one that has no automation form throws before anything
    // is invoked.
    for (const auto& arg : request.args) arguments.push_back(toVariant(arg, request.name));
    com::Variant result;
    invokeMember(request, DISPATCH_METHOD, std::move(arguments), &result);
    return fromVariant(result, request.name);
}

Json Session::release(const Request& request) {
    // find throws for an object this page does not own, so the erase only ever removes the
    // caller's own object.
    find(request);
    objects_.erase(request.object);
    return nullptr;
}

Json Session::closePage(const Request& request) {
    const auto origin = parseOrigin(request.origin);
    // An unparsable origin can own no objects, so the answer is zero released rather than an
    // error.
    if (!origin) return 0;
    const std::string text = origin->text();
    size_t released = 0;
    for (auto it = objects_.begin(); it != objects_.end();) {
        if (it->second.origin == text && it->second.page == request.page) {
            it = objects_.erase(it);
            ++released;
        } else {
            ++it;
        }
    }
    // Dropping the consent means a returning page is asked again, whether it had been allowed or
    // denied.
    pageConsent_.erase(pageKey(text, request.page));
    return released;
}

// Both counts cover the whole session, not the caller's page.
Json Session::status() const { return {{"objects", objects_.size()}, {"pages", pageCount()}}; }

}  // namespace bridge
