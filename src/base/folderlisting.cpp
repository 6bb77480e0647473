#include "base/folderlisting.h"

#include <QDir>

#include <algorithm>

QFileInfoList listFolder(const QString &folder, ListingOrder order, LinkListing links)
{
    QDir::SortFlags sort = QDir::Unsorted;
    if (order == ListingOrder::ByName)
        sort = QDir::Name;
    else if (order == ListingOrder::ByNameIgnoreCase)
        sort = QDir::Name | QDir::IgnoreCase;
    QDir::Filters filters = QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot;
#ifndef Q_OS_WIN
    // A link to nothing comes only with the system entries (FIFOs, sockets, devices), which stay out.
    if (links == LinkListing::Every)
        filters |= QDir::System;
#else
    // Windows counts a .lnk shortcut as a link: to us it is a file, listed as the files are.
    Q_UNUSED(links)
#endif
    QFileInfoList entries = QDir(folder).entryInfoList(filters, sort);
    if (filters.testFlag(QDir::System)) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const QFileInfo &entry) {
                                         return !entry.isSymLink() && !entry.isDir() && !entry.isFile();
                                     }),
                      entries.end());
    }
    return entries;
}
