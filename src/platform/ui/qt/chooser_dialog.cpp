#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/ui/qt/dialogs.h"
#include "platform/ui/qt/windows.h"
#include "platform/ui/view.h"

namespace ui::qt {

namespace {

void showDetails(QWidget* parent, const view::Chooser& chooser, int entry, const Options& options) {
    QDialog dialog(parent);
    frameDialog(dialog, chooser.detailsTitle, "details");
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    layout->addLayout(form);
    int row = 0;
    for (const view::DetailLine& line : chooser.details[static_cast<size_t>(entry)]) {
        QLabel* value = plainLabel(line.value, &dialog);
        value->setObjectName(QStringLiteral("detail%1").arg(row++));
        value->setMinimumWidth(QFontMetrics(value->font()).averageCharWidth() * 48);
        form->addRow(qs(line.label), value);
    }
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* close = buttons->addButton(qs(view::TEXT_CLOSE), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("close"));
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    runDialog(dialog, options.timeout);
}

}  // namespace

// The chooser templates as a layout: the static text, the list, and the
// buttons on the right, with one more button for the certificate's details.
// The list is a drop-down, as in the templates, never sorted: row i is entry
// i. Its edit field is shown as the placeholder while nothing is selected,
// and since typing into it chose nothing there, the list takes no typing
// beyond the usual jump to a matching row.
ChooserAnswer showChooser(const ChooserRequest& request, const Options& options) {
    const view::Chooser chooser = view::chooser(request);
    QDialog dialog;
    frameDialog(dialog, chooser.title, "chooser");
    auto* grid = new QGridLayout(&dialog);

    auto* label = plainLabel(chooser.label, &dialog);
    label->setObjectName(QStringLiteral("label"));
    grid->addWidget(label, 0, 0);

    auto* list = new QComboBox(&dialog);
    list->setObjectName(QStringLiteral("certificates"));
    list->setEditable(false);
    list->setPlaceholderText(qs(chooser.edit));
    for (const std::string& entry : chooser.entries) list->addItem(qs(entry));
    list->setCurrentIndex(-1);
    list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    list->setMinimumContentsLength(48);
    label->setBuddy(list);
    grid->addWidget(list, 1, 0);

    // The drop-down is at least as wide as the control measured, and as its
    // widest entry in the font actually used.
    QAbstractItemView* rows = list->view();
    int widest = 0;
    const QFontMetrics metrics(rows->font());
    for (int i = 0; i < list->count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(list->itemText(i)));
    const int extra =
        rows->verticalScrollBar()->sizeHint().width() + 4 * rows->frameWidth() + metrics.averageCharWidth() * 2;
    rows->setMinimumWidth(std::max(unitsToPixels(*rows, chooser.minimumWidthUnits), widest) + extra);

    auto* buttons = new QVBoxLayout;
    auto* ok = new QPushButton(qs(view::TEXT_OK), &dialog);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(qs(view::TEXT_CANCEL), &dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    if (!chooser.details.empty()) {
        auto* details = new QPushButton(qs(view::TEXT_DETAILS), &dialog);
        details->setObjectName(QStringLiteral("details"));
        details->setAutoDefault(false);
        details->setEnabled(false);
        buttons->addWidget(details);
        QObject::connect(list, &QComboBox::currentIndexChanged, details,
                         [details](int index) { details->setEnabled(index >= 0); });
        QObject::connect(details, &QPushButton::clicked, &dialog, [&dialog, &chooser, list, &options] {
            if (list->currentIndex() >= 0) showDetails(&dialog, chooser, list->currentIndex(), options);
        });
    }
    buttons->addStretch(1);
    grid->addLayout(buttons, 0, 1, 3, 1);
    grid->setRowStretch(2, 1);
    list->setFocus();

    const bool accepted = runDialog(dialog, options.timeout) == QDialog::Accepted;
    return view::chooserAnswer(request, accepted, list->currentIndex());
}

}  // namespace ui::qt
