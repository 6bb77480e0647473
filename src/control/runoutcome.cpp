/*
 * Turns the end of a run into a small JSON file below the application folder, or removes that file
 * when the end is unknown. writeRunOutcome drives the work: pathIn gives the target, toJson builds
 * the text with the help of kindName, and a durable write puts it on disk. No state is kept
 * between calls. Failures come back as false, with a warning in the log unless the folder is
 * missing and may not be made.
 */
#include "control/runoutcome.h"

#include "base/urljoin.h"

#include "base/logging.h"
#include "config/constants.h"
#include "fileops/durablefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

} // namespace

QString RunOutcome::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Unknown:
        break;
    case Kind::Installed:
        return QStringLiteral("installed");
    case Kind::NoUpdate:
        return QStringLiteral("no-update");
    case Kind::CheckFailed:
        return QStringLiteral("check-failed");
    case Kind::DownloadFailed:
        return QStringLiteral("download-failed");
    case Kind::Refused:
        return QStringLiteral("refused");
    case Kind::RolledBack:
        return QStringLiteral("rolled-back");
    case Kind::RollbackFailed:
        return QStringLiteral("rollback-failed");
    case Kind::SetUpFailed:
        return QStringLiteral("set-up-failed");
    }
    return QString();
}

// Joined without a separator, so applicationFolder must end in a slash: "C:/App/" gives
// "C:/App/update/last-run.json".
QString RunOutcome::pathIn(const QString &applicationFolder)
{
    return applicationFolder + texts::UpdateFolder + texts::LastRunJson;
}

QByteArray RunOutcome::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("outcome"), kindName(kind));
    object.insert(QStringLiteral("from"), fromVersion);
    object.insert(QStringLiteral("to"), toVersion);
    // The file is read by another program and may be shown to the user: an address's user and password never
    // reach it.
    object.insert(QStringLiteral("reason"), withoutCredentials(reason));
    object.insert(QStringLiteral("time"), time.toUTC().toString(Qt::ISODate));
    object.insert(QStringLiteral("exitCode"), exitCode);
    object.insert(QStringLiteral("channel"), channel);
    return QJsonDocument(object).toJson();
}

bool writeRunOutcome(const QString &applicationFolder, const RunOutcome &outcome, bool mayCreateFolder)
{
    const QString path = RunOutcome::pathIn(applicationFolder);
    const QString folder = QFileInfo(path).absolutePath();
    // Unknown never gets as far as toJson here. A file that is already absent counts as success;
    // only a failed removal returns false.
    if (outcome.kind == RunOutcome::Kind::Unknown) {
        if (QFileInfo(path).isFile() && !QFile::remove(path)) {
            logWarn(QStringLiteral("Cannot remove the outcome of the last run: ") + QDir::toNativeSeparators(path));
            return false;
        }
        return true;
    }
    if (!mayCreateFolder && !QFileInfo(folder).isDir())
        return false;
    // This text stands when mkpath fails, since && then skips the write that is handed error.
    QString error = QStringLiteral("cannot make the folder");
    if (QDir().mkpath(folder) && fileops::writeFileDurably(path, outcome.toJson(), error))
        return true;
    logWarn(QStringLiteral("Cannot write the outcome of this run: %1 (%2)").arg(QDir::toNativeSeparators(path), error));
    return false;
}
