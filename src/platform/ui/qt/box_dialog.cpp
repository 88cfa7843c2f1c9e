#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/internal.h"
#include "platform/ui/qt/dialogs.h"
#include "platform/ui/qt/windows.h"
#include "platform/ui/view.h"

namespace ui::qt {

// A box of our own rather than QMessageBox: the control's texts can be long
// (a confirmation shows what is about to be signed), and a long text needs
// a scrollable view instead of a label that grows past the screen.
Button showBox(const MessageBoxRequest& request, const Options& options) {
    return showBoxView(view::box(request), safeDefault(request), options);
}

Button showBoxView(const view::Box& box, Button closed, const Options& options) {
    QDialog dialog;
    frameDialog(dialog, box.title, "box");

    auto* layout = new QVBoxLayout(&dialog);
    auto* body = new QHBoxLayout;
    layout->addLayout(body);
    if (box.icon != Icon::None) {
        QLabel* icon = iconLabel(dialog, box.icon);
        icon->setObjectName(QString::fromLatin1(ui::detail::iconName(box.icon)));
        body->addWidget(icon);
    }
    if (isLongText(box.text)) {
        auto* text = textView(box.text, 72, 16, &dialog);
        text->setObjectName(QStringLiteral("text"));
        body->addWidget(text, 1);
    } else {
        QLabel* text = plainLabel(box.text, &dialog);
        text->setObjectName(QStringLiteral("text"));
        // Wide enough that a sentence is not wrapped after every few words.
        text->setMinimumWidth(QFontMetrics(text->font()).averageCharWidth() * 44);
        body->addWidget(text, 1);
    }

    auto* buttons = new QDialogButtonBox(&dialog);
    layout->addWidget(buttons);
    Button answer = closed;
    auto add = [&](std::string_view text, const char* name, Button meaning, QDialogButtonBox::ButtonRole role) {
        return answerButton(dialog, *buttons, answer, text, name, meaning, role);
    };
    if (box.buttons == Buttons::YesNo) {
        add(view::TEXT_YES, "yes", Button::Yes, QDialogButtonBox::YesRole)->setDefault(true);
        add(view::TEXT_NO, "no", Button::No, QDialogButtonBox::NoRole);
    } else {
        add(view::TEXT_OK, "ok", Button::Ok, QDialogButtonBox::AcceptRole)->setDefault(true);
    }

    // Escape and the close button reject: the answer stays the closed box's.
    runDialog(dialog, options.timeout);
    return answer;
}

}  // namespace ui::qt
