// `quillmark store import` on any file: PEM bundles, DER certificates and
// CRLs, PKCS #12 files (password "pw"). The stores and key containers an
// import makes are removed after each input, so every input starts from the
// same home; a question to the user (trusting a root) gets No.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz_home.h"
#include "store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const platform::Context& context = [] () -> const platform::Context& {
        // What the command prints is of no interest here.
        std::cout.rdbuf(nullptr);
        std::cerr.rdbuf(nullptr);
        return fuzzing::home(fuzzing::Prompts::Defaults);
    }();
    const std::filesystem::path file = context.home() / "import" / "input";
    fuzzing::writeData(file, std::string(reinterpret_cast<const char*>(data), size));
    for (const std::vector<std::string>& words : {std::vector<std::string>{"import", file.string(), "--password", "pw"},
                                                  std::vector<std::string>{"import", file.string(), "--store", "other"}}) {
        const int status = host::runStoreCommand(words);
        fuzzing::check(status == 0 || status == 1 || status == 2);
    }
    for (const char* made : {"stores/my", "stores/ca", "stores/other", "keys"}) {
        std::filesystem::remove_all(context.home() / made);
    }
    std::filesystem::remove_all(context.home() / "stores" / "root");
    return 0;
}
