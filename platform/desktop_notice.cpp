/*
 * Shows desktop notices through the notification server on D-Bus and reports a click on one of
 * them as activated(). notify() subscribes to the server's signals, then sends the message without
 * waiting; the reply brings the notice's id, which is kept in shown_ to recognise later signals. A
 * click signalled before that reply is handled waits in invoked_early_.
 */
#include "platform/desktop_notice.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

#include <utility>

// QtCriticalMsg: off until a rule turns it on, like every other category.
Q_LOGGING_CATEGORY(lc_notice, "vexmira.notice", QtCriticalMsg)

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// Sent with the notice and compared when an action comes back, so both uses must share it. By the
// notification specification this key stands for a click on the notice itself.
const QString default_action = QStringLiteral("default");

// An empty name means the shared session bus; otherwise it is the private connection that the
// second constructor opened.
QDBusConnection bus_of(const QString& connection_name)
{
    return connection_name.isEmpty() ? QDBusConnection::sessionBus()
                                     : QDBusConnection(connection_name);
}

// The "image-data" hint: (iiibiiay) width, height, row stride, alpha, bits per
// sample, channels, pixels.
QVariant image_hint(const rg_notice_image& image)
{
    // The order and types of the fields are the wire format. Pixels are 4 bytes without padding
    // between rows, so a 64-pixel-wide image has a stride of 256.
    QDBusArgument argument;
    argument.beginStructure();
    argument << image.width << image.height << image.width * 4 << true << 8 << 4 << image.rgba;
    argument.endStructure();
    return QVariant::fromValue(argument);
}

} // namespace

const QString rg_desktop_notice::desktop_id = QStringLiteral("org.vexmira.Vexmira");

rg_desktop_notice::rg_desktop_notice(QObject* parent) : QObject(parent) {}

// The random part of the name gives each object its own connection, so closing one leaves the
// others open.
rg_desktop_notice::rg_desktop_notice(const QString& bus_address, QObject* parent)
    : QObject(parent), connection_name_(QStringLiteral("vexmira-notice-") +
                                        QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    QDBusConnection::connectToBus(bus_address, connection_name_);
}

rg_desktop_notice::~rg_desktop_notice()
{
    // Only a private connection is closed. The session bus is shared with the rest of the process.
    if (!connection_name_.isEmpty())
        QDBusConnection::disconnectFromBus(connection_name_);
}

void rg_desktop_notice::listen()
{
    if (std::exchange(listening_, true))
        return;
    QDBusConnection bus = bus_of(connection_name_);
    if (!bus.isConnected())
        return;
    // The slots are found by name and signature at run time, so their parameters must match the
    // signal's D-Bus types.
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                SLOT(on_action_invoked(uint, QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                SLOT(on_closed(uint, uint)));
}

void rg_desktop_notice::notify(const QString& title, const QString& body,
                               std::function<void(bool shown)> done)
{
    // Comes before the message is sent, so that a quick click is not missed.
    listen();
    QDBusConnection bus = bus_of(connection_name_);
    if (!bus.isConnected()) {
        qCWarning(lc_notice) << "no session bus for the desktop notice:" << bus.lastError().name();
        // Without a bus `done` runs before notify() returns; otherwise it runs later, from the
        // reply.
        if (done)
            done(false);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), desktop_id);
    // The picture goes along only if the buffer has exactly the size its dimensions imply, 16384
    // bytes for 64 by 64. Otherwise the notice is sent without it.
    if (image_.width > 0 && image_.height > 0 &&
        image_.rgba.size() == qsizetype(image_.width) * image_.height * 4)
        hints.insert(QStringLiteral("image-data"), image_hint(image_));
    // app_name, replaces_id, app_icon, summary, body, actions (key, label),
    // hints, expire_timeout (-1: the server's default).
    call << QStringLiteral("Vexmira") << 0u << desktop_id << title << body
         << QStringList{default_action, QStringLiteral("显示主窗口")} << hints << -1;
    // A name nobody owns is refused by the bus itself rather than started.
    call.setAutoStartService(false);
    // A child of this object, so the handler and its `this` do not outlive it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, done = std::move(done)](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<uint> reply = *finished;
                finished->deleteLater();
                if (reply.isError())
                    qCWarning(lc_notice)
                        << "the desktop notice was not shown:" << reply.error().name();
                else
                    shown_.insert(reply.value());
                // The operator may have chosen it before its id came back.
                const bool chosen = !reply.isError() && invoked_early_.contains(reply.value());
                invoked_early_.clear();
                if (done)
                    done(!reply.isError());
                // Emitted after `done`, so the caller learns that the notice was shown before it
                // learns of the click.
                if (chosen)
                    emit activated();
            });
}

void rg_desktop_notice::on_action_invoked(uint id, const QString& action)
{
    // The server's signals reach every program on the bus: only ours count.
    if (action != default_action)
        return;
    // An unknown id is either another program's notice or ours with its reply still pending. It is
    // kept until the next reply is handled.
    if (shown_.contains(id))
        emit activated();
    else
        invoked_early_.insert(id);
}

void rg_desktop_notice::on_closed(uint id, uint)
{
    // A closed notice can no longer be chosen. Ids that are not ours are not in the set, and
    // removing them does nothing.
    shown_.remove(id);
}
