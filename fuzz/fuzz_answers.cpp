// The host's answers file on any text: every line is an answer or the
// whole file is refused with the line at fault; what was read queues on a
// scripted user interface as it stands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_home.h"
#include "host_ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto answers = host::parseAnswers(text, "answers.txt");
        ui::ScriptedUserInterface scripted;
        for (const auto& answer : answers) {
            // -1 is "OK with nothing selected"; below that is no entry at all.
            fuzzing::check(answer.kind != ui::ScriptedAnswer::Kind::Select || answer.index >= -1);
            scripted.push(answer);
        }
        fuzzing::check(scripted.pending() == answers.size());
    } catch (const host::InputError& error) {
        fuzzing::check(std::string_view(error.what()).starts_with("answers.txt:"));
    }
    return 0;
}
