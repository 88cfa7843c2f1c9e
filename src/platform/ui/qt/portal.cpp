#include "platform/ui/qt/portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include "platform/ui/qt/windows.h"

namespace ui::qt::portal_types {

// The filter list of the FileChooser interface, a(sa(us)): a name and its
// patterns, each pattern tagged 0 for a glob (1 would be a MIME type).
struct Pattern {
    uint kind = 0;
    QString pattern;
};
struct Filter {
    QString name;
    QList<Pattern> patterns;
};

QDBusArgument& operator<<(QDBusArgument& out, const Pattern& pattern) {
    out.beginStructure();
    out << pattern.kind << pattern.pattern;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Pattern& pattern) {
    in.beginStructure();
    in >> pattern.kind >> pattern.pattern;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const Filter& filter) {
    out.beginStructure();
    out << filter.name << filter.patterns;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Filter& filter) {
    in.beginStructure();
    in >> filter.name >> filter.patterns;
    in.endStructure();
    return in;
}

}  // namespace ui::qt::portal_types

Q_DECLARE_METATYPE(ui::qt::portal_types::Pattern)
Q_DECLARE_METATYPE(ui::qt::portal_types::Filter)

namespace ui::qt {

namespace {

using portal_types::Filter;
using portal_types::Pattern;

const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString OBJECT = QStringLiteral("/org/freedesktop/portal/desktop");
const QString FILE_CHOOSER = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");

// Receives the Response signal of one request.
class ResponseReceiver : public QObject {
    Q_OBJECT
public:
    bool answered = false;
    uint response = 2;
    QVariantMap results;

signals:
    void done();

public slots:
    void onResponse(uint code, const QVariantMap& values) {
        if (answered) return;
        answered = true;
        response = code;
        results = values;
        emit done();
    }
};

// Where the portal will put the request for `token`: the caller's unique
// name without its colon and with dots as underscores. Subscribing there
// before the call means a quick answer cannot be missed.
QString requestPath(const QDBusConnection& bus, const QString& token) {
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(u':') ? 1 : 0).replace(u'.', u'_');
    return OBJECT + QStringLiteral("/request/") + sender + u'/' + token;
}

QList<Filter> portalFilters(const view::File& file) {
    QList<Filter> filters;
    for (const view::FileFilter& given : file.filters) {
        Filter filter;
        filter.name = qs(given.name);
        for (const std::string& pattern : given.patterns) filter.patterns.append({0, qs(pattern)});
        filters.append(filter);
    }
    return filters;
}

}  // namespace

bool portalAvailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    QDBusConnectionInterface* names = bus.interface();
    if (names->isServiceRegistered(SERVICE).value()) return true;
    return names->activatableServiceNames().value().contains(SERVICE);
}

PortalAnswer portalFileDialog(const view::File& file, std::chrono::milliseconds timeout) {
    qDBusRegisterMetaType<Pattern>();
    qDBusRegisterMetaType<QList<Pattern>>();
    qDBusRegisterMetaType<Filter>();
    qDBusRegisterMetaType<QList<Filter>>();

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return {};

    const QString token = QStringLiteral("quillmark%1").arg(QRandomGenerator::global()->generate());
    ResponseReceiver receiver;
    QString path = requestPath(bus, token);
    bus.connect(SERVICE, path, REQUEST, QStringLiteral("Response"), &receiver, SLOT(onResponse(uint, QVariantMap)));

    const QList<Filter> filters = portalFilters(file);
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("modal"), true);
    options.insert(QStringLiteral("filters"), QVariant::fromValue(filters));
    options.insert(QStringLiteral("current_filter"), QVariant::fromValue(filters.first()));
    if (file.save && !file.initialName.empty()) options.insert(QStringLiteral("current_name"), qs(file.initialName));

    QDBusMessage call = QDBusMessage::createMethodCall(
        SERVICE, OBJECT, FILE_CHOOSER, file.save ? QStringLiteral("SaveFile") : QStringLiteral("OpenFile"));
    call << QString() << qs(file.title) << options;

    // The call and the answer both arrive through the event loop, never a
    // blocking wait: the portal may be an activatable service that takes a
    // moment to start, and the window it shows must stay painted.
    QEventLoop loop;
    QTimer expiry;
    expiry.setSingleShot(true);
    QObject::connect(&expiry, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&receiver, &ResponseReceiver::done, &loop, &QEventLoop::quit);

    bool callFailed = false;
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, static_cast<int>(timeout.count())));
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, [&] {
        QDBusPendingReply<QDBusObjectPath> reply = watcher;
        if (reply.isError()) {
            callFailed = true;
            loop.quit();
            return;
        }
        // Portals older than handle_token answer on a path of their own.
        const QString answeredAt = reply.value().path();
        if (answeredAt != path) {
            bus.disconnect(SERVICE, path, REQUEST, QStringLiteral("Response"), &receiver,
                           SLOT(onResponse(uint, QVariantMap)));
            path = answeredAt;
            bus.connect(SERVICE, path, REQUEST, QStringLiteral("Response"), &receiver,
                        SLOT(onResponse(uint, QVariantMap)));
        }
    });
    expiry.start(timeout);
    if (!receiver.answered) loop.exec();
    bus.disconnect(SERVICE, path, REQUEST, QStringLiteral("Response"), &receiver, SLOT(onResponse(uint, QVariantMap)));

    if (callFailed) return {};
    if (!receiver.answered) {
        // Nobody answered in time: take the portal's window away too.
        bus.asyncCall(QDBusMessage::createMethodCall(SERVICE, path, REQUEST, QStringLiteral("Close")));
        return {PortalAnswer::Kind::Cancelled, {}};
    }
    if (receiver.response != 0) return {PortalAnswer::Kind::Cancelled, {}};
    const QStringList uris = receiver.results.value(QStringLiteral("uris")).toStringList();
    if (uris.isEmpty()) return {PortalAnswer::Kind::Cancelled, {}};
    const QUrl url(uris.first());
    // Only a local file can be read or written by the control.
    if (!url.isLocalFile()) return {PortalAnswer::Kind::Cancelled, {}};
    return {PortalAnswer::Kind::Chosen, url.toLocalFile()};
}

}  // namespace ui::qt

#include "portal.moc"
