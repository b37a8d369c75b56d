// Qt's own texts in the user's language.
//
// What Qt's widgets say themselves (the context menu of a text field: Undo,
// Redo, Cut, Copy, Paste, Delete, Select All) comes from Qt's "qtbase"
// catalogue for the user's locale (LC_ALL, LC_MESSAGES, LANG, or LANGUAGE's
// list), from the folder Qt installs its translations in (Debian's
// qt6-translations-l10n). The program's own texts are not Qt's and stay as
// they are. With no catalogue for the locale, or none installed, Qt speaks
// English as before.
#pragma once

class QCoreApplication;

// Installs the catalogue on `application`, which owns it from then on. Call
// once, after the application object exists and before any widget is made.
void useToolkitTranslations(QCoreApplication &application);
