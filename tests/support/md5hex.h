// The MD5 of some bytes as the manifests spell it: 32 lower-case hex digits.
#pragma once

#include <QByteArray>
#include <QString>

QString md5Hex(const QByteArray &bytes);
