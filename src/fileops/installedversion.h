// The installed version: [General] Version of system.cfg, which the TCP check sends, and [Version] Version
// of "update/update.ini", which the HTTP check compares. An applied update sets both; a rollback puts both back.
#pragma once

#include "base/workfolders.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace fileops {

// The INI text with key set to value in the first of the sections (spellings, tried in order) that holds the
// key, else added to the first of them that exists, else in a new section named by the last spelling. Every
// other byte stays as it was: comments, order, line ends, the rest of the edited line.
QByteArray withIniValue(const QByteArray &text, const QStringList &sections, const QString &key, const QString &value);

// Whether a text can stand as an INI value as it is and reads back unchanged.
bool isPlainIniValue(const QString &value);

// Sets one key of an INI file (created when missing) through a temporary file renamed over it.
bool setIniValue(const QString &path, const QStringList &sections, const QString &key, const QString &value,
                 QString &error);

// After the download has replaced the installation: saves system.cfg into the backup folder (unless the backup
// holds it already), then writes version to [General] Version of system.cfg and to [Version] Version of
// "update/update.ini". False with error when version cannot be written, and then the caller rolls back.
bool recordInstalledVersion(const WorkFolders &folders, const QString &version, QString &error);

// Whether the version file is this update's own: the backup holds the system.cfg saved when the update's
// version was recorded, but no version file, so the installation had none before. A rollback then removes it,
// as it puts the saved one back otherwise.
bool versionFileIsNew(const WorkFolders &folders);
void removeVersionFile(const WorkFolders &folders);

} // namespace fileops
