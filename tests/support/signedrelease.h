// A release manifest signed with a key of its own and taken by a ReleaseCheck as a run takes it, for tests of
// what the check makes of the files that arrive.
#pragma once

#include "base/workfolders.h"

#include <QByteArray>
#include <QString>

#include <map>

class ReleaseCheck;

// The listed files: path in the release -> content.
using ReleaseContents = std::map<QString, QByteArray>;

// The work folders of a download into application + temporaryValue (which ends in "/").
WorkFolders downloadFolders(const QString &application, const QString &temporaryValue);

// Writes the manifest of release 2.0.0 (project type 1) listing files, and its signature, into
// folders.temporary; configures check with its key for an installation of version 1.0.0 and accepts the
// manifest. false: check.failure() says why.
bool acceptSignedRelease(ReleaseCheck &check, const WorkFolders &folders, const ReleaseContents &files);
