// Runs fuzz targets' entry functions over saved inputs, without libFuzzer: the normal build's check that no
// corpus or regression input breaks an invariant again.
//   fuzz-replay TARGET FILE_OR_FOLDER...     every file given, and every file in the folders given
//   fuzz-replay --list                       the target names
#include "fuzzsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

QStringList inputsOf(const QString &given)
{
    const QFileInfo info(given);
    if (info.isFile())
        return {given};
    QStringList files;
    // Hidden files (a folder's .gitkeep) are not inputs.
    QDirIterator it(given, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    files.sort();
    return files;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        size_t count = 0;
        const FuzzTarget *targets = fuzzTargets(count);
        for (size_t i = 0; i < count; ++i)
            std::printf("%s\n", targets[i].name);
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz-replay TARGET FILE_OR_FOLDER... | --list\n");
        return 2;
    }
    const FuzzTarget *target = findFuzzTarget(argv[1]);
    if (!target) {
        std::fprintf(stderr, "fuzz-replay: no target named %s (see --list)\n", argv[1]);
        return 2;
    }
    fuzzInitOnce();
    int replayed = 0;
    for (int i = 2; i < argc; ++i) {
        const QString given = QString::fromLocal8Bit(argv[i]);
        if (!QFileInfo::exists(given)) {
            std::fprintf(stderr, "fuzz-replay: %s does not exist\n", argv[i]);
            return 2;
        }
        for (const QString &path : inputsOf(given)) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "fuzz-replay: cannot read %s\n", qPrintable(path));
                return 2;
            }
            const QByteArray bytes = file.readAll();
            // A finding aborts right here; the name tells which input it was.
            std::fprintf(stderr, "%s\n", qPrintable(path));
            target->entry(reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<size_t>(bytes.size()));
            ++replayed;
        }
    }
    std::printf("%s: %d inputs replayed, every invariant held\n", target->name, replayed);
    return 0;
}
