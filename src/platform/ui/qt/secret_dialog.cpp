#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/qt/dialogs.h"
#include "platform/ui/qt/windows.h"
#include "platform/ui/view.h"

namespace ui::qt {

namespace {

// Overwrites a QString's characters before it is released. Qt may have made
// copies of its own on the way (the line edit's buffer is cleared
// separately); this keeps ours from lingering.
void wipe(QString& text) {
    text.fill(QChar(u'\0'));
    text.clear();
}

}  // namespace

// The warning is the text a token signature puts before the user: it is
// shown whole, in a scrollable view, never cut, so that what is signed is
// what was read.
SecretAnswer showSecret(const SecretRequest& request, const Options& options) {
    const view::Secret secret = view::secret(request);
    QDialog dialog;
    frameDialog(dialog, secret.title, "secret");
    auto* layout = new QVBoxLayout(&dialog);

    if (!secret.forWhom.empty()) {
        QLabel* who = plainLabel(secret.forWhom, &dialog);
        who->setObjectName(QStringLiteral("who"));
        QFont bold = who->font();
        bold.setBold(true);
        who->setFont(bold);
        layout->addWidget(who);
    }
    int row = 0;
    for (const std::string& notice : secret.notices) {
        QLabel* line = plainLabel(notice, &dialog);
        line->setObjectName(QStringLiteral("notice%1").arg(row++));
        QPalette palette = line->palette();
        palette.setColor(QPalette::WindowText, QColor(0xB0, 0x10, 0x20));
        line->setPalette(palette);
        layout->addWidget(line);
    }
    if (!secret.warning.empty()) {
        layout->addWidget(plainLabel(secret.warningLabel, &dialog));
        QPlainTextEdit* warning = textView(secret.warning, 60, 8, &dialog);
        warning->setObjectName(QStringLiteral("warning"));
        layout->addWidget(warning, 1);
    }

    QLabel* prompt = plainLabel(secret.prompt, &dialog);
    layout->addWidget(prompt);
    auto* entry = new QLineEdit(&dialog);
    entry->setObjectName(QStringLiteral("entry"));
    entry->setEchoMode(QLineEdit::Password);
    entry->setMinimumWidth(QFontMetrics(entry->font()).averageCharWidth() * 32);
    prompt->setBuddy(entry);
    layout->addWidget(entry);

    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* ok = buttons->addButton(qs(view::TEXT_OK), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    ok->setEnabled(false);  // an empty PIN is no answer; Cancel is
    QPushButton* cancel = buttons->addButton(qs(view::TEXT_CANCEL), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(entry, &QLineEdit::textChanged, ok,
                     [ok](const QString& text) { ok->setEnabled(!text.isEmpty()); });
    layout->addWidget(buttons);
    entry->setFocus();

    const bool accepted = runDialog(dialog, options.timeout) == QDialog::Accepted;
    QString typed = entry->text();
    entry->clear();
    SecretAnswer answer;
    if (accepted && !typed.isEmpty()) {
        QByteArray bytes = typed.toUtf8();
        answer = {true, std::string(bytes.constData(), static_cast<size_t>(bytes.size()))};
        bytes.fill('\0');
    }
    wipe(typed);
    return answer;
}

}  // namespace ui::qt
