// The language files one instance shares with the suite: their folder (the
// capture folder's parent, else the capture folder), lang_ppt.ini made at
// the set-up, the suite's changes taken into lang_excel.ini and reported,
// and the removal at the close.
//
// Made when the interface object sets the hand-over up, in the host's
// thread; from then on used by the polling thread's checks alone, and by
// the host's thread again at the close, once that thread has ended.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

#include "base/SharedFile.h"

namespace language_files {

class LanguageExchange
{
public:
    // A language a check reports: a change it took into lang_excel.ini, or
    // one that stays at its name because it cannot go there (lang_excel.ini
    // stands), reported at every check while it stays.
    struct Report
    {
        QString language;
        bool taken = false;
    };
    using Reporter = std::function<void(const Report &)>;

    // The language in force, asked whenever lang_ppt.ini is to be made.
    using CurrentLanguage = std::function<QString()>;

    // Points where the suite may act in the middle of a check; tests play
    // the suite there.
    struct Seams
    {
        // After the look at the change file, before it is taken.
        std::function<void()> beforeTake;
        // After the change was taken to a name of ours, before it is read
        // there.
        std::function<void()> afterTake;
    };

    // How long a change may stand at another instance's name of its own
    // before it is taken for one that instance's end left there: a take
    // holds it for a few system calls.
    static constexpr std::chrono::milliseconds kStrandedAfter{10000};

    // Nothing is touched until setUp() or a check.
    LanguageExchange(const QString &captureFolder, CurrentLanguage currentLanguage, Seams seams = Seams(),
                     std::chrono::milliseconds strandedAfter = kStrandedAfter);

    // The folder the files are in, or, before one was found, the one looked
    // for first.
    QString folderPath() const;
    bool isSetUp() const { return folder.isOpen(); }

    // Finds the folder (the capture folder's parent, else the capture folder
    // itself) and makes lang_ppt.ini there. Where neither is there yet, the
    // checks try again; each cause is logged once.
    void setUp();

    // One language check: the set-up tried again while it waits, the folder
    // opened again should another now stand at its path, and a change the
    // suite left taken and reported.
    void check(const Reporter &report);

    // At the close: lang_ppt.ini and langChanged_ppt.ini removed.
    void tearDown();

private:
    void makeOwnLanguage();
    void followReplacedFolder();
    void lookForStranded();
    void putBackStranded();
    void handOn(const Reporter &report);
    void logFailedTake(int error);

    const QString captureFolder;
    const CurrentLanguage currentLanguage;
    const Seams seams;
    const QString privateName;
    const std::chrono::milliseconds strandedAfter;
    shared_file::Folder folder;
    // The set-up waits for a folder that is not there yet.
    bool waiting = false;
    // Other instances' names of their own with a change at them, seen when
    // the folder was opened, and when.
    QStringList stranded;
    std::chrono::steady_clock::time_point strandedSeen;
    // What was logged of the folders' causes, once each; and of the causes
    // that keep a change from being taken, once each until a take succeeds.
    QStringList folderCauses;
    QStringList takeCauses;
};

} // namespace language_files
