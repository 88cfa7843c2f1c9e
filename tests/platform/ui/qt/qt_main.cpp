// The Qt tests' main: one application object for the whole run, offscreen
// unless the environment names another platform (a real display, to watch).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "platform/codepage/codepage.h"

namespace {

// The offscreen platform says, for every window, that it cannot raise it
// or pass size hints on; that is no news to these tests.
void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    (void)type;
    (void)context;
    if (message.startsWith(QStringLiteral("This plugin does not support"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(quietOffscreen);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    codepage::setAnsiCodePage(codepage::CP_GBK);
    return RUN_ALL_TESTS();
}
