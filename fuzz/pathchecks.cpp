#include "pathchecks.h"

#include "fuzzsupport.h"

#include "base/pathrules.h"
#include "base/workfolders.h"
#include "tcp/tcpclient.h"

#include <QDir>

void checkWriterDestination(const QString &filePath, const QString &fileName)
{
    // The writer refuses what fails this; what passes is joined to the temporary folder.
    if (!isContainedRelativePath(filePath) || !isContainedRelativePath(fileName))
        return;
    static const QString temporary = [] {
        const QString folder = fuzzScratchFolder() + QStringLiteral("/app/tmp/");
        return folder;
    }();
    const QString destination = QUpdateTcpClient::receivedFilePath(temporary, {filePath, fileName});
    const QString unified = QDir::cleanPath(QString(destination).replace(QLatin1Char('\\'), QLatin1Char('/')));
    // An empty or "." name may name the folder itself, which no file write can open; nothing may lie outside.
    const QString root = QDir::cleanPath(temporary);
    FUZZ_CHECK(unified == root || unified.startsWith(root + QLatin1Char('/')),
               QStringLiteral("\"%1\" + \"%2\" is written at %3").arg(filePath, fileName, unified));
}
