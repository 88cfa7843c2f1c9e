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
    // Nobody sees the browser's terminal: where windows cannot be shown the
    // console answers every request with its safe default (consent: deny)
    // and says so there.
    return host::makeHostUserInterface(chosen, std::move(answers), log, /*windowsPromised=*/false, "quillmark bridge")
        .ui;
}

}  // namespace bridge
