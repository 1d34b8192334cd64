#include "platform/profile_file.h"

#include <QCoreApplication>
#include <QLockFile>

#include <cstdio>

// Another program at config.ini, for the tests of writers side by side:
//   write PATH KEY COUNT  writes KEY=1 .. KEY=COUNT into section "s" and prints
//                         "LAST FAILED": the last value written and how many
//                         writes were refused
//   hold PATH             holds PATH's lock, prints "locked" and lets it go at
//                         the end of its standard input
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("write")) {
        const int count = args[4].toInt();
        int last = 0;
        int failed = 0;
        for (int i = 1; i <= count; ++i) {
            if (rg_profile_file::write_string(args[2], QStringLiteral("s"), args[3],
                                              QString::number(i)))
                last = i;
            else
                ++failed;
        }
        std::printf("%d %d\n", last, failed);
        return 0;
    }
    if (args.size() == 3 && args[1] == QLatin1String("hold")) {
        QLockFile lock(rg_profile_file::lock_file_path(args[2]));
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
