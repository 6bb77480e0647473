// The start proof of a self-update: update-helper asks the update.exe it has just put in place ("HelperProof")
// to show that it really runs, and that update.exe answers with a small file once its log and settings are set
// up. The file names the answering process, so that no earlier answer counts.
#pragma once

#include <QString>
#include <QStringList>

namespace fileops {

// "<application folder>update/self-update-proof.txt".
QString startProofPathIn(const QString &applicationFolder);

// Whether the program file carries names::StartProofMarker: an update.exe that predates the proof does not.
bool knowsStartProof(const QString &program);

// In a helper-role run that update-helper asked for the proof, and only once the settings have been read:
// writes the proof for this process. false when it was not asked for or could not be written (logged).
bool proveStart(const QString &applicationFolder, const QStringList &arguments);

// Waits up to 2 s for update-helper to take the proof away, then removes it: the helper-role run does before it
// starts the host program, so that nothing of the self-update is left once the application runs.
void withdrawStartProof(const QString &applicationFolder);

// Whether the proof in the application folder was written by the process pid.
bool holdsStartProof(const QString &applicationFolder, qint64 pid);

} // namespace fileops
