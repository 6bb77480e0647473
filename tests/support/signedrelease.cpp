#include "support/signedrelease.h"

#include "release/releasecheck.h"
#include "support/testappfolder.h"

#include <QCryptographicHash>
#include <QDateTime>

bool acceptSignedRelease(ReleaseCheck &check, const WorkFolders &folders, const ReleaseContents &files)
{
    const signing::KeyPair keys = signing::generateKeyPair();
    ReleaseManifest manifest;
    manifest.version = QStringLiteral("2.0.0");
    manifest.projectType = 1;
    manifest.signedAt = QDateTime::currentDateTimeUtc().addSecs(-60);
    for (const auto &file : files)
        manifest.files.append(
            {file.first, file.second.size(), QCryptographicHash::hash(file.second, QCryptographicHash::Sha256)});
    check.configure(signing::publicKeyText(keys.publicKey), folders, 1, QStringLiteral("1.0.0"));
    const QByteArray text = release::writeManifest(manifest);
    return writeFile(check.manifestFile(), text) &&
           writeFile(check.signatureFile(), signing::signatureFileText(text, keys.secretKey)) &&
           check.acceptDownloadedManifest(QStringLiteral("2.0.0"));
}

WorkFolders downloadFolders(const QString &application, const QString &temporaryValue)
{
    WorkFolders folders;
    folders.application = application;
    folders.temporary = application + temporaryValue;
    folders.temporaryValue = temporaryValue;
    return folders;
}
