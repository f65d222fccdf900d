#include "qpeapplication.h"

#include <QDir>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

QPEApplication::QPEApplication(int& argc, char** argv, Type /*type*/)
    : QApplication(argc, argv)
{
    // Translations are named after the program: mibbet_de.qm and so on.
    auto* translator = new QTranslator(this);
    if (translator->load(QLocale(), applicationName(), QStringLiteral("_"), translationsPath()))
        installTranslator(translator);
    else
        delete translator;
}

QPEApplication::~QPEApplication() = default;

QString QPEApplication::translationsPath()
{
    // bin/<app> finds share/<app>/translations beside it, both when
    // installed and in the build tree.
    return QDir::cleanPath(applicationDirPath() + QStringLiteral("/../") + QStringLiteral(QPE_TRANSLATIONS_SUBDIR)
                           + QLatin1Char('/') + applicationName() + QStringLiteral("/translations"));
}

void QPEApplication::showMainWidget(QWidget* w, bool /*nomax*/)
{
    w->show();
}

int QPEApplication::exec()
{
    return QApplication::exec();
}
