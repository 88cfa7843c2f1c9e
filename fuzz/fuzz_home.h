// What the fuzz targets that need a platform share: a home of their own in
// a temporary folder, with the fixed PKI of data/ installed (root and its
// CRL in "root", the user's certificate with its key in "my"), and a
// scripted user interface.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/com/owners.h"
#include "platform/context/context.h"
#include "platform/ui/ui.h"

namespace fuzzing {

inline void check(bool ok) {
    if (!ok) std::abort();
}

inline std::string readData(const char* name) {
    std::ifstream in(std::filesystem::path(QUILLMARK_FUZZ_DATA) / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check(!bytes.empty());
    return bytes;
}

inline void writeData(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

enum class Prompts {
    Forbidden,  // any request to the user is a fault
    Defaults,   // requests get the answer of a user without a terminal
};

// The home, made on first use and installed as the process's context.
inline platform::Context& home(Prompts prompts) {
    static platform::Context* context = [prompts] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmark-fuzz-XXXXXX").string();
        const std::filesystem::path folder = mkdtemp(pattern.data());
        auto scripted = std::make_unique<ui::ScriptedUserInterface>();
        if (prompts == Prompts::Forbidden) scripted->onUnanswered([](const ui::RecordedRequest&) { std::abort(); });
        auto* made = new platform::Context(folder, std::move(scripted));
        platform::install(made);
        writeData(folder / "stores" / "root" / "0001-Fuzz_Root.cer", readData("root.cer"));
        writeData(folder / "stores" / "root" / "0002-Fuzz_Root.crl", readData("root.crl"));
        writeData(folder / "stores" / "my" / "0001-Fuzz_User.cer", readData("user.cer"));
        writeData(folder / "stores" / "my" / "0001-Fuzz_User.keyprov",
                  "provider=Microsoft Enhanced Cryptographic Provider v1.0\ntype=1\ncontainer=Fuzz User\nkeyspec=1\n");
        writeData(folder / "keys" / "Fuzz User" / "exchange.pem", readData("user.key"));
        return made;
    }();
    return *context;
}

// Text as a page passes it: ANSI bytes widened the way the control narrows
// them again.
inline com::Bstr pageText(std::string_view ansi) { return com::Bstr(codepage::wideFromAnsi(ansi)); }

}  // namespace fuzzing
