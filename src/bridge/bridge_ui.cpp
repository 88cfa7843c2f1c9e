#include "bridge/bridge_ui.h"

#include <cstdlib>
#include <iostream>

#include "host_ui.h"

namespace bridge {

std::unique_ptr<ui::UserInterface> makeBridgeUserInterface() {
    const char* answersFile = std::getenv("QUILLMARK_UI_ANSWERS");
    const char* logFile = std::getenv("QUILLMARK_UI_LOG");
    std::shared_ptr<host::UiLog> log;
    if (logFile && *logFile) log = std::make_shared<host::UiLog>(logFile);

    if (answersFile && *answersFile) {
        auto answered = std::make_unique<ui::ScriptedUserInterface>();
        for (auto& answer : host::readAnswers(answersFile)) answered->push(std::move(answer));
        answered->onUnanswered([](const ui::RecordedRequest& request) {
            std::cerr << "quillmark bridge: no answer left for " << request.json << '\n';
        });
        if (log) answered->onRecord([log](const ui::RecordedRequest& request) { log->write(request); });
        return answered;
    }
    auto console = ui::makeConsoleUserInterface();
    if (!log) return console;
    return host::makeRecordingUserInterface(std::move(console),
                                            [log](const ui::RecordedRequest& request) { log->write(request); });
}

}  // namespace bridge
