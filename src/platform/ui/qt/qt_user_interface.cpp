/*
 * Implements the user interface as Qt windows and exports the C entry point that builds it. Each
 * request method first calls ready(). On the first call with no application object in the process,
 * ready() makes a QApplication, and it tries once to install Qt's own translations. It then
 * refuses the request when the process has no widget application or the call comes from a thread
 * other than the application's. A refused request gets the answer a closed window would give. An
 * accepted one goes to the matching show function with the stored options.
 */
#include "platform/ui/qt/qt_user_interface.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QThread>
#include <QTranslator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/qt/dialogs.h"
#include "platform/ui/qt/display.h"
#include "platform/ui/view.h"

namespace ui::qt {

namespace {

class QtUserInterface : public UserInterface {
public:
    QtUserInterface(const Options& options, std::string platform) : options_(options), platform_(std::move(platform)) {}

    // installTranslator keeps only the pointer, so the translator is removed while an application
    // still exists and is freed before the application, in reverse order of creation. When the
    // process had its own application, application_ is empty and only the removal applies.
    ~QtUserInterface() override {
        if (translator_ && QCoreApplication::instance()) QCoreApplication::removeTranslator(translator_.get());
        translator_.reset();
        application_.reset();
    }

    // When ready() refuses, each request below answers as a closed window would: safeDefault for a
    // box, no selection and index -1 for the chooser, Cancelled for a file, no secret, and Deny
    // for consent.
    Button messageBox(const MessageBoxRequest& request) override {
        return ready("message box") ? showBox(request, options_) : safeDefault(request);
    }
    ChooserAnswer chooseCertificate(const ChooserRequest& request) override {
        return ready("certificate chooser") ? showChooser(request, options_) : ChooserAnswer{false, -1};
    }
    FileDialogAnswer fileDialog(const FileDialogRequest& request) override {
        return ready("file dialog") ? showFileDialog(request, options_)
                                    : FileDialogAnswer{FileDialogAnswer::Kind::Cancelled, {}};
    }
    SecretAnswer askSecret(const SecretRequest& request) override {
        return ready("PIN prompt") ? showSecret(request, options_) : SecretAnswer{false, {}};
    }
    Consent askConsent(const ConsentRequest& request) override {
        return ready("consent question") ? showConsent(request, options_) : Consent::Deny;
    }

private:
    // The application object, made on the first request on this thread, as
    // a modal dialog of the control's own would run on the caller's thread.
    bool ready(const char* what) {
        // An application object that already exists is used as it is, even a plain
        // QCoreApplication; the widget check below then refuses requests for that case.
        if (!QCoreApplication::instance()) {
            // The arguments are members because QApplication holds argc by reference and the argv
            // pointers for its lifetime. With a platform set, argv holds the program name,
            // "-platform", the platform and a null, and argc is 3.
            arguments_ = {"quillmark"};
            if (!platform_.empty()) arguments_.insert(arguments_.end(), {"-platform", platform_});
            // The pointers point into the strings of arguments_, which is never changed
            // afterwards. The closing null is not counted in argc.
            for (std::string& argument : arguments_) argv_.push_back(argument.data());
            argv_.push_back(nullptr);
            argc_ = static_cast<int>(arguments_.size());
            application_ = std::make_unique<QApplication>(argc_, argv_.data());
            // Otherwise closing a dialog, the only window there is, would make the application
            // quit.
            QApplication::setQuitOnLastWindowClosed(false);
            QApplication::setApplicationDisplayName(QString::fromUtf8(view::PRODUCT_NAME.data()));
        }
        // The flag is set before loading, so a failed load is not tried again on every request.
        // This also runs when the application was made elsewhere.
        if (!translatorTried_ && QCoreApplication::instance()) {
            // The control speaks simplified Chinese; Qt's own words (in the
            // file dialog) should too, where the translations are installed.
            translatorTried_ = true;
            auto translator = std::make_unique<QTranslator>();
            // Looks in Qt's translations directory for a qtbase file with a suffix for the Chinese
            // (China) locale.
            if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                                 QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
                QCoreApplication::installTranslator(translator.get());
                // The translator is kept only if it loaded; otherwise it is destroyed here without
                // being installed.
                translator_ = std::move(translator);
            }
        }
        // Widgets need a QApplication, so a QCoreApplication or a QGuiApplication fails this cast.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            std::fprintf(stderr, "quillmark: the process has no widget application; the %s is answered as closed\n",
                         what);
            return false;
        }
        // The dialogs run their modal loop on the application's thread. A request from any other
        // thread is refused, not passed on to that thread.
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
            std::fprintf(stderr,
                         "quillmark: a %s was asked for from another thread than the windows'; it is answered as "
                         "closed\n",
                         what);
            return false;
        }
        return true;
    }

    Options options_;
    // When empty, no -platform argument is given and Qt picks its platform itself.
    std::string platform_;
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    int argc_ = 0;  // QApplication keeps a reference to it
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<QTranslator> translator_;
    bool translatorTried_ = false;
};

}  // namespace

// With the variable unset or empty, the defaults stay as they are and nothing is printed.
Options optionsFromEnvironment() {
    Options options;
    const char* given = std::getenv("QUILLMARK_UI_TIMEOUT");
    if (!given || !*given) return options;
    char* end = nullptr;
    // Cleared first so that an ERANGE can only come from this strtoll, which saturates and sets
    // errno when the value overflows.
    errno = 0;
    // For example, "90" gives 90 seconds. "90s" leaves end on the 's' and is rejected, and so are
    // "0" and "86401".
    const long long seconds = std::strtoll(given, &end, 10);
    // A value that is not a whole number of seconds from 1 to a day is
    // ignored: a window that closes at once, or never, is not what anyone
    // setting it meant.
    if (errno == 0 && end && *end == '\0' && seconds >= 1 && seconds <= 24 * 60 * 60)
        options.timeout = std::chrono::seconds(seconds);
    else
        std::fprintf(stderr, "quillmark: QUILLMARK_UI_TIMEOUT=%s is not a number of seconds (1 to 86400); ignored\n",
                     given);
    return options;
}

// Unlike the C entry point, this does not refuse when choosePlatform reports a problem.
std::unique_ptr<UserInterface> makeQtUserInterface(const Options& options) {
    return std::make_unique<QtUserInterface>(options, choosePlatform().platform);
}

}  // namespace ui::qt

// Returns 0 and sets *made on success, or 1 with a message in *error when error is not null.
// `made` is written without a check, so it must not be null. Exceptions are turned into the return
// code so none crosses the C boundary.
extern "C" __attribute__((visibility("default"))) int quillmark_make_qt_user_interface(
    int version, std::unique_ptr<ui::UserInterface>* made, std::string* error) {
    // Keeps this signature identical to ui::QtEntry, the type the loader calls through; a change
    // to either side stops the build.
    static_assert(std::is_same_v<decltype(&quillmark_make_qt_user_interface), ui::QtEntry>);
    try {
        if (version != ui::QT_ENTRY_VERSION) {
            if (error)
                *error = "the window library is from another build (entry version " +
                         std::to_string(ui::QT_ENTRY_VERSION) + ", asked for " + std::to_string(version) + ")";
            return 1;
        }
        // A process that has its application object already shows windows
        // wherever it does; otherwise the display must answer first.
        const ui::qt::PlatformChoice platform = ui::qt::choosePlatform();
        if (!QCoreApplication::instance() && !platform.problem.empty()) {
            if (error) *error = "cannot show windows: " + platform.problem;
            return 1;
        }
        *made = std::make_unique<ui::qt::QtUserInterface>(ui::qt::optionsFromEnvironment(), platform.platform);
        return 0;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return 1;
    }
}
