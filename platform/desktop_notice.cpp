#include "platform/desktop_notice.h"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <utility>

// QtCriticalMsg: off until a rule turns it on, like every other category.
Q_LOGGING_CATEGORY(lc_notice, "vexmira.notice", QtCriticalMsg)

namespace {

// The icon installed beside the program (cmake --install), when there is one.
QString program_icon()
{
    const QFileInfo icon(QDir(QCoreApplication::applicationDirPath()),
                         QStringLiteral("vexmira.png"));
    return icon.isFile() ? QUrl::fromLocalFile(icon.absoluteFilePath()).toString() : QString();
}

} // namespace

void notify_run_ended(const QString& title, const QString& body)
{
    notify_run_ended(QDBusConnection::sessionBus(), title, body);
}

void notify_run_ended(const QDBusConnection& bus, const QString& title, const QString& body,
                      std::function<void(bool shown)> done)
{
    if (!bus.isConnected()) {
        qCWarning(lc_notice) << "no session bus for the desktop notice:" << bus.lastError().name();
        if (done)
            done(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    // (-1: the server's default).
    call << QStringLiteral("Vexmira") << 0u << program_icon() << title << body << QStringList()
         << QVariantMap() << -1;
    // A name nobody owns is refused by the bus itself rather than started.
    call.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         const QDBusPendingReply<uint> reply = *finished;
                         if (reply.isError())
                             qCWarning(lc_notice)
                                 << "the desktop notice was not shown:" << reply.error().name();
                         finished->deleteLater();
                         if (done)
                             done(!reply.isError());
                     });
}
