// The MD5 manifest reader and comparison. The input holds a local and a server manifest, separated by three
// zero bytes. A manifest that was read, written and read again is the same; the comparison lists exactly the
// server entries that are missing locally or differ; every listed path that passes the download's path check
// lies inside the temporary folder.
#include "fuzzsupport.h"

#include "manifest/manifest.h"

#include <QDir>

namespace {

// ASCII as it is, every other UTF-16 code unit in hex, so that the report shows what differs.
QString codeUnits(const QString &text)
{
    QString out;
    for (const QChar c : text)
        out += c.unicode() >= 0x20 && c.unicode() < 0x7f ? QString(c) : QStringLiteral("<%1>").arg(c.unicode(), 0, 16);
    return out;
}

QString describe(const Manifest &manifest)
{
    QString text;
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it)
        text += QStringLiteral("[%1] -> [%2]\n").arg(codeUnits(it.key()), codeUnits(it.value()));
    return text;
}

// The entries that the format can carry: a line ends at CR LF or LF, a text file may begin with a byte order
// mark, which the reader takes away (a digest that begins with U+FEFF cannot come first), and text is Unicode. Tools
// write hex digests and paths from the file system, so the round trip is asked only of those.
Manifest writable(const Manifest &manifest)
{
    Manifest out;
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it) {
        const bool lineBreak = it.key().contains(QLatin1Char('\r')) || it.value().contains(QLatin1Char('\r'));
        // A file that begins with a UTF-16 byte order mark is read as UTF-16, and odd bytes then give lone
        // surrogates, which no 8-bit text can hold.
        const bool unicode = QStringView(it.key()).isValidUtf16() && QStringView(it.value()).isValidUtf16();
        if (!lineBreak && unicode && !it.value().startsWith(QChar(0xFEFF)))
            out.insert(it.key(), it.value());
    }
    return out;
}

Manifest readBytes(const QString &path, const QByteArray &bytes)
{
    fuzzWriteFile(path, bytes);
    return readManifest(path);
}

} // namespace

int fuzzManifest(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    static const QString folder = [] {
        const QString made = fuzzScratchFolder() + QStringLiteral("/manifest/");
        QDir().mkpath(made);
        return made;
    }();
    QByteArray localBytes;
    QByteArray serverBytes;
    splitAt(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)), QByteArray(3, '\0'), localBytes,
            serverBytes);
    const Manifest local = readBytes(folder + QStringLiteral("local.txt"), localBytes);
    const Manifest server = readBytes(folder + QStringLiteral("md5Tmp.txt"), serverBytes);

    for (const Manifest *manifest : {&local, &server}) {
        for (auto it = manifest->constBegin(); it != manifest->constEnd(); ++it)
            FUZZ_CHECK(!it.key().contains(QLatin1Char('\t')) && !it.value().contains(QLatin1Char('\t')) &&
                           !it.key().contains(QLatin1Char('\n')) && !it.value().contains(QLatin1Char('\n')),
                       QStringLiteral("a field holds a separator: [%1] [%2]").arg(it.key(), it.value()));
        const Manifest representable = writable(*manifest);
        const QString written = folder + QStringLiteral("written.txt");
        FUZZ_CHECK(writeManifest(written, representable), written);
        const Manifest again = readManifest(written);
        FUZZ_CHECK(
            again == representable,
            QStringLiteral("read:\n%1written and read again:\n%2").arg(describe(representable), describe(again)));
    }

    const Manifest wanted = compareManifests(local, server);
    for (auto it = server.constBegin(); it != server.constEnd(); ++it) {
        const bool same = local.contains(it.key()) && local.value(it.key()) == it.value();
        FUZZ_CHECK(wanted.contains(it.key()) == !same, QStringLiteral("wrongly judged: ") + it.key());
    }
    for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it) {
        FUZZ_CHECK(server.contains(it.key()) && server.value(it.key()) == it.value(),
                   QStringLiteral("listed but not the server's entry: ") + it.key());
        if (!isSafeManifestPath(it.key()))
            continue;
        // The download joins the path to the temporary folder as it is spelt in the configuration.
        const QString temporary = folder + QStringLiteral("tmp");
        const QString target =
            QDir::cleanPath(QString(temporary + it.key()).replace(QLatin1Char('\\'), QLatin1Char('/')));
        FUZZ_CHECK(target.startsWith(temporary + QLatin1Char('/')), it.key() + QStringLiteral(" lands at ") + target);
    }
    FUZZ_CHECK(compareManifests(server, server).isEmpty(), QStringLiteral("a manifest differs from itself"));
    FUZZ_CHECK(compareManifests(Manifest(), server) == server, QStringLiteral("an empty local manifest"));
    return 0;
}
