#include "control/state/boundary.h"

#include <cstdint>
#include <new>

#include "control/state/codes.h"
#include "platform/codepage/codepage.h"

namespace qm {

Text toAnsi(BSTR text) {
    if (!text) return std::nullopt;
    return codepage::fromWideUntilNul(std::u16string_view(text, SysStringLen(text)), codepage::CP_ACP);
}

namespace {

// Every character takes at least one byte: a string with more characters
// than the limit allows is too long without converting it.
std::optional<std::string> limitedAnsi(BSTR text) {
    if (!text) return std::nullopt;
    const std::u16string_view chars(text, SysStringLen(text));
    if (chars.empty() || chars.front() == u'\0') return std::nullopt;
    if (chars.size() > MAX_TEXT_BYTES && chars.substr(0, MAX_TEXT_BYTES + 1).find(u'\0') == std::u16string_view::npos)
        return std::nullopt;
    std::string ansi = codepage::fromWideUntilNul(chars, codepage::CP_ACP);
    if (ansi.empty() || ansi.size() > MAX_TEXT_BYTES) return std::nullopt;
    return ansi;
}

}  // namespace

uint32_t ansiLength(BSTR text) {
    const std::optional<std::string> ansi = limitedAnsi(text);
    return ansi ? static_cast<uint32_t>(ansi->size()) : 0;
}

std::optional<std::string> ansiArgument(BSTR text) { return limitedAnsi(text); }

com::Bstr toWide(std::string_view ansi) {
    ansi = ansi.substr(0, ansi.find('\0'));
    // Written straight into the string handed out, sized for one unit a
    // byte (the most any code page makes) and cut to what was written.
    com::Bstr wide = com::Bstr::uninitialized(ansi.size());
    const size_t units = codepage::toWideInto(ansi, codepage::CP_ACP, wide.get());
    wide.truncate(static_cast<uint32_t>(units));
    return wide;
}

com::Bstr toWide(const Text& ansi) { return ansi ? toWide(std::string_view(*ansi)) : com::Bstr(); }

com::Bstr wideFromUtf8(std::string_view utf8) { return com::Bstr(codepage::wideFromUtf8(utf8)); }

std::string ansiFromUtf8(std::string_view utf8) { return codepage::ansiFromUtf8(utf8); }

BSTR handOutText(const Text& text) noexcept {
    try {
        com::Bstr wide = toWide(text);
        return wide.isNull() ? com::Bstr::empty().detach() : wide.detach();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

HRESULT handOutOnce(Text& text, BSTR* pVal) noexcept {
    if (!pVal) return E_POINTER;
    *pVal = handOutText(text);
    text.reset();
    return S_OK;
}

void setErrMsg(ControlState& state, std::string_view utf8Message) { state.errMsg = wideFromUtf8(utf8Message); }

}  // namespace qm
