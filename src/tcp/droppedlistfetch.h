// The list of files a release dropped since the installed version, asked of update-server over the client's
// connection and received into memory, never into the download.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QUpdateTcpClient;

// The list is far smaller than this; more is no list of ours.
constexpr int MaxDroppedListBytes = 16 << 20;

// The paths the server's release no longer holds of clientVersion's. Empty when the server has no such list (an
// older update-server, a version folder it no longer keeps), the list does not arrive in timeoutMs (negative:
// the client's own idle limit alone), or the version cannot be named in a request.
std::optional<QStringList> fetchDroppedList(QUpdateTcpClient &client, const QString &clientVersion, int timeoutMs);
