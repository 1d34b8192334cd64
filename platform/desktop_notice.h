#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

// A picture for the notices: `width` × `height` pixels, 8-bit RGBA rows
// without padding.
struct rg_notice_image {
    int width = 0;
    int height = 0;
    QByteArray rgba;
};

// Tells the desktop that a search run has ended (org.freedesktop.Notifications),
// with the program's icon and a default action: the operator choosing a notice
// of this object is heard as activated(). A call returns at once and is never
// waited for. No bus or no notification service: nothing happens but one
// diagnostic line in vexmira.notice per notice.
class rg_desktop_notice : public QObject {
    Q_OBJECT
  public:
    // The desktop id of the installed program: its icon and desktop entry.
    static const QString desktop_id;

    // On the session bus.
    explicit rg_desktop_notice(QObject* parent = nullptr);
    // On the bus at a D-Bus address ("unix:path=…"), a connection of its own.
    explicit rg_desktop_notice(const QString& bus_address, QObject* parent = nullptr);
    ~rg_desktop_notice() override;

    // Sent with every notice, for a desktop that does not know the desktop id.
    void set_image(const rg_notice_image& image) { image_ = image; }

    // `done` hears, on this thread, whether the desktop took the notice.
    void notify(const QString& title, const QString& body,
                std::function<void(bool shown)> done = {});

  signals:
    void activated();

  private:
    Q_SLOT void on_action_invoked(uint id, const QString& action);
    Q_SLOT void on_closed(uint id, uint reason);
    void listen();

    QString connection_name_; // empty: the session bus
    // The bus is first asked when the first notice goes out, not at start.
    bool listening_ = false;
    rg_notice_image image_;
    QSet<uint> shown_;
    // Chosen while a Notify of ours had not been answered.
    QSet<uint> invoked_early_;
};
