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

// update-publish sign <release-folder> <version> KEYFILE --type N [--expires-in DAYS]
int runSignCommand(const QStringList &arguments);
