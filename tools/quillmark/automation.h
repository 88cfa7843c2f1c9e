// Driving an object through IDispatch by name, with the argument rules both
// the page host and the browser bridge follow: a missing value or null
// reaches the member as a null string, integral numbers become `long` (or
// `unsigned long` above its range), and arguments travel last first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/owners.h"

namespace host {

constexpr LCID HOST_LOCALE = 0;

// What a browser says when a name is not a member of the object.
constexpr const char* NO_SUCH_MEMBER = "Object doesn't support this property or method";

// The script error text a browser shows for a failed call ("Not implemented").
const char* describeHresult(HRESULT hr);

// A script number as an automation value: VT_I4 when it is an integer that
// fits, VT_UI4 for a larger non-negative integer, VT_R8 otherwise.
void setNumber(com::Variant& out, double number);

// GetIDsOfNames for one name.
HRESULT dispatchIdOf(IDispatch& dispatch, std::u16string name, DISPID& id);

// One Invoke. `arguments` are in script order; automation wants them last
// first. A property put passes DISPID_PROPERTYPUT as its named argument. The
// object's exception text, if any, lands in `description`.
HRESULT invoke(IDispatch& dispatch, DISPID id, uint16_t flags, std::vector<com::Variant>& arguments,
               com::Variant* result, std::u16string& description);

}  // namespace host
