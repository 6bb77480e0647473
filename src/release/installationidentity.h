// The installation's identity for staged roll-outs: 16 random bytes drawn at its first run and kept in
// update/installation-id (32 hex digits), sent nowhere but to the configured TCP update server.
#pragma once

#include <QByteArray>
#include <QString>

namespace rollout {

inline const QString IdentityFile = QStringLiteral("update/installation-id");

// The identity stored in the application folder (ending in "/"); empty when there is none or it is unreadable.
QByteArray storedIdentity(const QString &applicationFolder);

// The stored identity, or a new one stored now when there is none (a damaged file is replaced). Empty when no
// identity can be stored: the run goes on as an installation without one.
QByteArray installationIdentity(const QString &applicationFolder);

} // namespace rollout
