// The apply journal: a small file in the application folder's "update/" folder that says which update is
// being applied, with which work folders, how far it has come, what it replaces and what it creates. It is
// written before the first installed file is backed up and removed when the update is wholly in place or
// wholly undone, so the next start of the tool can finish or undo an apply that was cut off.
#pragma once

#include "base/workfolders.h"

#include <QString>
#include <QStringList>

#include <optional>

struct ApplyJournal
{
    enum class State {
        BackingUp, // installed files are being saved; none is touched yet
        Replacing, // the backup is complete and durable; installed files are being replaced
        Replaced,  // every new file is in place and durable; only the clean-up is left
        Helper,    // as Replaced, but the update helper still has to put the new update.exe in place
        Done,      // the helper-role run has confirmed the self-update; only the clean-up is left
    };

    State state = State::BackingUp;
    WorkFolders folders; // absolute, as this run used them
    QString fromVersion;
    QString toVersion;
    // Paths relative to the application folder. replaced: installed files that the update writes over,
    // each saved below the backup folder at the same path before it is touched. created: files and
    // folders (ending in "/") that did not exist, parents before children.
    QStringList replaced;
    QStringList created;
    // removed: those of replaced that the update deletes instead of writing over (files a release dropped,
    // files where a folder goes). removedFolders: folders ("/" at the end) those leave empty, deepest first.
    // A journal of an older tool has neither: nothing of it is removed.
    QStringList removed;
    QStringList removedFolders;

    // "<application folder>update/apply-journal.json".
    static QString pathIn(const QString &applicationFolder);
    static std::optional<ApplyJournal> load(const QString &applicationFolder);
    // Removes the journal of the application folder (a file operation of the apply).
    static bool remove(const QString &applicationFolder);

    // Writes the journal through a temporary file that is synced and renamed over the old one. A failure is
    // logged with the system's reason and, when failure is not null, given there as logged.
    bool save(QString *failure = nullptr) const;
    // save() in the new state.
    bool moveTo(State next);

    static QString stateName(State state);
};

// The name beside an installed file under which its new content is written before the rename.
QString stagedPathFor(const QString &path);
