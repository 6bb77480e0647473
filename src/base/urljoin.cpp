/*
 * Plain text edits on URLs, with no parsing or validation of the address.
 */
#include "base/urljoin.h"

#include <QRegularExpression>

QString joinUrl(const QString &folder, const QString &path)
{
    int end = folder.size();
    while (end > 0 && folder.at(end - 1) == QLatin1Char('/'))
        --end;
    int begin = 0;
    while (begin < path.size() && path.at(begin) == QLatin1Char('/'))
        ++begin;
    // An empty folder still yields a leading slash: "" and "a" give "/a".
    return folder.left(end) + QLatin1Char('/') + path.mid(begin);
}

QString withoutCredentials(QString text)
{
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/\\s@]*@"));
    return text.replace(userInfo, QStringLiteral("\\1"));
}
