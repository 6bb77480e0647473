/*
 * Deals test cases out by a running counter: with TEST_SHARD=1/3, the calls numbered 1 and 4 of 0
 * to 5 return true.
 */
#include "support/testshard.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

bool inThisShard()
{
    static const QList<QByteArray> shardText = qgetenv("TEST_SHARD").split('/');
    static const int count = shardText.size() == 2 ? qMax(1, shardText.at(1).toInt()) : 1;
    static const int index = shardText.size() == 2 ? shardText.at(0).toInt() : 0;
    static int next = 0;
    return next++ % count == index;
}
