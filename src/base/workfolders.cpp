/*
 * Derives an installation's work folders from its configuration, keeping the raw values for the
 * path rules.
 */
#include "base/workfolders.h"

#include "base/pathrules.h"
#include "config/configstore.h"

WorkFolders WorkFolders::fromConfig(const ConfigStore &config, const QString &applicationFolder)
{
    WorkFolders folders;
    folders.application = applicationFolder;
    folders.temporaryValue = config.tempPath();
    folders.backupValue = config.backupPath();
    folders.logValue = config.logPath();
    // Plain concatenation: "/app/" and "tmp" give "/app/tmp/", and an empty value gives the
    // application folder itself.
    folders.temporary = withTrailingSlash(applicationFolder + folders.temporaryValue);
    folders.backup = withTrailingSlash(applicationFolder + folders.backupValue);
    return folders;
}

bool WorkFolders::downloadIsInstallation() const
{
    return reachesApplicationFolder(temporaryValue);
}
