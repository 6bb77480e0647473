// The work folders of one installation, fixed once from the configuration and handed to whatever works in them.
#pragma once

#include <QString>

class ConfigStore;

struct WorkFolders
{
    QString application; // the application folder, ending in "/"
    QString temporary;   // where the download lands, ending in "/"
    QString backup;      // what the download replaces is saved here, ending in "/"

    // The configured [Paths] values, which the safety rules of the path-rule module judge.
    QString temporaryValue;
    QString backupValue;
    QString logValue; // [Paths] Log: the log file lies there

    // applicationFolder ends in "/"; the work folders are [Paths] Temp and Backup below it.
    static WorkFolders fromConfig(const ConfigStore &config, const QString &applicationFolder);

    // When [Paths] Temp reaches the application folder the download was written straight into the installation.
    bool downloadIsInstallation() const;
};
