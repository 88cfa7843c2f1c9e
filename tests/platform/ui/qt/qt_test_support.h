// Driving the Qt windows from a test: the application runs offscreen, and a
// test says what to do with a window before making the request that shows
// it, since the request only returns when the window has been answered.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>

namespace qttest {

// Calls `drive` once with the first visible top-level window named `name`
// that shows up; polls, so that it works for windows that a modal loop
// opens later.
inline void onWindow(const QString& name, std::function<void(QDialog&)> drive) {
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, name, drive = std::move(drive)] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (!dialog || !dialog->isVisible() || dialog->objectName() != name) continue;
            poll->stop();
            poll->deleteLater();
            // Keys go where a person's would: to the active window's focus.
            dialog->activateWindow();
            if (!QTest::qWaitForWindowActive(dialog)) qWarning("the window %s did not become active", qPrintable(name));
            drive(*dialog);
            return;
        }
    });
    poll->start();
}

inline std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace qttest
