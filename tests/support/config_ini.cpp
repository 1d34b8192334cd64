#include "tests/support/config_ini.h"

#include <QDir>
#include <QFile>

namespace vex_test {

namespace {

QString config_path(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("config.ini"));
}

} // namespace

bool write_config_ini(const QString& folder, const config_ini& values)
{
    const QString end = QStringLiteral("\r\n");
    QString text = QStringLiteral("[程序配置]\r\nPortalUrl=") + values.portal_url + end;
    if (values.zoom_factor)
        text += QStringLiteral("MB=") + *values.zoom_factor + end;
    if (values.ca_file)
        text += QStringLiteral("CaFile=") + *values.ca_file + end;
    if (values.user_name || values.password)
        text += QStringLiteral("[用户配置]") + end;
    if (values.user_name)
        text += QStringLiteral("user=") + *values.user_name + end;
    if (values.password)
        text += QStringLiteral("Password=") + *values.password + end;
    QFile file(config_path(folder));
    const QByteArray bytes = text.toUtf8();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

QString read_config_ini(const QString& folder)
{
    QFile file(config_path(folder));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace vex_test
