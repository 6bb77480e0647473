// The patch part of update-publish: for each changed file of a new release, a zstd patch from the same file of
// each kept older release, kept only when it is clearly smaller than the file; the patch list
// update/patches.txt (and its signature when the release is signed) beside them in the version's folder.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QCommandLineParser;

struct PatchRequest
{
    int olderReleases = 2;  // how many older releases patches are made from; 0: none
    QByteArray secretKey;   // signs the patch list when not empty
    bool tcpLayout = false; // leaves out a patch whose path the TCP file request cannot carry
};

void addPatchOptions(QCommandLineParser &parser);
bool readPatchOptions(const QCommandLineParser &parser, PatchRequest &request, QString &error);

// The older version folders below parent to make patches from, newest first: preferred (the one the web folder
// names now, if any) and then the folders whose names are version numbers older than version.
QStringList olderReleaseFolders(const QString &parent, const QString &version, const QString &preferred, int count);

// Writes the patches of versionRoot's files (relative paths, "/"-separated) from the older folders, replacing
// any made before; no older folder or no patch worth keeping writes nothing. false with the reason.
bool writePatches(const QString &versionRoot, const QStringList &files, const QStringList &olderRoots,
                  const PatchRequest &request, QString &error);

// The patches of a TCP release folder (<root>/<type>/<version>/) from the version folders beside it.
bool writeTcpReleasePatches(const QString &folder, const QString &version, const PatchRequest &request, QString &error);

// update-publish patches <release-folder> [--patches N]: the patches of a TCP release folder, unsigned.
int runPatchesCommand(const QStringList &arguments);
