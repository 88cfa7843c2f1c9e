// `quillmark run [OPTIONS] PAGE.js [ARGS...]`: a page script run as a
// browser runs a page. Everything after the page is the page's own, in
// WScript.Arguments; `-` reads the page from standard input.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "activation.h"
#include "command_line.h"
#include "exit_status.h"
#include "first_use.h"
#include "host_ui.h"
#include "platform/context/context.h"
#include "platform/ui/backend.h"
#include "platform/ui/ui.h"
#include "script_host.h"

namespace host {
namespace {

struct RunOptions {
    std::string page;
    std::vector<std::string> arguments;
    std::optional<std::string> answers;
    std::optional<std::string> uiLog;
    std::optional<std::string> ui;
};

std::string readPage(const std::string& page) {
    std::ostringstream text;
    if (page == "-") {
        text << std::cin.rdbuf();
        if (std::cin.bad()) throw InputError("cannot read the page from standard input");
        return text.str();
    }
    std::ifstream in(page, std::ios::binary);
    if (!in) throw InputError("cannot read the page " + page);
    text << in.rdbuf();
    if (in.bad()) throw InputError("cannot read the page " + page);
    return text.str();
}

// The interface the user asked for with --ui, if any; a usage error for a
// word that names none, or for answers given to an interface that does not
// take them.
std::optional<ui::Backend> askedBackend(const RunOptions& options) {
    if (!options.ui) return std::nullopt;
    const ui::Backend asked = cli::backendOption(*options.ui);
    if (options.answers && asked != ui::Backend::Scripted) {
        throw UsageError("--answers needs the scripted interface, not --ui " + std::string(ui::backendName(asked)));
    }
    return asked;
}

int runCommand(const RunOptions& options) {
    const std::optional<ui::Backend> asked = askedBackend(options);
    const ui::Backend backend =
        ui::chooseBackend(asked, ui::Surroundings::current(/*bridge=*/false, options.answers.has_value()));

    // Everything the page depends on is checked before it runs.
    const std::string source = readPage(options.page);
    std::shared_ptr<UiLog> log;
    if (options.uiLog) log = std::make_shared<UiLog>(*options.uiLog);

    std::vector<ui::ScriptedAnswer> answers;
    if (options.answers) answers = readAnswers(*options.answers);
    // Windows asked for by name are a promise to the user; windows chosen
    // because there was no terminal fall back to the console, which answers
    // with safe defaults and says what it was asked.
    HostUserInterface made;
    try {
        made = makeHostUserInterface(backend, std::move(answers), log, /*windowsPromised=*/asked.has_value(),
                                     "quillmark");
    } catch (const ui::BackendError& e) {
        throw Failure(std::string("cannot show windows: ") + e.what());
    }
    std::unique_ptr<ui::UserInterface> userInterface = std::move(made.ui);
    ui::ScriptedUserInterface* scripted = made.scripted;

    const std::filesystem::path home = platform::defaultHome();
    const bool firstUse = isFirstUse(home);
    platform::Context context(home, std::move(userInterface));
    platform::ScopedContext scope(context);
    requireReadableRegistry();
    Activator activator;
    if (firstUse) registerOnFirstUse(activator, std::cerr);
    bool ok = false;
    {
        ScriptHost scriptHost(activator, std::cout, std::cerr);
        scriptHost.setArguments(options.arguments);
        ok = scriptHost.run(options.page, source);
    }
    if (scripted && scripted->pending() > 0) {
        std::cerr << "quillmark: " << scripted->pending() << " answer(s) were not used\n";
    }
    return ok ? EXIT_OK : EXIT_FAILED;
}

void defineRun(CLI::App& root) {
    auto options = std::make_shared<RunOptions>();
    CLI::App& run = cli::addCommand(root, "run", "run a page script against the control, as a browser would",
                                    [options] { return runCommand(*options); });
    cli::addOptional(run, "--ui", options->ui,
                     "how the page's dialogs are shown: on the terminal, as windows, or answered from --answers "
                     "(default: scripted with --answers, else the console on a terminal, else windows on a display)",
                     "console|qt|scripted");
    cli::addOptional(run, "--answers", options->answers,
                     "answer the page's dialogs from FILE, one answer a line (ok, cancel, yes, no, select N, "
                     "file PATH, pin TEXT); without it the scripted interface gives every dialog its safe default",
                     "FILE");
    cli::addOptional(run, "--ui-log", options->uiLog, "append every dialog request to FILE as one JSON line", "FILE");
    run.add_option("PAGE", options->page, "the page script (ECMAScript 5, UTF-8); - reads it from standard input")
        ->required()
        ->type_name("FILE");
    run.add_option("ARGS", options->arguments, "the page's arguments, in WScript.Arguments")->type_name("");
    // Everything after the page belongs to the page, options included.
    run.positionals_at_end();
    run.footer(
        "The page creates the control with new ActiveXObject(\"Quillmark.KestrinQuillmark\"); WScript.Echo and\n"
        "print write a line; WScript.Arguments.length, .Item(i) and (i) read its arguments. Exit status 1\n"
        "when the page throws or has a syntax error (reported as PAGE:LINE: message).");
}

const cli::Registration registration(cli::ORDER_PAGES, defineRun);

}  // namespace
}  // namespace host
