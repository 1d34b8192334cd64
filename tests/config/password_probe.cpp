#include "config/config_file.h"

#include "platform/profile_file.h"

#include <QCoreApplication>
#include <QLockFile>

#include <cstdio>

// Another instance at config.ini in the folder named first:
//   FOLDER             prints what read_password gives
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
        const QByteArray password = config.read_password().toUtf8();
        std::fwrite(password.constData(), 1, password.size(), stdout);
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
