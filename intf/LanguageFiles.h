// The language files in the capture folder's parent, through which this
// library and the suite tell each other the user's language.
#pragma once

#include <QString>

namespace language_files {

// Ours while we run: made at the set-up with the language we start in
// (only where nothing bears the name), removed at the close.
inline QString ownLanguage()
{
    return QStringLiteral("lang_ppt.ini");
}

// The change file that goes with ownLanguage(): removed at the close with
// it, so that neither is left for a later start.
inline QString ownLanguageChange()
{
    return QStringLiteral("langChanged_ppt.ini");
}

// The suite's change of language for this add-in: taken to takenBy(), read
// there, renamed on to taken() and reported.
inline QString change()
{
    return QStringLiteral("langChanged_excel.ini");
}

// Where a change goes once it has been taken; never replaced.
inline QString taken()
{
    return QStringLiteral("lang_excel.ini");
}

// Where one instance holds a change it has taken off change() while it
// reads it: a name no other program uses, so that what is read there is
// what was taken, whatever the suite does at the two names meanwhile.
inline QString takenBy(const QString &instance)
{
    return QStringLiteral(".langChanged_excel.ini.") + instance;
}

} // namespace language_files
