// How one run of update.exe ended, and the small JSON file "update/last-run.json" that keeps it for the host
// program to read at its next start.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

struct RunOutcome
{
    enum class Kind {
        Unknown,        // the run does not know how it ends (it handed a self-update over to the helper)
        Installed,      // the update is in place
        NoUpdate,       // the check found nothing to download
        CheckFailed,    // no channel, or the check could not tell whether an update exists
        DownloadFailed, // failed, cancelled, or its windows closed first; nothing was changed
        Refused,        // the signature check refused the manifest or a file; nothing was changed
        RolledBack,     // the update was not applied (rolled back, or could not start); the old version stands
        RollbackFailed, // the apply failed and so did its rollback: the installation needs a look
        SetUpFailed,    // the controller could not be set up (system.cfg missing or wrong, ...)
    };

    Kind kind = Kind::Unknown;
    QString fromVersion; // installed before the run
    QString toVersion;   // offered by the server; empty when none was
    QString reason;      // why it failed; empty on success
    QString channel;     // "tcp", "http" or empty when no channel answered
    int exitCode = 0;
    QDateTime time; // UTC

    // "installed", "no-update", "check-failed", ...; empty for Unknown.
    static QString kindName(Kind kind);
    // "<application folder>update/last-run.json".
    static QString pathIn(const QString &applicationFolder);

    // The file's text: one JSON object with the members outcome, from, to, reason, time (ISO 8601, UTC to the
    // second), exitCode and channel. A user name and password in an address are left out of the reason.
    QByteArray toJson() const;
};

// Writes the outcome into the application folder's "update/" folder, whole or not at all. A folder that does
// not exist is made unless mayCreateFolder is false (a set-up that failed may not be an installation at all).
// A failure is logged as a warning and changes nothing else. Unknown removes an earlier run's file instead, which
// would be taken for this run's outcome.
bool writeRunOutcome(const QString &applicationFolder, const RunOutcome &outcome, bool mayCreateFolder = true);
