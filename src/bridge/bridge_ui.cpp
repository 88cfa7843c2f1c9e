#include "bridge/bridge_ui.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "host_ui.h"
#include "platform/ui/backend.h"

namespace bridge {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::unique_ptr<ui::UserInterface> makeBridgeUserInterface() {
    const std::string answersFile = environment("QUILLMARK_UI_ANSWERS");
    const std::string logFile = environment("QUILLMARK_UI_LOG");
    const std::string asked = environment("QUILLMARK_UI");
    std::shared_ptr<host::UiLog> log;
    if (!logFile.empty()) log = std::make_shared<host::UiLog>(logFile);

    std::optional<ui::Backend> backend;
    if (!asked.empty()) {
        backend = ui::parseBackend(asked);
        if (!backend) throw host::InputError("QUILLMARK_UI is console, qt or scripted, not " + asked);
    }
    const ui::Backend chosen = ui::chooseBackend(backend, ui::Surroundings::current(true, !answersFile.empty()));

    std::vector<ui::ScriptedAnswer> answers;
    if (!answersFile.empty()) answers = host::readAnswers(answersFile);
    ui::MadeUserInterface made;
    try {
        made = ui::makeUserInterface(chosen, std::move(answers));
    } catch (const ui::BackendError& e) {
        // Nobody sees the browser's terminal: the console answers every
        // request with its safe default (consent: deny) and says so there.
        std::cerr << "quillmark bridge: cannot show windows: " << e.what() << '\n';
        made = ui::makeUserInterface(ui::Backend::Console);
    }
    if (made.scripted) {
        made.scripted->onUnanswered([](const ui::RecordedRequest& request) {
            std::cerr << "quillmark bridge: no answer left for " << request.json << '\n';
        });
        if (log) made.scripted->onRecord([log](const ui::RecordedRequest& request) { log->write(request); });
        return std::move(made.ui);
    }
    if (!log) return std::move(made.ui);
    return host::makeRecordingUserInterface(std::move(made.ui),
                                            [log](const ui::RecordedRequest& request) { log->write(request); });
}

}  // namespace bridge
