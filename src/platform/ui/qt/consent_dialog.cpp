#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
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
    body->addWidget(iconLabel(dialog, Icon::Question));
    QLabel* question = plainLabel(consent.question, &dialog);
    question->setObjectName(QStringLiteral("question"));
    question->setMinimumWidth(QFontMetrics(question->font()).averageCharWidth() * 48);
    body->addWidget(question, 1);

    auto* buttons = new QDialogButtonBox(&dialog);
    layout->addWidget(buttons);
    Consent answer = Consent::Deny;
    auto add = [&](std::string_view text, const char* name, Consent meaning) {
        return answerButton(dialog, *buttons, answer, text, name, meaning, QDialogButtonBox::ActionRole);
    };
    add(consent.allow, "allow", Consent::Allow);
    add(consent.always, "always", Consent::Always);
    QPushButton* deny = add(consent.deny, "deny", Consent::Deny);
    deny->setDefault(true);
    deny->setFocus();

    runDialog(dialog, options.timeout);  // closed or timed out: the answer stays Deny
    return answer;
}

}  // namespace ui::qt
