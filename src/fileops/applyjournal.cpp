/*
 * Turns an apply journal into JSON and back, so that a later start can read how far an apply had
 * come. save() writes the whole object under the path that pathIn() builds, and moveTo() wraps it
 * to advance the state. load() reverses this, rejects content it cannot recognise and shifts the
 * work folders when the installation has moved. Both directions share the key strings and the
 * names from stateName(), so a change to one side needs the same change to the other.
 */
#include "fileops/applyjournal.h"

#include "base/logging.h"
#include "config/constants.h"
#include "fileops/durablefile.h"
#include "fileops/failurereason.h"
#include "fileops/faultinjection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// load() recognises just the states listed here, so a new enumerator must be added both here and
// in stateName(). Its name must not be empty, or a file without a "state" key would match it.
const ApplyJournal::State allStates[] = {ApplyJournal::State::BackingUp, ApplyJournal::State::Replacing,
                                         ApplyJournal::State::Replaced, ApplyJournal::State::Helper,
                                         ApplyJournal::State::Done};

QJsonArray toArray(const QStringList &list)
{
    QJsonArray array;
    for (const QString &item : list)
        array.append(item);
    return array;
}

// A missing key or a value that is no array gives an empty list, which is how journals without the
// removal lists still load.
QStringList toList(const QJsonValue &value)
{
    QStringList list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &item : array)
        list.append(item.toString());
    return list;
}

} // namespace

// These strings are the stored format: renaming one makes journals already on disk unreadable to
// load().
QString ApplyJournal::stateName(State state)
{
    switch (state) {
    case State::BackingUp:
        return QStringLiteral("backing-up");
    case State::Replacing:
        return QStringLiteral("replacing");
    case State::Replaced:
        return QStringLiteral("replaced");
    case State::Helper:
        return QStringLiteral("helper");
    case State::Done:
        return QStringLiteral("done");
    }
    return QString();
}

// Plain concatenation, so applicationFolder must end in "/".
QString ApplyJournal::pathIn(const QString &applicationFolder)
{
    return applicationFolder + texts::UpdateFolder + texts::ApplyJournalJson;
}

std::optional<ApplyJournal> ApplyJournal::load(const QString &applicationFolder)
{
    QFile file(pathIn(applicationFolder));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Malformed JSON gives an empty object here; its state then matches no name and the check
    // further down rejects it.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    ApplyJournal journal;
    bool known = false;
    for (State state : allStates) {
        if (object.value(QStringLiteral("state")).toString() == stateName(state)) {
            journal.state = state;
            known = true;
        }
    }
    journal.folders.application = object.value(QStringLiteral("application")).toString();
    journal.folders.temporary = object.value(QStringLiteral("temporary")).toString();
    journal.folders.backup = object.value(QStringLiteral("backup")).toString();
    journal.folders.temporaryValue = object.value(QStringLiteral("temporaryValue")).toString();
    journal.folders.backupValue = object.value(QStringLiteral("backupValue")).toString();
    journal.fromVersion = object.value(QStringLiteral("from")).toString();
    journal.toVersion = object.value(QStringLiteral("to")).toString();
    journal.replaced = toList(object.value(QStringLiteral("replaced")));
    journal.created = toList(object.value(QStringLiteral("created")));
    journal.removed = toList(object.value(QStringLiteral("removed")));
    journal.removedFolders = toList(object.value(QStringLiteral("removedFolders")));
    // An empty application folder must not get past this point: every path starts with an empty
    // string, so the prefix test below would match any work folder.
    if (!known || journal.folders.application.isEmpty()) {
        // Written whole or not at all, so this is no journal of ours; keep it for a person to look at.
        logError(QStringLiteral("Unreadable apply journal: ") + file.fileName());
        return std::nullopt;
    }
    // An installation moved since: its work folders moved with it.
    WorkFolders &folders = journal.folders;
    if (folders.application != applicationFolder) {
        logWarn(QStringLiteral("The apply journal was written in ") + folders.application +
                QStringLiteral("; the installation is now ") + applicationFolder);
        // With "/old/" moved to "/new/", "/old/work/" keeps its tail "work/" and becomes
        // "/new/work/". A work folder outside the old application folder keeps its path. Only the
        // loaded object changes; the file keeps the old paths until the next save().
        for (QString *folder : {&folders.temporary, &folders.backup}) {
            if (folder->startsWith(folders.application))
                *folder = applicationFolder + folder->mid(folders.application.size());
        }
        folders.application = applicationFolder;
    }
    return journal;
}

// A journal that is already gone counts as removed, so a repeated clean-up succeeds.
bool ApplyJournal::remove(const QString &applicationFolder)
{
    const QString path = pathIn(applicationFolder);
    const bool removed = !QFileInfo::exists(path) || QFile::remove(path);
    fileops::applyStepDone();
    return removed;
}

bool ApplyJournal::save(QString *failure) const
{
    QJsonObject object;
    object.insert(QStringLiteral("state"), stateName(state));
    object.insert(QStringLiteral("application"), folders.application);
    object.insert(QStringLiteral("temporary"), folders.temporary);
    object.insert(QStringLiteral("backup"), folders.backup);
    object.insert(QStringLiteral("temporaryValue"), folders.temporaryValue);
    object.insert(QStringLiteral("backupValue"), folders.backupValue);
    object.insert(QStringLiteral("from"), fromVersion);
    object.insert(QStringLiteral("to"), toVersion);
    object.insert(QStringLiteral("replaced"), toArray(replaced));
    object.insert(QStringLiteral("created"), toArray(created));
    object.insert(QStringLiteral("removed"), toArray(removed));
    object.insert(QStringLiteral("removedFolders"), toArray(removedFolders));

    const QString path = pathIn(folders.application);
    // The result is not checked: if the folder cannot be made, the write below fails and reports
    // it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QString error;
    if (!fileops::writeFileDurably(path, QJsonDocument(object).toJson(), error)) {
        const QString message = fileops::withReason(QStringLiteral("Cannot write the apply journal: ") + path, error);
        logError(message);
        if (failure)
            *failure = message;
        return false;
    }
    // This write is counted only by applyStepDone() below, hence the 1 added: after four counted
    // operations it logs 5.
    logDebug(QStringLiteral("Apply journal %1 after file operation %2")
                 .arg(stateName(state))
                 .arg(fileops::applyStepCount() + 1));
    fileops::applyStepDone();
    return true;
}

bool ApplyJournal::moveTo(State next)
{
    // save() writes the member, so the new state has to be set first. If the write fails, the old
    // state returns and the caller's object does not claim progress that was not recorded.
    const State previous = state;
    state = next;
    if (save())
        return true;
    state = previous;
    return false;
}

// "a.dll" is staged as "a.dll.update-new". rollbackApply() derives the same name to delete what a
// cut-off run left behind.
QString stagedPathFor(const QString &path)
{
    return path + QStringLiteral(".update-new");
}
