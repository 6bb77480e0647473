// The installed file that the patch target's inputs are patches of, the same in every run and in the seeds.
#pragma once

#include <QByteArray>
#include <QRandomGenerator>

inline QByteArray fuzzPatchBase()
{
    QByteArray base(64 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(base.data()), base.size() / 4);
    return base;
}

// A new release of it: a few scattered changes and some growth.
inline QByteArray fuzzPatchTarget()
{
    QByteArray target = fuzzPatchBase();
    for (int at = 1000; at < target.size(); at += 9000)
        target.replace(at, 40, QByteArray(40, static_cast<char>(at & 0x7f)));
    return target + fuzzPatchBase().left(5000);
}
