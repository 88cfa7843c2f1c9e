// Open and save through the desktop's file chooser portal: a fake portal on
// a private session bus answers as a desktop's would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/ui/qt/qt_user_interface.h"
#include "qt_test_support.h"

namespace {

// The fake registers under the portal's well-known bus name and object path on the private bus, so
// the interface looks for a portal exactly where a desktop's would be.
const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString OBJECT = QStringLiteral("/org/freedesktop/portal/desktop");

struct SeenFilter {
    QString name;
    QStringList patterns;
    // The defaulted comparison lets whole lists of filters be compared in one EXPECT_EQ.
    bool operator==(const SeenFilter&) const = default;
};

// The FileChooser interface as a portal offers it: records each call and
// answers it with a Response signal on the request's path, as
// xdg-desktop-portal does once the user has chosen.
class FakeFileChooser : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")

public:
    // The connection is kept so that the Response signal is sent on the same bus the call arrived
    // on.
    explicit FakeFileChooser(QDBusConnection bus) : bus_(std::move(bus)) {}

    // What the next call answers; `silent` answers never.
    uint response = 0;
    // A response of 0 means a file was chosen, and 1 means the user cancelled, following the
    // portal's response codes. The uris are sent as the result only together with the response.
    QStringList uris;
    bool silent = false;

    // These fields hold only the most recent call; each new call overwrites them.
    QString method, title;
    QVariantMap options;
    QList<SeenFilter> filters;

public slots:
    // Qt D-Bus fills the trailing QDBusMessage parameter with the incoming call itself, not with a
    // D-Bus argument. The sender's name is taken from it.
    QDBusObjectPath OpenFile(const QString& parent, const QString& caption, const QVariantMap& given,
                             const QDBusMessage& message) {
        return record(QStringLiteral("OpenFile"), parent, caption, given, message);
    }
    QDBusObjectPath SaveFile(const QString& parent, const QString& caption, const QVariantMap& given,
                             const QDBusMessage& message) {
        return record(QStringLiteral("SaveFile"), parent, caption, given, message);
    }

private:
    QDBusObjectPath record(const QString& name, const QString&, const QString& caption, const QVariantMap& given,
                           const QDBusMessage& message) {
        method = name;
        title = caption;
        options = given;
        filters.clear();
        // The filters arrive as a(sa(us)): a name plus a list of (kind, pattern) pairs. The kind
        // is read but dropped, and only the patterns are kept.
        const QDBusArgument list = given.value(QStringLiteral("filters")).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            SeenFilter filter;
            list.beginStructure();
            list >> filter.name;
            list.beginArray();
            while (!list.atEnd()) {
                uint kind = 0;
                QString pattern;
                list.beginStructure();
                list >> kind >> pattern;
                list.endStructure();
                filter.patterns.append(pattern);
            }
            list.endArray();
            list.endStructure();
            filters.append(filter);
        }
        list.endArray();

        // The request path follows the portal's rule: the sender's unique name without its leading
        // colon, with dots turned into underscores, plus the caller's handle_token. For example,
        // ":1.23" with token "t" gives ".../request/1_23/t".
        QString sender = message.service();
        sender.remove(0, 1).replace(u'.', u'_');
        const QString path =
            OBJECT + QStringLiteral("/request/") + sender + u'/' + given.value(QStringLiteral("handle_token")).toString();
        if (!silent) {
            // The 10 ms delay sends the signal from the event loop after this method's reply has
            // gone out, as a portal answers once the user has chosen.
            QTimer::singleShot(10, this, [this, path] {
                QDBusMessage signal =
                    QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
                signal << response << QVariantMap{{QStringLiteral("uris"), uris}};
                bus_.send(signal);
            });
        }
        // The caller receives the same path the signal is later emitted on.
        return QDBusObjectPath(path);
    }

    QDBusConnection bus_;
};

class QtPortal : public ::testing::Test {
protected:
    void SetUp() override {
        codepage::setAnsiCodePage(codepage::CP_GBK);
        // The second connection is named "fake-portal", making the fake a separate peer from the
        // interface's own bus connection. The address is the private daemon's, which main
        // exported.
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromLocal8Bit(std::getenv("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("fake-portal")));
        ASSERT_TRUE(bus->isConnected());
        portal = std::make_unique<FakeFileChooser>(*bus);
        ASSERT_TRUE(bus->registerObject(OBJECT, portal.get(), QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus->registerService(SERVICE));
        ui::qt::Options options;
        // The portal is left enabled here. The short timeout bounds the test in which the fake
        // never answers.
        options.timeout = std::chrono::seconds(3);
        windows = ui::qt::makeQtUserInterface(options);
    }
    // Unregistering lets the next test's SetUp register the same name and path again.
    void TearDown() override {
        bus->unregisterService(SERVICE);
        bus->unregisterObject(OBJECT);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }

    std::unique_ptr<QDBusConnection> bus;
    std::unique_ptr<FakeFileChooser> portal;
    std::unique_ptr<ui::UserInterface> windows;
};

std::string gbk(std::string_view text) { return codepage::ansiFromUtf8(text); }

TEST_F(QtPortal, OpenAndSaveGoThroughThePortal) {
    struct Case {
        const char* name;
        ui::FileDialogRequest request;
        uint response;
        QStringList uris;
        ui::FileDialogAnswer::Kind kind;
        std::string path;
        QString method;
    };
    // Here the pattern list ends with a double NUL: the string is 13 bytes long, with one filter
    // name and two patterns.
    const std::string pairs = gbk("签名文件") + std::string("\0*.p7;*.p7s\0\0", 13);
    // A URI is percent-decoded into a local path and then converted to the ANSI code page. A URI
    // that is not file: is treated as a cancel.
    const Case cases[] = {
        {"open", {ui::FileDialogKind::Open, gbk("选择文件"), "*.*", "", ui::OPEN_DIALOG_FLAGS}, 0,
         {QStringLiteral("file:///tmp/%E7%AD%BE%E5%90%8D.txt")}, ui::FileDialogAnswer::Kind::Chosen, gbk("/tmp/签名.txt"),
         QStringLiteral("OpenFile")},
        {"save under a name", {ui::FileDialogKind::Save, gbk("保存"), pairs, gbk("c:\\out\\签名.p7"), ui::SAVE_DIALOG_FLAGS}, 0,
         {QStringLiteral("file:///home/u/b.p7")}, ui::FileDialogAnswer::Kind::Chosen, "/home/u/b.p7",
         QStringLiteral("SaveFile")},
        {"cancelled in the portal", {ui::FileDialogKind::Open, "t", "*.*", "", 0}, 1, {},
         ui::FileDialogAnswer::Kind::Cancelled, "", QStringLiteral("OpenFile")},
        // Only a local file can be read or written.
        {"not a local file", {ui::FileDialogKind::Open, "t", "*.*", "", 0}, 0, {QStringLiteral("https://x.example/f")},
         ui::FileDialogAnswer::Kind::Cancelled, "", QStringLiteral("OpenFile")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        portal->response = c.response;
        portal->uris = c.uris;
        const ui::FileDialogAnswer answer = windows->fileDialog(c.request);
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_EQ(answer.path, c.path);
        EXPECT_EQ(portal->method, c.method);
        // The caption goes to the portal as Unicode, decoded from the request's code page.
        EXPECT_EQ(portal->title.toStdString(), codepage::utf8FromAnsi(c.request.title));
        EXPECT_TRUE(portal->options.value(QStringLiteral("modal")).toBool());
    }
    // The last save told the portal its name (the file part only) and filters.
    portal->uris = {QStringLiteral("file:///tmp/x.p7")};
    // This extra save runs after the loop so that the options and filters it sent can be checked
    // once it returns.
    windows->fileDialog({ui::FileDialogKind::Save, gbk("保存"), pairs, gbk("c:\\out\\签名.p7"), ui::SAVE_DIALOG_FLAGS});
    // Only the file name of the Windows-style initial path is sent as current_name, and the
    // directory part is dropped.
    EXPECT_EQ(portal->options.value(QStringLiteral("current_name")).toString(), QStringLiteral("签名.p7"));
    EXPECT_EQ(portal->filters, (QList<SeenFilter>{{QStringLiteral("签名文件"), {QStringLiteral("*.p7"), QStringLiteral("*.p7s")}}}));
}

TEST_F(QtPortal, APortalThatNeverAnswersIsCancelled) {
    // With no Response signal, the call is ended by the fixture's 3 s timeout and reported as a
    // cancel.
    portal->silent = true;
    const ui::FileDialogAnswer answer = windows->fileDialog({ui::FileDialogKind::Open, "t", "*.*", "", 0});
    EXPECT_EQ(answer.kind, ui::FileDialogAnswer::Kind::Cancelled);
    EXPECT_EQ(portal->method, QStringLiteral("OpenFile"));
}

TEST_F(QtPortal, WithoutAPortalQtsOwnDialogOpens) {
    // With no portal on the bus, the interface falls back to Qt's own dialog. Closing that dialog
    // cancels, and the fake records no call.
    bus->unregisterService(SERVICE);
    bool shown = false;
    qttest::onWindow(QStringLiteral("file"), [&](QDialog& dialog) {
        shown = true;
        dialog.close();
    });
    const ui::FileDialogAnswer answer = windows->fileDialog({ui::FileDialogKind::Open, "t", "*.*", "", 0});
    EXPECT_TRUE(shown);
    EXPECT_EQ(answer.kind, ui::FileDialogAnswer::Kind::Cancelled);
    EXPECT_TRUE(portal->method.isEmpty());
}

// A session bus of the test's own, so that no desktop's portal answers.
class PrivateBus {
public:
    // The child's stdout becomes the pipe, and dbus-daemon prints its address there. If exec
    // fails, the child exits with 127. The parent closes its write end so that a dead child gives
    // end-of-file instead of a hang, then reads the first line as the address. If pipe or fork
    // fails, the address stays empty and ok() is false.
    PrivateBus() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string address;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        // Overwriting the variable makes Qt and the fixtures connect to this daemon, never to a
        // desktop's bus.
        if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ok_ = !address.empty();
    }
    // The daemon is stopped and waited for, so no process is left behind after the run.
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests only prints their names, so it runs without starting a daemon.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // test discovery needs no bus
    PrivateBus bus;
    if (!bus.ok()) {
        std::fprintf(stderr, "cannot start a private dbus-daemon\n");
        return 1;
    }
    int result = 0;
    {
        // The block ends the application before main returns, while the private daemon is still
        // running; that daemon is stopped only afterwards, by the destructor of bus.
        QApplication application(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}

#include "qt_portal_test.moc"
