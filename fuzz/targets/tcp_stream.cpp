// The TCP client's receive path: a byte stream from the server, handed to the client once whole and once in
// pieces of random sizes. Both must decode to the same packets (up to where the whole stream is dropped for a
// bad header, after which the cut stream may recover), every stored file must lie inside the temporary
// folder, and a completed file must have the size its first block announced.
#include "fuzzsupport.h"

#include "base/workfolders.h"
#include "tcp/tcpclient.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <sys/stat.h>

namespace {

// A few folders above the temporary folders: a file that climbs out by up to that many levels is found by the
// check of those folders, and every stored block's destination is checked as text as well.
constexpr int NestingDepth = 6;

struct Sandbox
{
    QString root;      // scratch/tcp_stream
    QString branch;    // root/d/d/.../d, holding "whole" and "pieces"
    QStringList chain; // root and every folder down to branch
};

qint64 modificationNanoseconds(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

const Sandbox &sandbox()
{
    static const Sandbox box = [] {
        Sandbox made;
        made.root = fuzzScratchFolder() + QStringLiteral("/tcp_stream");
        QString folder = made.root;
        made.chain.append(folder);
        for (int i = 0; i < NestingDepth; ++i) {
            folder += QStringLiteral("/d");
            made.chain.append(folder);
        }
        made.branch = folder;
        QDir().mkpath(folder + QStringLiteral("/whole"));
        QDir().mkpath(folder + QStringLiteral("/pieces"));
        return made;
    }();
    return box;
}

QString temporaryFolder(const QString &run)
{
    return sandbox().branch + QLatin1Char('/') + run + QLatin1Char('/');
}

QString describe(const VersionInfo &info)
{
    QString text = QStringLiteral("version %1 [%2] [%3]").arg(info.hasUpdate).arg(info.version, info.productType);
    for (const FileEntry &entry : info.files)
        text += QLatin1Char(' ') + QString::fromLatin1(entry.raw.toHex());
    return text;
}

// True when path, with the separators Windows also reads, stays below folder.
bool liesBelow(const QString &path, const QString &folder)
{
    const QString unified = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(unified).startsWith(QDir::cleanPath(folder) + QLatin1Char('/'));
}

struct Run
{
    QStringList events;
    QSet<QString> seenFiles; // keys "path\nname", for clearing the writer afterwards
    QList<FileItem> seenItems;
};

void remember(Run &run, const QString &path, const QString &name)
{
    const QString key = path + QLatin1Char('\n') + name;
    if (!run.seenFiles.contains(key)) {
        run.seenFiles.insert(key);
        run.seenItems.append({path, name});
    }
}

Run receive(const QByteArray &stream, const QString &runName, uint32_t seed, bool inPieces)
{
    const QString temporary = temporaryFolder(runName);
    // Hidden files count too: one left from the input before would be taken for this input's.
    if (!QDir(temporary).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QDir(temporary).removeRecursively();
        QDir().mkpath(temporary);
    }
    WorkFolders folders;
    folders.application = sandbox().branch + QLatin1Char('/');
    folders.temporary = temporary;
    folders.temporaryValue = runName + QLatin1Char('/');

    Run run;
    QMap<QString, quint32> announced; // announced size of the transfer that a name belongs to
    QUpdateTcpClient client;
    client.setWorkFolders(folders);
    QObject::connect(&client, &QUpdateTcpClient::errorOccurred,
                     [&](const QString &text) { run.events.append(QStringLiteral("error ") + text); });
    QObject::connect(&client, &QUpdateTcpClient::heartbeatReceived,
                     [&] { run.events.append(QStringLiteral("heartbeat")); });
    QObject::connect(&client, &QUpdateTcpClient::versionChecked,
                     [&](const VersionInfo &info) { run.events.append(describe(info)); });
    QObject::connect(&client, &QUpdateTcpClient::sigFileDownloadProgress,
                     [&](const QString &path, const QString &name, uint32_t done, uint32_t total) {
                         remember(run, path, name);
                         if (done == 0)
                             announced[path + QLatin1Char('\n') + name] = total;
                         // Blocks of a file that no download waits for are counted, not stored.
                         else if (QFileInfo::exists(client.destinationPath({path, name})))
                             FUZZ_CHECK(liesBelow(client.destinationPath({path, name}), temporary),
                                        client.destinationPath({path, name}));
                         run.events.append(QStringLiteral("progress %1|%2 %3/%4").arg(path, name).arg(done).arg(total));
                     });
    QObject::connect(&client, &QUpdateTcpClient::sigFileDownloadError,
                     [&](const QString &path, const QString &name, const QString &text) {
                         remember(run, path, name);
                         run.events.append(QStringLiteral("file-error %1|%2 %3").arg(path, name, text));
                     });
    QObject::connect(
        &client, &QUpdateTcpClient::sigFileDownloadCompleted, [&](const QString &path, const QString &name) {
            remember(run, path, name);
            run.events.append(QStringLiteral("completed %1|%2").arg(path, name));
            const QString destination = client.destinationPath({path, name});
            const QFileInfo stored(destination);
            FUZZ_CHECK(!stored.exists() || liesBelow(destination, temporary), destination);
            const quint32 size = announced.value(path + QLatin1Char('\n') + name);
            // Only a file that a download waits for is stored; whatever is stored is whole.
            FUZZ_CHECK(!stored.exists() || (stored.isFile() && stored.size() == static_cast<qint64>(size)),
                       QStringLiteral("%1 holds %2 bytes, announced %3").arg(destination).arg(stored.size()).arg(size));
        });

    if (!inPieces) {
        client.receiveBytes(stream);
    } else {
        Xorshift random(seed);
        int at = 0;
        while (at < stream.size()) {
            // Mostly small pieces, now and then a large one; a view, not a copy, since the client copies.
            const uint32_t roll = random.next();
            const int piece = qMin(stream.size() - at, 1 + static_cast<int>((roll & 0x100) ? roll % 2048 : roll % 48));
            client.receiveBytes(QByteArray::fromRawData(stream.constData() + at, piece));
            at += piece;
        }
    }
    return run;
}

// Every folder above the two temporary folders holds nothing but the next folder down: none has changed since
// the sandbox was made (a new entry would have changed its modification time).
void checkNothingEscaped()
{
    static const QVector<qint64> made = [] {
        QVector<qint64> times;
        for (const QString &folder : sandbox().chain)
            times.append(modificationNanoseconds(folder));
        return times;
    }();
    const Sandbox &box = sandbox();
    for (int i = 0; i < box.chain.size(); ++i) {
        if (modificationNanoseconds(box.chain.at(i)) == made.at(i))
            continue;
        const QStringList entries =
            QDir(box.chain.at(i)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        const QStringList expected = i + 1 < box.chain.size()
                                         ? QStringList{QStringLiteral("d")}
                                         : QStringList{QStringLiteral("pieces"), QStringLiteral("whole")};
        FUZZ_CHECK(entries == expected, box.chain.at(i) + QStringLiteral(" holds ") + entries.join(QLatin1Char(',')));
    }
}

QMap<QString, QByteArray> treeOf(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        tree.insert(path.mid(folder.size()), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?"));
    }
    return tree;
}

} // namespace

int fuzzTcpStream(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    InputReader input(data, size);
    const uint32_t seed = input.u32();
    const QByteArray stream = input.rest();

    const Run whole = receive(stream, QStringLiteral("whole"), seed, false);
    const Run pieces = receive(stream, QStringLiteral("pieces"), seed, true);
    checkNothingEscaped();

    FUZZ_CHECK(pieces.events.size() >= whole.events.size(),
               QStringLiteral("whole: %1 events, in pieces: %2").arg(whole.events.size()).arg(pieces.events.size()));
    for (int i = 0; i < whole.events.size(); ++i)
        FUZZ_CHECK(whole.events.at(i) == pieces.events.at(i), QStringLiteral("event %1: whole \"%2\", in pieces \"%3\"")
                                                                  .arg(i)
                                                                  .arg(whole.events.at(i), pieces.events.at(i)));
    if (whole.events.size() == pieces.events.size())
        FUZZ_CHECK(treeOf(temporaryFolder(QStringLiteral("whole"))) ==
                       treeOf(temporaryFolder(QStringLiteral("pieces"))),
                   QStringLiteral("the stored files differ"));
    return 0;
}
