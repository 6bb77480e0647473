// The fleet part of update-publish: "recall" points the installations back to an earlier release, "rollout"
// grows the share of installations a staged release is offered to, and --share makes an HTTP publication a
// staged one. Both layouts: an HTTP web folder (it holds update.ini) and a TCP release folder of one project
// type (FOLDER/<type>, it holds latest.txt).
#pragma once

#include <QString>
#include <QStringList>

class QCommandLineParser;

// update-publish recall <folder> <version> [--folder NAME] [--sign KEYFILE --type N [--expires-in DAYS]]
int runRecallCommand(const QStringList &arguments);

// update-publish rollout <folder> <version> --share PERCENT
int runRolloutCommand(const QStringList &arguments);

// --share PERCENT of a publication into a web folder.
void addShareOption(QCommandLineParser &parser);
// The share asked for: 100 without the option, 0 (with error) for a share that is no whole percent 1 to 100.
int readShareOption(const QCommandLineParser &parser, QString &error);

// For a publication with a share below 100: the staged update.ini (stagedFile) is the web folder's own with
// the new release in [Rollout], so that [Version] keeps naming the release before. false with the reason.
bool writeStagedVersionFile(const QString &stagedFile, const QString &webFolder, const QString &version,
                            const QString &folder, int share, QString &error);
