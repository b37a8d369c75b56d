/*
 * Looks for the catalogue by the user's locale, for instance qtbase_de_AT and then qtbase_de, and
 * installs it, or deletes the translator when none loads.
 */
#include "startup/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

void useToolkitTranslations(QCoreApplication &application) {
    auto *catalogue = new QTranslator(&application);
    if (catalogue->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(catalogue);
    else
        delete catalogue;
}
