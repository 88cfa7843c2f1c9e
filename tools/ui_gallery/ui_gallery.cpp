// ui_gallery FOLDER: renders one picture of each kind of window the Qt back
// end shows, with the texts the control uses, into FOLDER as PNG files.
// Runs offscreen (QT_QPA_PLATFORM=offscreen) or on a display; set
// QT_SCALE_FACTOR to see the windows at another scale.
//
// Windows have no frame offscreen, so each picture gets a plain title bar
// drawn above the window with its title: the origin of a bridged call shows
// there, as it would in the window manager's own.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/ui/qt/qt_user_interface.h"

namespace {

// Set once in main before any window is shown; every PNG path is joined to it.
QString outputFolder;
// Counts pictures that could not be written; main returns 1 when it is non-zero.
int failures = 0;

// The window with a title bar above it.
QImage framed(QDialog& dialog) {
    // The grab is in device pixels, so width and height are divided back to logical units: with
    // ratio 2, a 600×400 grab lays out as 300×200.
    const QPixmap body = dialog.grab();
    const qreal ratio = body.devicePixelRatio();
    QFont font = dialog.font();
    font.setBold(true);
    const QFontMetrics metrics(font);
    // The bar is one and a half text lines tall, e.g. 24 for a font height of 16.
    const int bar = metrics.height() + metrics.height() / 2;
    const int width = static_cast<int>(body.width() / ratio);
    const int height = static_cast<int>(body.height() / ratio);
    // The two extra rows give one row of the bar colour between the bar and the body, drawn at bar
    // + 1, and another below it.
    QImage image(QSize(width, height + bar + 2) * ratio, QImage::Format_ARGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor(0x5a, 0x5f, 0x66));
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // The title is inset by one average character width at each side and elided on the right.
    painter.drawText(QRect(metrics.averageCharWidth(), 0, width - 2 * metrics.averageCharWidth(), bar),
                     Qt::AlignVCenter | Qt::AlignLeft, metrics.elidedText(dialog.windowTitle(), Qt::ElideRight, width));
    painter.drawPixmap(1, bar + 1, body);
    return image;
}

// When the window named `name` shows: `prepare` it, picture it as FILE, then
// `finish` it (which answers it).
void picture(const QString& name, const QString& file, std::function<void(QDialog&)> prepare,
             std::function<void(QDialog&)> finish) {
    // Armed before the call that shows the window, so that it fires while that call waits for an
    // answer; it checks every 10 ms for a visible dialog with the given object name.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [=] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (!dialog || !dialog->isVisible() || dialog->objectName() != name) continue;
            // Stopping and deleting the timer at the first match takes each picture only once.
            poll->stop();
            poll->deleteLater();
            (void)QTest::qWaitForWindowExposed(dialog);
            if (prepare) prepare(*dialog);
            // Gives text typed or a selection changed by `prepare` time to repaint before the
            // grab.
            QTest::qWait(50);
            const QString path = QDir(outputFolder).filePath(file);
            if (!framed(*dialog).save(path)) {
                std::fprintf(stderr, "ui_gallery: cannot write %s\n", qPrintable(path));
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(path));
            }
            // The window must be answered here, or the call that showed it does not return and
            // main never goes on.
            finish(*dialog);
            return;
        }
    });
    poll->start();
}

void press(QDialog& dialog, const char* button) {
    // An unknown button name is ignored, which leaves the window open.
    if (auto* target = dialog.findChild<QPushButton*>(QString::fromLatin1(button))) target->click();
}

// The UI takes its texts in the ANSI code page, which main sets to GBK; this converts UTF-8
// literals into it.
std::string gbk(const char* utf8) { return codepage::ansiFromUtf8(utf8); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_gallery FOLDER\n");
        return 2;
    }
    QApplication application(argc, argv);
    outputFolder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    if (!QDir().mkpath(outputFolder)) {
        std::fprintf(stderr, "ui_gallery: cannot make %s\n", argv[1]);
        return 1;
    }
    // Must come before any gbk() call, so that every conversion uses GBK.
    codepage::setAnsiCodePage(codepage::CP_GBK);
    ui::qt::Options options;
    options.timeout = std::chrono::seconds(30);
    options.portal = false;
    auto windows = ui::qt::makeQtUserInterface(options);
    const std::string origin = "https://bank.example";

    // Each picture() is registered just before the call that shows its window, matched by the
    // window's object name.
    picture("box", "box.png", nullptr, [](QDialog& d) { press(d, "yes"); });
    windows->messageBox({gbk("您确定要对以下内容签名吗？\n\n转账 10,000.00 元给 李四（账号 6222 0200 1234 5678）"),
                         gbk("签名确认"), ui::Buttons::YesNo, ui::Icon::Question, ui::Owner::Control, origin});

    ui::ChooserRequest chooser;
    chooser.dialogId = 203;
    chooser.caption = gbk("请选择签名用的证书");
    chooser.edit = gbk("请选择证书");
    chooser.entries = {gbk("签发者：Quillmark Demo CA ，主题：张三"), gbk("签发者：Quillmark Demo CA ，主题：李四"),
                       gbk("签发者：Quillmark Demo CA ，主题：Wang Wu")};
    chooser.width = 300;
    chooser.origin = origin;
    const ui::CertificateDetails details{"C=CN, O=Quillmark Demo, CN=李四",
                                         "C=CN, O=Quillmark Demo, CN=Quillmark Demo CA",
                                         "2026年01月01日 00:00:00(格林威治时间)",
                                         "2028年01月01日 00:00:00(格林威治时间)",
                                         "1001",
                                         "3F2A 9C11 07D4 5B8E A0C2 19F6 7730 D5E8 4B21 9A6C"};
    // The same details for each of the three entries, so whichever entry is chosen has details to
    // show.
    chooser.details = {details, details, details};
    // Selects the second entry, then registers the details picture before pressing "details"; that
    // window is pictured and closed while the chooser is still open, and only then is "ok"
    // pressed.
    picture(
        "chooser", "chooser.png",
        [](QDialog& d) { d.findChild<QComboBox*>(QStringLiteral("certificates"))->setCurrentIndex(1); },
        [](QDialog& d) {
            picture("details", "details.png", nullptr, [](QDialog& view) { press(view, "close"); });
            press(d, "details");
            press(d, "ok");
        });
    windows->chooseCertificate(chooser);

    ui::SecretRequest secret;
    secret.who = "Quillmark Demo Token";
    secret.what = ui::SecretKind::Pin;
    secret.warning = gbk(
        "您正在使用 U 盾签名以下内容：\n付款账户：6222 0200 1234 5678\n收款人：李四\n金额：10,000.00 元\n用途：货款");
    secret.retry = true;
    secret.tries = ui::PinTries::FinalTry;
    secret.origin = origin;
    picture(
        "secret", "pin.png",
        [](QDialog& d) {
            // Six digits are typed so the picture shows a filled entry.
            QTest::keyClicks(d.findChild<QLineEdit*>(QStringLiteral("entry")), QStringLiteral("123456"));
        },
        [](QDialog& d) { press(d, "cancel"); });
    windows->askSecret(secret);

    picture("consent", "consent.png", nullptr, [](QDialog& d) { press(d, "deny"); });
    windows->askConsent({origin});

    picture("file", "save.png", nullptr, [](QDialog& d) { d.reject(); });
    QDir::setCurrent(QDir::homePath());
    // The filter is pairs of description and pattern, each ending in a NUL, and the list ends in a
    // double NUL; the explicit length 6 keeps the embedded NULs that a plain literal would cut
    // off.
    windows->fileDialog({ui::FileDialogKind::Save, gbk("保存签名结果"),
                         gbk("签名文件") + std::string("\0*.p7\0", 6) + gbk("所有文件") + std::string("\0*.*\0\0", 6),
                         gbk("合同签名.p7"), ui::SAVE_DIALOG_FLAGS, origin});

    // Exit status 1 when any picture could not be saved.
    return failures == 0 ? 0 : 1;
}
