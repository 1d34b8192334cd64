#include "config/config_file.h"

#include <QCoreApplication>

#include <cstdio>

// Prints what read_password gives for config.ini in the folder named first.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    const QByteArray password =
        rg_PeiZhiWenJian2(QString::fromLocal8Bit(argv[1])).read_password().toUtf8();
    std::fwrite(password.constData(), 1, password.size(), stdout);
    return 0;
}
