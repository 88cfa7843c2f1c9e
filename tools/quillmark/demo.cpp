/*
 * Runs the demo command end to end: prepareHome picks or makes the home folder, and runDemo
 * installs a platform context there, registers the module through an Activator, builds the demo
 * PKI, token and files, and lists the stores. It then runs every embedded page in turn, each in a
 * fresh ScriptHost. Before each page the context's user interface is swapped: in scripted mode
 * each page gets its own ScriptedUserInterface loaded from that page's answers, while console or
 * window modes install one recording interface for all pages. defineDemo turns the command-line
 * options into a DemoOptions and registers the command just after cli::ORDER_PAGES.
 */
#include "demo.h"

#include <stdlib.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "activation.h"
#include "command_line.h"
#include "demo_pki.h"
#include "exit_status.h"
#include "host_ui.h"
#include "module_path.h"
#include "pages.h"
#include "platform/context/context.h"
#include "platform/ui/backend.h"
#include "platform/ui/ui.h"
#include "script_host.h"
#include "store.h"

namespace host {

namespace {

// The demo's home: the one asked for, when it is empty or absent, else a new
// temporary folder. Either way it is kept, for the user to look into.
std::optional<std::filesystem::path> prepareHome(const std::optional<std::filesystem::path>& wanted,
                                                 std::ostream& err) {
    // The non-throwing overloads are used. create_directories clears the code when it succeeds, so
    // the check after it sees only its own result.
    std::error_code error;
    if (wanted) {
        // Rejected when the path exists but is not an empty directory, that is, a plain file or a
        // folder with anything in it. An absent path or an empty folder passes.
        if (std::filesystem::exists(*wanted, error) &&
            !(std::filesystem::is_directory(*wanted, error) && std::filesystem::is_empty(*wanted, error))) {
            err << "quillmark: the demo home " << wanted->string() << " must be an empty or absent folder\n";
            return std::nullopt;
        }
        // Makes the folder and any missing parents; an already existing empty folder is no error
        // here.
        std::filesystem::create_directories(*wanted, error);
        if (error) {
            err << "quillmark: cannot make the demo home " << wanted->string() << ": " << error.message() << '\n';
            return std::nullopt;
        }
        return wanted;
    }
    // mkdtemp needs a writable template ending in six X characters, which it replaces in place, so
    // afterwards pattern holds the new folder's path. A failed temp_directory_path also ends up in
    // the error branch.
    std::string pattern = (std::filesystem::temp_directory_path(error) / "quillmark-demo-XXXXXX").string();
    if (error || !::mkdtemp(pattern.data())) {
        err << "quillmark: cannot make a temporary demo home\n";
        return std::nullopt;
    }
    return std::filesystem::path(pattern);
}

}  // namespace

// Setup steps stop at the first failure, with EXIT_USAGE for a bad home and EXIT_FAILED otherwise.
// Once the pages start, failures are only counted, so every page runs and the total is reported.
int runDemo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    const auto home = prepareHome(options.home, err);
    if (!home) return EXIT_USAGE;
    out << "Demo home: " << home->string() << '\n';

    // Until the pages start, the context answers through a scripted interface with no answers, so
    // registration and setup need no person. The scope keeps this context in force for the calls
    // below, which read it through platform::context().
    platform::Context context(*home, std::make_unique<ui::ScriptedUserInterface>());
    platform::ScopedContext scope(context);
    Activator activator;
    try {
        activator.registerModule(options.module);
    } catch (const ActivationError& e) {
        err << "quillmark: " << e.what() << '\n';
        return EXIT_FAILED;
    }
    out << "Registered " << options.module.string() << '\n';
    try {
        // The order is required: buildDemoToken refuses to run until buildDemoPki has made the
        // demo CA it issues the token user from.
        buildDemoPki(out);
        buildDemoToken(out);
        writeDemoFiles();
    } catch (const DemoPkiError& e) {
        err << "quillmark: " << e.what() << '\n';
        return EXIT_FAILED;
    }
    out << "\n== the demo's certificate stores ==\n";
    out.flush();
    // Lists the stores with default arguments so that the user sees what was just installed; a
    // failure here ends the demo before any page.
    if (listStores({}, out, err) != EXIT_OK) return EXIT_FAILED;

    // Any backend other than Scripted means a person answers every page.
    const bool byHand = options.ui != ui::Backend::Scripted;
    if (byHand) {
        // One interface for every page, so that windows keep one application.
        ui::MadeUserInterface made;
        try {
            made = ui::makeUserInterface(options.ui);
        } catch (const ui::BackendError& e) {
            err << "quillmark: cannot show windows: " << e.what() << '\n';
            return EXIT_FAILED;
        }
        // The real interface is wrapped so that each answer a person gives is also printed as an
        // "[ui]" JSON line, as in the scripted case. made.ui is moved in, so the context owns it
        // for the rest of the run.
        context.setUserInterface(makeRecordingUserInterface(
            std::move(made.ui), [&out](const ui::RecordedRequest& request) { out << "[ui] " << request.json << '\n'; }));
    }

    const auto pages = embeddedPages();
    size_t failed = 0;
    for (const EmbeddedPage& page : pages) {
        out << "\n== " << page.name << " ==\n";
        if (byHand) {
            if (page.answers) out << "This page expects these answers, in order:\n" << *page.answers;
            out.flush();
            // A new ScriptHost for each page, all sharing the one Activator and its registration.
            ScriptHost scriptHost(activator, out, err);
            if (!scriptHost.run(page.name, page.script)) {
                out << "(failed)\n";
                ++failed;
            }
            continue;
        }
        out.flush();
        // Every page answers from its own answers (none: every request gets
        // the safe default) and shows what a user would have been asked.
        auto scripted = std::make_unique<ui::ScriptedUserInterface>();
        try {
            // Answers are parsed per page. A malformed line fails only this page, with the page
            // name and line number in the message, and the loop moves on.
            if (page.answers) {
                for (auto& answer : parseAnswers(*page.answers, page.name)) scripted->push(std::move(answer));
            }
        } catch (const InputError& e) {
            err << "quillmark: " << e.what() << '\n';
            ++failed;
            continue;
        }
        scripted->onRecord([&out](const ui::RecordedRequest& request) { out << "[ui] " << request.json << '\n'; });
        // Replacing the interface drops the previous page's interface, so answers one page left
        // unused never reach the next.
        context.setUserInterface(std::move(scripted));
        ScriptHost scriptHost(activator, out, err);
        if (!scriptHost.run(page.name, page.script)) {
            out << "(failed)\n";
            ++failed;
        }
    }
    // For example, 7 pages with 2 failures print "5 of 7". Each page adds at most one to failed,
    // so the subtraction cannot wrap.
    out << '\n' << pages.size() - failed << " of " << pages.size() << " pages ran without error\n";
    return failed == 0 ? EXIT_OK : EXIT_FAILED;
}

namespace {

void defineDemo(CLI::App& root) {
    // Options are held in shared_ptrs because the callback runs after parsing, when defineDemo has
    // returned. The raw strings are optional so that an option left unset keeps its default.
    auto options = std::make_shared<DemoOptions>();
    auto home = std::make_shared<std::optional<std::string>>();
    auto module = std::make_shared<std::optional<std::string>>();
    auto backend = std::make_shared<std::optional<std::string>>();
    CLI::App& demo = cli::addCommand(root, "demo",
                                     "make a fresh home with a demo PKI and a SoftHSM2 token, register the control "
                                     "and run the bundled example pages",
                                     [options, home, module, backend] {
                                         // backendOption turns the --ui text into a Backend;
                                         // without --ui the Scripted default stays.
                                         if (*backend) options->ui = cli::backendOption(**backend);
                                         if (*home) options->home = **home;
                                         // defaultModulePath is used only when --module is not
                                         // given.
                                         options->module = *module ? std::filesystem::path(**module)
                                                                   : defaultModulePath();
                                         return runDemo(*options, std::cout, std::cerr);
                                     });
    cli::addOptional(demo, "--home", *home, "the demo's home: an empty or absent folder (default: a new temporary one)",
                     "DIR");
    cli::addOptional(demo, "--module", *module, "the module (default: the libquillmark.so of this installation)",
                     "PATH");
    cli::addOptional(demo, "--ui", *backend,
                     "who answers the pages' dialogs: each page's own answers (scripted, the default), or you, "
                     "on the terminal (console) or in windows (qt)",
                     "console|qt|scripted");
}

// Registers defineDemo at the order just after cli::ORDER_PAGES.
const cli::Registration registration(cli::ORDER_PAGES + 1, defineDemo);

}  // namespace

}  // namespace host
