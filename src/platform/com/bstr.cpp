#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/com/com.h"
#include "platform/com/owners.h"

// Layout: a 32-bit byte count, the characters, a NUL character. The BSTR
// points at the first character, as automation callers expect.
namespace {

struct alignas(8) Header {
    uint32_t padding;
    uint32_t byteLength;
};

Header* headerOf(BSTR text) { return reinterpret_cast<Header*>(reinterpret_cast<char*>(text) - sizeof(Header)); }

// Strings of many megabytes (a signed file as Base64, say) are written once
// from end to end right after they are made; asking for large pages spares
// the first write a page fault every 4 KiB. Where the system has no large
// pages to give, this changes nothing.
void preferLargePages(char* block, size_t size) {
    constexpr size_t LARGE = 8u << 20;
    constexpr uintptr_t PAGE = 2u << 20;
    if (size < LARGE) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(PAGE - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// A string of `length` characters whose contents are not written yet;
// nullptr when it cannot be had.
OLECHAR* allocateString(uint32_t length) {
    // The byte count must fit the 32-bit prefix.
    if (length > (std::numeric_limits<uint32_t>::max() - sizeof(Header) - sizeof(OLECHAR)) / sizeof(OLECHAR) / 2) {
        return nullptr;
    }
    const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
    auto* block = static_cast<char*>(std::malloc(sizeof(Header) + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    preferLargePages(block, sizeof(Header) + bytes + sizeof(OLECHAR));
    auto* header = reinterpret_cast<Header*>(block);
    header->padding = 0;
    header->byteLength = static_cast<uint32_t>(bytes);
    auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(Header));
    chars[length] = 0;
    return chars;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
    OLECHAR* chars = allocateString(length);
    if (!chars) return nullptr;
    const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
    if (text) {
        std::memcpy(chars, text, bytes);
    } else {
        std::memset(chars, 0, bytes);
    }
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    uint32_t length = 0;
    while (text[length] != 0) ++length;
    return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
    if (text) std::free(headerOf(text));
}

uint32_t SysStringLen(BSTR text) {
    return text ? static_cast<uint32_t>(headerOf(text)->byteLength / sizeof(OLECHAR)) : 0;
}

namespace com {

Bstr::Bstr(std::u16string_view text) {
    value_ = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    if (!value_) throw std::bad_alloc();
}

Bstr::Bstr(const Bstr& other) {
    if (other.value_) {
        value_ = SysAllocStringLen(other.value_, other.size());
        if (!value_) throw std::bad_alloc();
    }
}

Bstr& Bstr::operator=(const Bstr& other) {
    if (this != &other) {
        Bstr copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Bstr Bstr::empty() { return Bstr(std::u16string_view()); }

Bstr Bstr::uninitialized(size_t length) {
    if (length > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    BSTR value = allocateString(static_cast<uint32_t>(length));
    if (!value) throw std::bad_alloc();
    return attach(value);
}

void Bstr::truncate(uint32_t length) {
    if (!value_ || length >= size()) return;
    Header* header = headerOf(value_);
    const size_t reserved = header->byteLength;
    header->byteLength = static_cast<uint32_t>(length * sizeof(OLECHAR));
    value_[length] = 0;
    // Much unused room is given back; shrinking in place never fails, and a
    // realloc that does leaves the string as it is.
    if (reserved > 4096 && header->byteLength < reserved - reserved / 4) {
        void* moved = std::realloc(header, sizeof(Header) + header->byteLength + sizeof(OLECHAR));
        if (moved) value_ = reinterpret_cast<OLECHAR*>(static_cast<char*>(moved) + sizeof(Header));
    }
}

NarrowedText::~NarrowedText() { std::free(block_); }

std::string_view NarrowedText::view() const {
    return block_ ? std::string_view(static_cast<const char*>(block_) + sizeof(Header), size_) : std::string_view();
}

std::optional<NarrowedText> narrowAscii(Bstr& text) {
    if (text.isNull()) return std::nullopt;
    const uint32_t length = text.size();
    const OLECHAR* chars = text.get();
    char16_t any = 0;
    for (uint32_t i = 0; i < length; ++i) any |= chars[i];
    if (any >= 0x80) return std::nullopt;
    // Each byte lands at or before the character it comes from, so the
    // narrowing reads nothing it has already written over.
    BSTR value = text.detach();
    char* bytes = reinterpret_cast<char*>(value);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(value[i]);
    void* block = headerOf(value);
    if (void* smaller = std::realloc(block, sizeof(Header) + std::max<uint32_t>(length, 1))) block = smaller;
    return NarrowedText(block, length);
}

}  // namespace com
