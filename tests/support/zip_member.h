#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace vex_test {

// A member of a zip file (a workbook's XML), read by Python's zipfile; null
// when there is none.
inline QByteArray zip_member(const QString& zip, const QString& member)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "sys.exit(3) if sys.argv[2] not in z.namelist() else "
                                 "sys.stdout.buffer.write(z.read(sys.argv[2]))"),
                  zip, member});
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit ||
        python.exitCode() != 0)
        return {};
    return python.readAllStandardOutput();
}

} // namespace vex_test
