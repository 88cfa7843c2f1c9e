#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/ui/qt/dialogs.h"
#include "platform/ui/qt/windows.h"
#include "platform/ui/view.h"

namespace ui::qt {

// Deny is the default and what Escape, the close button and the timeout
// answer: a site gets the user's certificates only by a deliberate click.
Consent showConsent(const ConsentRequest& request, const Options& options) {
    const view::ConsentView consent = view::consent(request);
    QDialog dialog;
    frameDialog(dialog, consent.title, "consent");
    auto* layout = new QVBoxLayout(&dialog);
    auto* body = new QHBoxLayout;
    layout->addLayout(body);
    auto* icon = new QLabel(&dialog);
    QStyle* style = dialog.style();
    const int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
    icon->setPixmap(style->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, &dialog).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);
    body->addWidget(icon);
    QLabel* question = plainLabel(consent.question, &dialog);
    question->setObjectName(QStringLiteral("question"));
    question->setMinimumWidth(QFontMetrics(question->font()).averageCharWidth() * 48);
    body->addWidget(question, 1);

    auto* buttons = new QDialogButtonBox(&dialog);
    layout->addWidget(buttons);
    Consent answer = Consent::Deny;
    auto add = [&](std::string_view text, const char* name, Consent meaning) {
        QPushButton* button = buttons->addButton(qs(text), QDialogButtonBox::ActionRole);
        button->setObjectName(QString::fromLatin1(name));
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &answer, meaning] {
            answer = meaning;
            dialog.done(QDialog::Accepted);
        });
        return button;
    };
    add(consent.allow, "allow", Consent::Allow);
    add(consent.always, "always", Consent::Always);
    QPushButton* deny = add(consent.deny, "deny", Consent::Deny);
    deny->setDefault(true);
    deny->setFocus();

    if (runDialog(dialog, options.timeout) != QDialog::Accepted) return Consent::Deny;
    return answer;
}

}  // namespace ui::qt
