#include <QDir>
#include <QFileDialog>
#include <QStringList>

#include "platform/ui/qt/dialogs.h"
#include "platform/ui/qt/portal.h"
#include "platform/ui/qt/windows.h"
#include "platform/ui/view.h"

namespace ui::qt {

namespace {

QStringList nameFilters(const view::File& file) {
    QStringList filters;
    for (const view::FileFilter& filter : file.filters) {
        QStringList patterns;
        for (const std::string& pattern : filter.patterns) patterns.append(qs(pattern));
        filters.append(qs(filter.name) + QStringLiteral(" (") + patterns.join(u' ') + u')');
    }
    return filters;
}

// Where the dialog opens: the folder the page was run from, as the
// platform's dialog would, except the root a desktop launcher leaves
// behind, where the home folder is more use.
QString startFolder() {
    const QString current = QDir::currentPath();
    return current == QDir::rootPath() ? QDir::homePath() : current;
}

// Qt's own dialog, not the platform theme's: which native dialog a theme
// would bring is not ours to guess, and the portal is tried before this.
bool qtFileDialog(const view::File& file, const Options& options, QString& chosen) {
    QFileDialog dialog;
    frameDialog(dialog, file.title, "file");
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(file.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(!file.save && file.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !file.confirmOverwrite);
    dialog.setNameFilters(nameFilters(file));
    dialog.setDirectory(startFolder());
    if (!file.initialName.empty()) dialog.selectFile(qs(file.initialName));
    if (runDialog(dialog, options.timeout) != QDialog::Accepted) return false;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return false;
    chosen = files.first();
    return true;
}

}  // namespace

FileDialogAnswer showFileDialog(const FileDialogRequest& request, const Options& options) {
    const view::File file = view::fileDialog(request);
    for (;;) {
        QString chosen;
        PortalAnswer portal;
        if (options.portal && portalAvailable()) portal = portalFileDialog(file, options.timeout);
        switch (portal.kind) {
            case PortalAnswer::Kind::Cancelled:
                return {FileDialogAnswer::Kind::Cancelled, {}};
            case PortalAnswer::Kind::Chosen:
                chosen = portal.path;
                break;
            case PortalAnswer::Kind::Unavailable:
                if (!qtFileDialog(file, options, chosen)) return {FileDialogAnswer::Kind::Cancelled, {}};
                break;
        }
        const QByteArray utf8 = chosen.toUtf8();
        if (std::optional<std::string> path =
                view::ansiPath(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))))
            return {FileDialogAnswer::Kind::Chosen, std::move(*path)};
        // The control would get a name with '?' in it, which names another
        // file or none: say so and ask again.
        const view::Box refusal{file.title, std::string(view::TEXT_PATH_NOT_ANSI), Buttons::Ok, Icon::Warning};
        showBoxView(refusal, Button::Ok, options);
    }
}

}  // namespace ui::qt
