// The first start of the update.exe that update-helper has just put in place, in its helper role: within a
// bound it has to prove that it runs (selfupdateproof.h), or, when it predates the proof, have taken the
// self-update's journal out of state helper (finished it, or still at it). One that hangs is ended, so that
// the old update.exe can be put back.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

// Sets process up for a helper-role run of update.exe: in the application folder, with the null device as its
// standard streams (it outlives update-helper, or runs on detached).
void setUpHelperRoleRun(QProcess &process, const QString &program, const QStringList &arguments,
                        const QString &applicationFolder);

class SelfUpdateTrial
{
public:
    enum class Verdict {
        Proven,   // it wrote its start proof
        Finished, // it ended well with the self-update finished (its proof, if any, already withdrawn)
        Running,  // it predates the proof and still runs at the bound, past the journal's state helper
        Failed,   // it could not be started, ended before it proved itself, or hung and was ended
    };

    // program runs with arguments in applicationFolder; expectsProof: the program knows the proof.
    SelfUpdateTrial(const QString &program, const QStringList &arguments, const QString &applicationFolder,
                    bool expectsProof, int boundMs);
    // A program that passed runs on: waits for its end, as the process would otherwise be killed with us.
    ~SelfUpdateTrial();

    // Starts the program; false (failure() says why) when it could not be started.
    bool start();
    // Waits for the proof, the program's end or the bound, whichever comes first.
    Verdict verdict();
    // Why it failed, to follow "The new update.exe ": "ended with exit code 3, before it proved that it runs".
    QString failure() const { return why; }
    // Waits until the program has ended on its own; its exit code.
    int waitForItsEnd();

private:
    Verdict whenEnded();
    Verdict whenOverdue();
    // The helper-role run of an update.exe without the proof leaves no journal in state helper (and one that
    // predates the journal removes the backup).
    bool selfUpdateFinished() const;

    QProcess process;
    QString applicationFolder;
    bool expectsProof;
    int boundMs;
    QDeadlineTimer deadline;
    bool started = false;
    qint64 pid = 0;
    QString why;
};
