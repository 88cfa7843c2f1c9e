/*
 * Supplies the automation plumbing that script calls share. It gives browser-style error texts for
 * HRESULTs, converts script numbers to VARIANTs, and wraps GetIDsOfNames and Invoke so that
 * arguments are reversed and the object's exception text is collected.
 */
#include "automation.h"

#include <cmath>
#include <limits>

namespace host {

const char* describeHresult(HRESULT hr) {
    // Codes not listed fall back to the generic "Automation error".
    switch (hr) {
        case E_NOTIMPL: return "Not implemented";
        case E_NOINTERFACE: return "No such interface supported";
        case E_POINTER: return "Invalid pointer";
        case E_FAIL: return "Unspecified error";
        case E_UNEXPECTED: return "Catastrophic failure";
        case E_ACCESSDENIED: return "Permission denied";
        case E_OUTOFMEMORY: return "Out of memory";
        case E_INVALIDARG: return "Invalid procedure call or argument";
        case DISP_E_MEMBERNOTFOUND: return "Member not found";
        case DISP_E_PARAMNOTFOUND: return "Parameter not found";
        case DISP_E_TYPEMISMATCH: return "Type mismatch";
        case DISP_E_NONAMEDARGS: return "Object doesn't support named arguments";
        case DISP_E_BADVARTYPE: return "Variable uses an Automation type not supported";
        case DISP_E_OVERFLOW: return "Overflow";
        case DISP_E_BADPARAMCOUNT: return "Wrong number of arguments or invalid property assignment";
        case DISP_E_PARAMNOTOPTIONAL: return "Argument not optional";
        default: return "Automation error";
    }
}

void setNumber(com::Variant& out, double number) {
    out.clear();
    VARIANT* v = out.get();
    // NaN and infinities fail isfinite and become VT_R8. For example, 7.0 gives VT_I4 7;
    // 3000000000 is above the int32 maximum 2147483647 and gives VT_UI4; -3000000000 and 2.5 give
    // VT_R8; -0.0 counts as integral and becomes VT_I4 0.
    const bool integral = std::isfinite(number) && std::trunc(number) == number;
    if (integral && number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
        v->vt = VT_I4;
        v->lVal = static_cast<int32_t>(number);
    } else if (integral && number >= 0 && number <= std::numeric_limits<uint32_t>::max()) {
        v->vt = VT_UI4;
        v->ulVal = static_cast<uint32_t>(number);
    } else {
        v->vt = VT_R8;
        v->dblVal = number;
    }
}

HRESULT dispatchIdOf(IDispatch& dispatch, std::u16string name, DISPID& id) {
    // name is taken by value, so its buffer is writable, as the non-const LPOLESTR array requires.
    LPOLESTR names[] = {name.data()};
    id = DISPID_UNKNOWN;
    return dispatch.GetIDsOfNames(IID_NULL, names, 1, HOST_LOCALE, &id);
}

HRESULT invoke(IDispatch& dispatch, DISPID id, uint16_t flags, std::vector<com::Variant>& arguments,
               com::Variant* result, std::u16string& description) {
    // The callee reads these shallow copies; the owners in `arguments` free
    // what they hold afterwards.
    std::vector<VARIANT> reversed;
    reversed.reserve(arguments.size());
    // For example, script arguments (a, b) become rgvarg [b, a].
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) reversed.push_back(*it->get());
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params;
    params.rgvarg = reversed.empty() ? nullptr : reversed.data();
    params.cArgs = static_cast<uint32_t>(reversed.size());
    // Only the exact flag gets the named argument, and putId stays alive until Invoke returns.
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }
    EXCEPINFO exception;
    uint32_t argumentError = 0;
    const HRESULT hr = dispatch.Invoke(id, IID_NULL, HOST_LOCALE, flags, &params, result ? result->get() : nullptr,
                                       &exception, &argumentError);
    // Attaching gives all three strings owners, so each is freed even though only the description
    // is kept.
    const auto source = com::Bstr::attach(exception.bstrSource);
    const auto text = com::Bstr::attach(exception.bstrDescription);
    const auto helpFile = com::Bstr::attach(exception.bstrHelpFile);
    description = text.str();
    return hr;
}

}  // namespace host
