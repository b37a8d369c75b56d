// The output area's context menu speaks the locale the test runs under
// (CTest runs this program under several), once Qt's translations are
// loaded; before that it is Qt's English.
#include "startup/translations.h"

#include <QAction>
#include <QMenu>
#include <QtTest>
#include <memory>

#include "window/whole_text_edit.h"

namespace {

const QStringList english = {"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"};

// Locale (as QLocale names the user's) -> the menu's entries in its language.
const QHash<QString, QStringList> entries = {
    {"C", english},
    {"de_DE",
     {"Rückgängig", "Wiederherstellen", "Ausschneiden", "Kopieren", "Einfügen", "Löschen",
      "Alles auswählen"}},
    {"es_ES", {"Deshacer", "Rehacer", "Cortar", "Copiar", "Pegar", "Borrar", "Seleccionar todo"}},
};

// The entries of the text field's own context menu, without mnemonics,
// shortcuts or separators.
QStringList menuEntries() {
    WholeTextEdit field;
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (const QAction *action : menu->actions()) {
        if (action->isSeparator()) continue;
        texts << action->text().section(u'\t', 0, 0).remove(u'&');
    }
    return texts;
}

}  // namespace

class ToolkitTranslations : public QObject {
    Q_OBJECT

  private slots:
    void menuInTheUsersLanguage() {
        const QString locale = QLocale::system().name();
        QVERIFY2(entries.contains(locale), qPrintable("no entries known for " + locale));
        QCOMPARE(menuEntries(), english);
        useToolkitTranslations(*QCoreApplication::instance());
        QCOMPARE(menuEntries(), entries[locale]);
    }
};

QTEST_MAIN(ToolkitTranslations)
#include "translations_test.moc"
