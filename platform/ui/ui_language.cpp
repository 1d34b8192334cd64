#include "platform/ui/ui_language.h"

#include "platform/ui/log_category.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

QLocale chinese()
{
    return QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China);
}

} // namespace

void prepare_chinese_ui()
{
    // fontconfig picks the faces for the language it is told; on a system
    // that is not Chinese, Han text would otherwise take a Japanese face.
    // An explicit setting of the operator's stays.
    if (qEnvironmentVariableIsEmpty("FC_LANG"))
        qputenv("FC_LANG", "zh-cn");
    // The engine takes its locale (error pages, Accept-Language) from here.
    QLocale::setDefault(chinese());
}

void load_chinese_translations()
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalogue : {"qt", "qtwebengine"}) {
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(chinese(), QString::fromLatin1(catalogue), QStringLiteral("_"),
                             folder)) {
            QCoreApplication::installTranslator(translator);
        } else {
            qCWarning(lc_browser) << "no Chinese translation" << catalogue << "in" << folder;
            delete translator;
        }
    }
}
