#include "config/config_file.h"

#include "platform/profile_file.h"
#include "tests/support/password_waits.h"

#include <QCoreApplication>
#include <QLockFile>

#include <cstdio>

// Another instance at config.ini in the folder named first:
//   FOLDER             prints what a page would be filled with, once the
//                      keyring has answered (exit 1 when it never does)
//   FOLDER zoom COUNT  writes the zoom factors 1 .. COUNT
//   FOLDER hold        holds config.ini's lock, prints "locked" and lets it go
//                      at the end of its standard input
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 2;
    const rg_PeiZhiWenJian2 config(args[1]);
    if (args.size() == 2) {
        const std::optional<QString> password = vex_test::read_password_and_wait(config);
        if (!password)
            return 1;
        const QByteArray bytes = password->toUtf8();
        std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
        return 0;
    }
    if (args.size() == 4 && args[2] == QLatin1String("zoom")) {
        const int count = args[3].toInt();
        for (int i = 1; i <= count; ++i)
            config.write_zoom_factor(i);
        return 0;
    }
    if (args.size() == 3 && args[2] == QLatin1String("hold")) {
        QLockFile lock(rg_profile_file::lock_file_path(config.config_path()));
        if (!lock.lock())
            return 1;
        std::printf("locked\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    return 2;
}
