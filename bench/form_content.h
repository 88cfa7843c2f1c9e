// The text the signing benchmarks sign: form-like ASCII, as pages sign,
// repetitive enough for compression to matter but not so uniform that
// deflate finds one long run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

inline std::string formContent(int64_t size) {
    static constexpr std::string_view line = "payee=Zhang San|account=6222020200112233445|amount=1024.00|memo=";
    std::string text;
    text.reserve(static_cast<size_t>(size));
    for (uint32_t i = 0; text.size() < static_cast<size_t>(size); ++i) {
        text += line;
        text += std::to_string(i * 2654435761u);
        text += '\n';
    }
    text.resize(static_cast<size_t>(size));
    return text;
}

}  // namespace bench
