// Fetches one of the check's small files (the version file, the manifests) in a local event loop, straight
// into its file: only a 2xx body counts, bounded in size and by the deadline of the whole check.
#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <functional>

class HttpCheckFetch
{
public:
    int transferTimeoutMs = 120000;
    QDeadlineTimer deadline{QDeadlineTimer::Forever};
    // Called with the body's percent as it arrives, when the server announces its length.
    std::function<void(int)> onPercent;
    // A file the server need not have (the patch list): a failure is logged at info level, not as an error.
    bool optional = false;

    // false when the file could not be fetched whole; failure() says why, and no part of it is left.
    bool fetch(const QString &url, const QString &localPath, qint64 maxBytes);
    QString failure() const { return failureText; }

private:
    QString failureText;
};
