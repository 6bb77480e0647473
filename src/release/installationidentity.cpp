/*
 * Reads the installation's identity from its file or, when that yields nothing valid, draws random
 * bytes and hands them out only once they are stored, so that later runs find the same value.
 */
#include "release/installationidentity.h"

#include "base/logging.h"
#include "release/rollout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

namespace rollout {

QByteArray storedIdentity(const QString &applicationFolder)
{
    QFile file(applicationFolder + IdentityFile);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Two bytes beyond the digits leave room for a line end and let a text with too many digits
    // fail the size test below.
    const QByteArray text = file.read(2 * IdentitySize + 2).trimmed();
    // fromHex skips characters that are not hex digits, so they must be refused before it runs.
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return QByteArray();
    }
    return text.size() == 2 * IdentitySize ? QByteArray::fromHex(text) : QByteArray();
}

QByteArray installationIdentity(const QString &applicationFolder)
{
    const QByteArray stored = storedIdentity(applicationFolder);
    if (!stored.isEmpty())
        return stored;
    const QString path = applicationFolder + IdentityFile;
    if (QFileInfo::exists(path))
        logWarn(QStringLiteral("安装标识文件无法读取, 重新生成: ") + path);
    quint32 words[IdentitySize / sizeof(quint32)];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray identity(reinterpret_cast<const char *>(words), IdentitySize);
    // The target is replaced only at commit, so a failed write leaves the old file as it was.
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly) ||
        file.write(identity.toHex() + '\n') != 2 * IdentitySize + 1 || !file.commit()) {
        logWarn(QStringLiteral("无法保存安装标识 %1: %2; 本次不参与分批发布").arg(path, file.errorString()));
        return QByteArray();
    }
    return identity;
}

} // namespace rollout
