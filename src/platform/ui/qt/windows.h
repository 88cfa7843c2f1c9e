// What every window of the Qt back end shares: text conversion, the window
// frame (title, on top, modal), and a modal run that ends by itself.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QString>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"

class QLabel;
class QPlainTextEdit;
class QWidget;

namespace ui::qt {

inline QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// A dialog in the control's frame: its title, above other windows, modal
// to the whole application (there is no owner window to be modal to), and
// a close button that rejects it.
void frameDialog(QDialog& dialog, std::string_view title, const char* objectName);

// Shows the dialog modally, raised and active, and returns its result;
// after `timeout` it is rejected as if it had been closed.
int runDialog(QDialog& dialog, std::chrono::milliseconds timeout);

// A label for texts that come from the page: plain text always (never rich
// text, which would load images and follow links), wrapped, selectable.
QLabel* plainLabel(std::string_view utf8, QWidget* parent);

// A read-only, scrollable view of a long text, sized by its font to about
// `columns` × `lines` characters.
QPlainTextEdit* textView(std::string_view utf8, int columns, int lines, QWidget* parent);

// Texts this long (in bytes, or lines) are shown in a scrollable view
// rather than a label, which would grow past the screen.
constexpr size_t LONG_TEXT_BYTES = 2000;
constexpr size_t LONG_TEXT_LINES = 20;
bool isLongText(std::string_view utf8);

// The control's text units (TEXT_WIDTH_PER_BYTE per ANSI byte) in pixels of
// the widget's font: a unit is a sixth of an average character.
int unitsToPixels(const QWidget& widget, int units);

// A message box's icon at the style's size, at the top of its row. Not
// named: the caller names it where a test looks for it.
QLabel* iconLabel(QDialog& dialog, Icon icon);

// A button of `buttons` that sets `answer` to `meaning` and ends the dialog
// as accepted.
template <typename Answer>
QPushButton* answerButton(QDialog& dialog, QDialogButtonBox& buttons, Answer& answer, std::string_view text,
                          const char* name, Answer meaning, QDialogButtonBox::ButtonRole role) {
    QPushButton* button = buttons.addButton(qs(text), role);
    button->setObjectName(QString::fromLatin1(name));
    QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &answer, meaning] {
        answer = meaning;
        dialog.done(QDialog::Accepted);
    });
    return button;
}

}  // namespace ui::qt
