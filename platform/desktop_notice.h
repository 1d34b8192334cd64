#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>

// Tells the desktop that a search run has ended (org.freedesktop.Notifications
// on the session bus). Returns at once: the call is never waited for. No bus
// or no notification service: nothing happens but one diagnostic line in
// vexmira.notice.
void notify_run_ended(const QString& title, const QString& body);
// The same on a given bus connection; `done` hears, on this thread, whether the
// desktop took the notice.
void notify_run_ended(const QDBusConnection& bus, const QString& title, const QString& body,
                      std::function<void(bool shown)> done = {});
