#include "fileops/selfupdatetrial.h"

#include "fileops/applyjournal.h"
#include "fileops/selfupdateproof.h"

#include <QFileInfo>

#include <optional>

namespace {

// How often the proof file is looked for: far below what a start takes, far above what it costs.
constexpr int PollMs = 10;
// A killed program is gone at once; the bound only keeps a stuck kill from holding the helper for ever.
constexpr int KillWaitMs = 10000;

} // namespace

void setUpHelperRoleRun(QProcess &process, const QString &program, const QStringList &arguments,
                        const QString &applicationFolder)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(applicationFolder);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
}

SelfUpdateTrial::SelfUpdateTrial(const QString &program, const QStringList &arguments, const QString &applicationFolder,
                                 bool expectsProof, int boundMs)
    : applicationFolder(applicationFolder), expectsProof(expectsProof), boundMs(boundMs)
{
    setUpHelperRoleRun(process, program, arguments, applicationFolder);
}

SelfUpdateTrial::~SelfUpdateTrial()
{
    waitForItsEnd();
}

bool SelfUpdateTrial::start()
{
    deadline = QDeadlineTimer(boundMs);
    process.start();
    if (!process.waitForStarted(int(deadline.remainingTime()))) {
        why = QStringLiteral("could not be started: ") + process.errorString();
        return false;
    }
    started = true;
    pid = process.processId();
    return true;
}

SelfUpdateTrial::Verdict SelfUpdateTrial::verdict()
{
    if (!started)
        return Verdict::Failed;
    for (;;) {
        if (fileops::holdsStartProof(applicationFolder, pid))
            return Verdict::Proven;
        if (process.state() == QProcess::NotRunning)
            return whenEnded();
        if (deadline.hasExpired())
            return whenOverdue();
        process.waitForFinished(PollMs);
    }
}

SelfUpdateTrial::Verdict SelfUpdateTrial::whenEnded()
{
    // It may have proved itself just before it ended.
    if (fileops::holdsStartProof(applicationFolder, pid))
        return Verdict::Proven;
    const bool crashed = process.exitStatus() == QProcess::CrashExit;
    // A quick run that withdrew its proof before we looked has done all the work a proof stands for.
    if (!crashed && process.exitCode() == 0 && selfUpdateFinished())
        return Verdict::Finished;
    const QString ending =
        crashed ? QStringLiteral("crashed") : QStringLiteral("ended with exit code %1").arg(process.exitCode());
    why = ending + (expectsProof ? QStringLiteral(", before it proved that it runs")
                                 : QStringLiteral(" without finishing the self-update"));
    return Verdict::Failed;
}

SelfUpdateTrial::Verdict SelfUpdateTrial::whenOverdue()
{
    // One without the proof that has got as far as the journal is at work; one that has not, hangs.
    if (!expectsProof && selfUpdateFinished())
        return Verdict::Running;
    process.kill();
    process.waitForFinished(KillWaitMs);
    // A proof that came as it was ended is too late: it no longer runs.
    why = QStringLiteral("gave no sign of life within %1 s and was ended").arg(boundMs / 1000.0);
    return Verdict::Failed;
}

bool SelfUpdateTrial::selfUpdateFinished() const
{
    const std::optional<ApplyJournal> journal = ApplyJournal::load(applicationFolder);
    return !journal || journal->state != ApplyJournal::State::Helper || !QFileInfo::exists(journal->folders.backup);
}

int SelfUpdateTrial::waitForItsEnd()
{
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(-1);
    return process.exitCode();
}
