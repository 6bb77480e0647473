/*
 * Translates the requested order into Qt's sort flags and lists without recursion; a missing
 * folder gives an empty list.
 */
#include "base/folderlisting.h"

#include <QDir>

QFileInfoList listFolder(const QString &folder, ListingOrder order)
{
    QDir::SortFlags sort = QDir::Unsorted;
    if (order == ListingOrder::ByName)
        sort = QDir::Name;
    else if (order == ListingOrder::ByNameIgnoreCase)
        sort = QDir::Name | QDir::IgnoreCase;
    return QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, sort);
}
