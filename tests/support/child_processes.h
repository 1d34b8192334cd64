#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <list>
#include <utility>

namespace vex_test {

// Processes of one program that a test starts; they go when the test ends,
// whatever it ends with: each has its standard input closed and a minute to
// finish, and is killed after that.
class child_processes {
  public:
    explicit child_processes(QString program) : program_(std::move(program)) {}
    ~child_processes()
    {
        for (QProcess& process : processes_) {
            process.closeWriteChannel();
            if (!process.waitForFinished(60000))
                process.kill();
            process.waitForFinished(-1);
        }
    }
    child_processes(const child_processes&) = delete;
    child_processes& operator=(const child_processes&) = delete;

    QProcess& start(const QStringList& arguments)
    {
        QProcess& process = processes_.emplace_back();
        process.start(program_, arguments);
        return process;
    }

  private:
    QString program_;
    std::list<QProcess> processes_;
};

} // namespace vex_test
