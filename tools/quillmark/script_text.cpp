/*
 * Converts text between the script engine's byte form, UTF-16 and UTF-8. Decoding goes through
 * utf16FromScript, which bstrFromScript uses for any non-ASCII input. scriptFromUtf16 encodes each
 * UTF-16 unit alone, including surrogates, while utf8FromUtf16 joins surrogate pairs into one
 * 4-byte sequence and replaces unpaired ones.
 */
#include "script_text.h"

#include <cstdint>

namespace host {

namespace {

// Stands in for each undecodable byte and each unpaired surrogate.
constexpr char16_t REPLACEMENT = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Encodes one value in 1 to 4 bytes, e.g. U+00E9 gives C3 A9. Surrogate values take the 3-byte
// form, since nothing here rejects them.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

com::Bstr bstrFromScript(std::string_view bytes) {
    // The OR of all bytes stays below 0x80 only when every byte is ASCII, and then each byte
    // widens directly into one UTF-16 unit.
    unsigned char any = 0;
    for (const char c : bytes) any |= static_cast<unsigned char>(c);
    if (any >= 0x80) return com::Bstr(utf16FromScript(bytes));
    com::Bstr text = com::Bstr::uninitialized(bytes.size());
    char16_t* out = text.get();
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    return text;
}

std::u16string utf16FromScript(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        size_t length = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            c = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            c = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            c = lead & 0x07;
            minimum = 0x10000;
        }
        // A stray continuation byte or a lead of 0xF8 or above leaves length at 0. A sequence cut
        // short by the end of input is also invalid.
        bool valid = length != 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (!isContinuation(next)) {
                valid = false;
            } else {
                c = (c << 6) | (next & 0x3F);
            }
        }
        // Overlong forms and values past U+10FFFF (Duktape's extended forms
        // for its own internal keys) are not text.
        if (!valid || c < minimum || c > 0x10FFFF) {
            // Only one byte is consumed, so the bytes that follow are read again as new sequences.
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // For example, U+1F600 becomes 0xF600, giving the pair D83D DE00. A 3-byte encoded
        // surrogate decodes to a single unit, so two of them rebuild the pair.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

std::string scriptFromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    // Each unit is at most 3 bytes, so a surrogate pair becomes two 3-byte sequences that
    // utf16FromScript reads back as the same pair.
    for (char16_t unit : text) appendUtf8(out, unit);
    return out;
}

std::string utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as 4 bytes.
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, REPLACEMENT);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace host
