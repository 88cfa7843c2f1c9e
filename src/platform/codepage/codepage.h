// Conversions between UTF-16 and the byte code pages the control works in.
//
// The ANSI code page is 936 (GBK as Windows defines it) unless the environment
// variable QUILLMARK_ANSI_CODEPAGE names another one. What a code page cannot
// hold becomes '?', unpaired surrogates included; bytes that are not valid
// text never stop a conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace codepage {

constexpr uint32_t CP_ACP = 0;  // "the ANSI code page", resolved at call time
constexpr uint32_t CP_GBK = 936;
constexpr uint32_t CP_UTF8 = 65001;

// The ANSI code page of this process.
uint32_t ansiCodePage();
// Overrides the ANSI code page (tests, hosts); 0 returns to the environment's.
void setAnsiCodePage(uint32_t codePage);

// UTF-16 to bytes in the given code page (CP_ACP, 936, 65001 or any page
// iconv knows as CP<n>). Unrepresentable characters become '?'. A page that
// is neither known nor a byte table is treated as ASCII.
std::string fromWide(std::u16string_view text, uint32_t codePage);
// Bytes in the given code page to UTF-16.
std::u16string toWide(std::string_view bytes, uint32_t codePage);

inline std::string ansiFromWide(std::u16string_view text) { return fromWide(text, CP_ACP); }
inline std::u16string wideFromAnsi(std::string_view bytes) { return toWide(bytes, CP_ACP); }
inline std::string utf8FromWide(std::u16string_view text) { return fromWide(text, CP_UTF8); }
inline std::u16string wideFromUtf8(std::string_view bytes) { return toWide(bytes, CP_UTF8); }
// Code page 936 whatever the ANSI code page is, for the members that ask for it.
inline std::string gbkFromWide(std::u16string_view text) { return fromWide(text, CP_GBK); }
inline std::u16string wideFromGbk(std::string_view bytes) { return toWide(bytes, CP_GBK); }
std::string utf8FromAnsi(std::string_view ansi);
std::string ansiFromUtf8(std::string_view utf8);

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// (also for an empty text): overlong forms, surrogates and code points above
// U+10FFFF are not well-formed.
size_t utf8SequenceLength(std::string_view text);

// A to Z made a to z, every other byte kept: for names and protocol words
// that compare without regard to case in ASCII only.
inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

// Text as it crosses the automation boundary. Both run through ASCII a
// vector at a time, which is what most of a page's text is.
//
// The bytes of `text` up to its first NUL character (all of it when it has
// none), in the given code page.
std::string fromWideUntilNul(std::u16string_view text, uint32_t codePage);
// Writes the UTF-16 form of `bytes` into `out` and answers how many units it
// wrote. A conversion never makes more units than there are bytes, so `out`
// needs room for bytes.size() units and no more.
size_t toWideInto(std::string_view bytes, uint32_t codePage, char16_t* out);

}  // namespace codepage
