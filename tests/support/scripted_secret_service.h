#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vex_test {

// A private session bus (its own dbus-daemon, nothing activated on it) with,
// unless told otherwise, the scripted Secret Service of
// scripted_secret_service.py on it. Both end with the object, or with the
// test process.
class scripted_secret_service {
  public:
    struct options {
        QString keyring = QStringLiteral("none");  // "none", "locked" or "unlocked"
        QString prompt = QStringLiteral("accept"); // "accept", "dismiss" or "never"
        int prompt_delay_ms = 0;
        bool silent = false;     // owns the name, answers nothing
        bool no_service = false; // the bus alone
    };

    explicit scripted_secret_service(const options& how);
    ~scripted_secret_service();
    scripted_secret_service(const scripted_secret_service&) = delete;
    scripted_secret_service& operator=(const scripted_secret_service&) = delete;

    bool started() const { return started_; }
    QString error() const { return error_; }
    QString bus_address() const { return address_; }
    // The environment of a process that is to use this bus.
    QProcessEnvironment environment() const;
    // What the service was asked so far, one call a line.
    QStringList calls() const;
    // Locks the default keyring, as the desktop does after a while.
    bool lock_keyring() const { return lock_keyring_on(address_); }
    static bool lock_keyring_on(const QString& bus_address);

  private:
    QTemporaryDir dir_;
    QProcess bus_;
    QProcess service_;
    QString address_;
    QString error_;
    bool started_ = false;
};

// One case of the running test binary in a process of its own, with `env`
// on top of this process's environment; in_child_case() is true there.
struct child_case_result {
    int exit_code = -1;
    QByteArray output;
    bool passed() const;
};
child_case_result run_child_case(const QString& filter, const QProcessEnvironment& env,
                                 int timeout_ms);
bool in_child_case();
// In a child case: waits until the service of the parent's environment has
// been asked `call` (a line of calls()); false when it was not within limit_ms.
bool wait_for_service_call(const QString& call, int limit_ms);

} // namespace vex_test
