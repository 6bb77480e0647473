#include "fileops/selfupdateproof.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "fileops/failurereason.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

namespace {

constexpr int ProofReadWaitMs = 2000;
constexpr int ProofPollMs = 10;

QByteArray proofFor(qint64 pid)
{
    return QByteArray(names::StartProofMarker) + '\n' + QByteArray::number(pid) + '\n';
}

} // namespace

namespace fileops {

QString startProofPathIn(const QString &applicationFolder)
{
    return applicationFolder + texts::UpdateFolder + texts::SelfUpdateProofTxt;
}

bool knowsStartProof(const QString &program)
{
    QFile file(program);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(names::StartProofMarker);
}

bool proveStart(const QString &applicationFolder, const QStringList &arguments)
{
    if (!arguments.contains(QString::fromLatin1(names::ArgUpdateHelper)) ||
        !arguments.contains(QString::fromLatin1(names::ArgHelperProof)))
        return false;
    // A program that cannot read its settings cannot finish the update either.
    if (!QFileInfo(applicationFolder + QString::fromLatin1(names::SystemCfg)).isFile() ||
        !ConfigStore::instance().isLoaded()) {
        logError(QStringLiteral("No start proof for update-helper: the settings could not be read"));
        return false;
    }
    const QString path = startProofPathIn(applicationFolder);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Whole or not at all: update-helper reads it while it waits.
    QSaveFile proof(path);
    if (!proof.open(QIODevice::WriteOnly) || proof.write(proofFor(QCoreApplication::applicationPid())) < 0 ||
        !proof.commit()) {
        logError(withReason(QStringLiteral("Cannot write the start proof for update-helper: ") +
                                QDir::toNativeSeparators(path),
                            proof.errorString()));
        return false;
    }
    logInfo(QStringLiteral("新的update.exe已启动，已告知更新助手:") + QDir::toNativeSeparators(path));
    return true;
}

void withdrawStartProof(const QString &applicationFolder)
{
    const QString path = startProofPathIn(applicationFolder);
    // update-helper removes the proof once it has read it: given a moment, it does not miss it. One that is gone
    // (killed) leaves it to us.
    QDeadlineTimer deadline(ProofReadWaitMs);
    while (QFileInfo::exists(path) && !deadline.hasExpired())
        QThread::msleep(ProofPollMs);
    if (QFileInfo::exists(path) && !QFile::remove(path))
        logWarn(QStringLiteral("Cannot remove the start proof: ") + QDir::toNativeSeparators(path));
}

bool holdsStartProof(const QString &applicationFolder, qint64 pid)
{
    QFile proof(startProofPathIn(applicationFolder));
    return proof.open(QIODevice::ReadOnly) && proof.read(4096) == proofFor(pid);
}

} // namespace fileops
