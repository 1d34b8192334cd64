#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vex_test {

// One request as the demo portal logged it.
struct demo_portal_request {
    QString time;       // UTC, "2024-05-01T08:00:00.123Z"
    int connection = 0; // 1 for the first connection the portal accepted
    int remote_port = 0;
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray path;
    QList<QByteArray> header_lines; // "Name: value", ordered by name, not as sent
    QByteArray body;                // a sign-in's password shows as "***"
    int load_process = 0; // 1 for the first /ass/outerOrder/load-process request; 0 elsewhere

    // First value of the named header (case-insensitive); empty when absent.
    QByteArray header(QByteArrayView name) const;
};

// The built demo portal as a child process on 127.0.0.1, on a port the
// kernel picks, logging to a file of its own temporary directory. Starts in
// the constructor; stops (SIGTERM) in the destructor at the latest.
class demo_portal_process {
  public:
    // `arguments` come after --port, --port-file and --log, e.g.
    // {"--fault", "1=status:502", "--name", "张三"}.
    explicit demo_portal_process(const QStringList& arguments = {});
    ~demo_portal_process();
    demo_portal_process(const demo_portal_process&) = delete;
    demo_portal_process& operator=(const demo_portal_process&) = delete;

    // Listening; otherwise error() says why.
    bool started() const { return port_ != 0; }
    QString error() const { return error_; }
    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port>", "https://…" with --tls; no trailing "/".
    QString base_url() const;
    QString log_path() const;

    // Every request logged so far, in the order the portal received them.
    QList<demo_portal_request> requests() const;

    // Sends SIGTERM and waits; the exit code, or -1 when it crashed or did
    // not end within 15 s (it is then killed). Later calls give the same.
    int stop();

  private:
    QTemporaryDir dir_;
    QProcess process_;
    bool tls_ = false;
    quint16 port_ = 0;
    QString error_;
    bool stopped_ = false;
    int exit_code_ = -1;
};

} // namespace vex_test
