/*
 * Helpers that every Qt dialog uses: frame a dialog, run it modally with an expiry, build
 * plain-text labels and font-sized read-only text views, tell long texts from short ones, convert
 * the control's text units to pixels, and make a message box's icon label. Each widget made here
 * is given the passed dialog or widget as its parent, so Qt deletes it with that parent.
 */
#include "platform/ui/qt/windows.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "platform/ui/ui.h"

namespace ui::qt {

void frameDialog(QDialog& dialog, std::string_view title, const char* objectName) {
    dialog.setObjectName(QString::fromLatin1(objectName));
    dialog.setWindowTitle(qs(title));
    // setWindowFlags replaces every flag, so Qt::Dialog must be listed too. With no minimize or
    // maximize hints, the window offers neither.
    dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setSizeGripEnabled(false);
}

int runDialog(QDialog& dialog, std::chrono::milliseconds timeout) {
    // The timer lives on the stack for the whole exec() and ends with it. When it fires first,
    // reject() makes exec() return QDialog::Rejected. A timer that never fires is stopped and
    // freed on return.
    QTimer expiry;
    expiry.setSingleShot(true);
    expiry.setInterval(timeout);
    QObject::connect(&expiry, &QTimer::timeout, &dialog, &QDialog::reject);
    expiry.start();
    // exec() shows the window; raising and activating it once it is up
    // brings it before the browser that asked, where the window manager
    // allows.
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.raise();
        dialog.activateWindow();
    });
    return dialog.exec();
}

QLabel* plainLabel(std::string_view utf8, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(qs(utf8));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QPlainTextEdit* textView(std::string_view utf8, int columns, int lines, QWidget* parent) {
    auto* view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    view->setPlainText(qs(utf8));
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    const QFontMetrics metrics(view->font());
    // For example, with an average character 7 px wide, a line spacing of 16, a frame width of 1
    // and a document margin of 4, frame is 10. A 60 by 8 view then has a minimum size of 430 by
    // 138.
    const int frame = 2 * view->frameWidth() + 2 * static_cast<int>(view->document()->documentMargin());
    view->setMinimumSize(metrics.averageCharWidth() * columns + frame, metrics.lineSpacing() * lines + frame);
    return view;
}

bool isLongText(std::string_view utf8) {
    // Both limits count bytes and newline characters. A text of exactly 2000 bytes is not long,
    // but one with 20 newlines, which is 21 lines, is.
    return utf8.size() > LONG_TEXT_BYTES ||
           static_cast<size_t>(std::count(utf8.begin(), utf8.end(), '\n')) >= LONG_TEXT_LINES;
}

int unitsToPixels(const QWidget& widget, int units) {
    // Computed in long long so that large units times the character width cannot overflow an int,
    // with the multiplication before the division so the fraction is not lost. Negative units
    // clamp to 0.
    const long long pixels =
        static_cast<long long>(units) * QFontMetrics(widget.font()).averageCharWidth() / TEXT_WIDTH_PER_BYTE;
    return static_cast<int>(std::clamp<long long>(pixels, 0, INT_MAX / 2));
}

QLabel* iconLabel(QDialog& dialog, Icon icon) {
    QStyle::StandardPixmap pixmap = QStyle::SP_MessageBoxInformation;
    // Icon::None keeps the information pixmap, so it still shows an icon.
    switch (icon) {
        case Icon::Warning:
            pixmap = QStyle::SP_MessageBoxWarning;
            break;
        case Icon::Error:
            pixmap = QStyle::SP_MessageBoxCritical;
            break;
        case Icon::Question:
            pixmap = QStyle::SP_MessageBoxQuestion;
            break;
        case Icon::Information:
        case Icon::None:
            break;
    }
    auto* label = new QLabel(&dialog);
    QStyle* style = dialog.style();
    const int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
    label->setPixmap(style->standardIcon(pixmap, nullptr, &dialog).pixmap(size, size));
    label->setAlignment(Qt::AlignTop);
    return label;
}

}  // namespace ui::qt
