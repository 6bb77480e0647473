// The signing part of update-publish: --sign KEYFILE (with --type, --expires-in) for a published HTTP release,
// and the "sign" command for a TCP release folder.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

class QCommandLineParser;

struct SigningRequest
{
    bool wanted = false;
    QByteArray secretKey;
    int projectType = 0;
    std::optional<QDateTime> expiresAt;
};

void addSigningOptions(QCommandLineParser &parser);

// Reads the signing options after parsing; false with the reason when they are incomplete or the key file
// cannot be read.
bool readSigningRequest(const QCommandLineParser &parser, const QString &version, SigningRequest &request,
                        QString &error);

// Signs the version's folder as the next publication among the version folders of parentFolder: later than
// every manifest there (release/publicationtime.h), the expiry moved along when the time had to be raised.
bool signPublication(const QString &folder, const QString &parentFolder, const QString &version,
                     const SigningRequest &request, QString &error);

// A TCP release folder that installations that verify can take and update-server can serve: no work files but
// the manifest and its signature, every path within the protocol's fields. false with the reason.
bool checkTcpReleaseFolder(const QString &folder, QString &error);

// update-publish sign <release-folder> <version> KEYFILE --type N [--expires-in DAYS]
int runSignCommand(const QStringList &arguments);
