// update-publish: writes the HTTP server layout of one release (update.ini, <Folder>/md5.txt and every file
// below <Folder>/), built in a temporary folder and renamed into place so that a failure leaves nothing behind;
// into a web folder published before, the new <Folder>/ goes beside the older ones and update.ini is replaced last.
#include "base/pathrules.h"
#include "base/releasewalk.h"
#include "config/constants.h"
#include "fleetcommands.h"
#include "manifest/manifest.h"
#include "patches.h"
#include "protocol/protocol.h"
#include "release/releasemanifest.h"
#include "release/rollout.h"
#include "signrelease.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

int fail(const QString &message, int code = ExitFailure)
{
    QTextStream(stderr) << "update-publish: " << message << '\n';
    return code;
}

// The tool's own files in an installation, never to be handed out as ordinary downloads.
bool isExcluded(const QString &relativePath)
{
    return relativePath == QLatin1Char('/') + texts::Md5Txt || relativePath.startsWith(QStringLiteral("/update/"));
}

// A name that md5.txt can hold on one line and that reaches the server unchanged inside a download URL,
// which the installations build by plain concatenation ("#", "?" and "%" would end or alter its path).
bool isPublishableName(const QString &relativePath)
{
    static const QString forbidden = QStringLiteral("\t\r\n#?%");
    for (const QChar c : relativePath) {
        if (forbidden.contains(c))
            return false;
    }
    return isContainedRelativePath(relativePath) && isPortablePath(relativePath);
}

bool isSingleFolderName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\')) && isPublishableName(name) && name != texts::UpdateIni;
}

bool isInside(const QString &path, const QString &folder)
{
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    QString existing = QFileInfo(path).absoluteFilePath();
    // The output need not exist yet: judge its nearest existing ancestor.
    while (!QFileInfo::exists(existing))
        existing = QFileInfo(existing).absolutePath();
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    return canonical == canonicalFolder || canonical.startsWith(withTrailingSlash(canonicalFolder));
}

// The patches of the new version's files from the older version folders of the web folder, newest first: the one
// its update.ini names now, then those named by older version numbers.
bool publishPatches(const QString &versionRoot, const QStringList &published, const QString &webFolder,
                    const QString &version, PatchRequest request, const QByteArray &secretKey, QString &error)
{
    if (webFolder.isEmpty() || request.olderReleases == 0)
        return true;
    const QString current = QSettings(webFolder + QLatin1Char('/') + texts::UpdateIni, QSettings::IniFormat)
                                .value(texts::VersionFolderKey)
                                .toString();
    QStringList files;
    for (const QString &relative : published)
        files.append(relative.mid(1));
    request.secretKey = secretKey;
    return writePatches(versionRoot, files, olderReleaseFolders(webFolder, version, current, request.olderReleases),
                        request, error);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("update-publish"));
    if (QCoreApplication::arguments().value(1) == QLatin1String("sign"))
        return runSignCommand(QCoreApplication::arguments());
    if (QCoreApplication::arguments().value(1) == QLatin1String("recall"))
        return runRecallCommand(QCoreApplication::arguments());
    if (QCoreApplication::arguments().value(1) == QLatin1String("rollout"))
        return runRolloutCommand(QCoreApplication::arguments());
    if (QCoreApplication::arguments().value(1) == QLatin1String("patches"))
        return runPatchesCommand(QCoreApplication::arguments());

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Publishes a release folder for the HTTP update channel: writes <output>/update.ini ([Version] Version and\n"
        "Folder), <output>/<Folder>/md5.txt and every file of the release below <output>/<Folder>/.\n"
        "An output that holds an earlier release takes the new one beside it: the new <Folder>/ first, then\n"
        "update.ini replaced by a rename; the older version folders stay.\n"
        "md5.txt and the folder update/ at the top of the release are left out. Any static web server can serve\n"
        "the output folder; the [Update] URL of the installations points at it. Over HTTPS, e.g. with nginx:\n"
        "  server { listen 443 ssl; ssl_certificate cert.pem; ssl_certificate_key key.pem; root <output>; }\n"
        "and [Update] URL=https://<host>/; a certificate from a private CA needs [Update] CaFile=<ca.pem> on the\n"
        "installations.\n"
        "Each changed file also gets a zstd patch from the same file of each of the last older releases in the\n"
        "web folder (--patches N, default 2), kept when it is clearly smaller: update/patches/ and\n"
        "update/patches.txt in the version's folder (signed too with --sign); for a TCP release folder use\n"
        "update-publish patches <release-folder> (see patches --help), or sign, which makes them too.\n"
        "With --sign the version's folder also gets update/release.txt and its signature; for a TCP release\n"
        "folder use: update-publish sign <release-folder> <version> <keyfile> --type N (see sign --help).\n"
        "With --share the release is staged: offered to that share of the installations only (see rollout --help);\n"
        "update-publish recall points the installations back to an earlier release (see recall --help)."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("release-folder"), QStringLiteral("Folder holding the release files."));
    parser.addPositionalArgument(QStringLiteral("version"), QStringLiteral("Version text written to update.ini."));
    parser.addPositionalArgument(QStringLiteral("output-folder"),
                                 QStringLiteral("Web folder: new, empty, or one published before."));
    const QCommandLineOption folderOption(QStringLiteral("folder"),
                                          QStringLiteral("Name of the version's folder (default: the version)."),
                                          QStringLiteral("NAME"));
    parser.addOption(folderOption);
    addSigningOptions(parser);
    addShareOption(parser);
    addPatchOptions(parser);
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"), ExitUsage);
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 3)
        return fail(QStringLiteral("expected <release-folder> <version> <output-folder> (see --help)"), ExitUsage);
    const QString release = QDir::cleanPath(QFileInfo(positional.at(0)).absoluteFilePath());
    const QString version = positional.at(1);
    const QString output = QDir::cleanPath(QFileInfo(positional.at(2)).absoluteFilePath());
    const QString folder = parser.isSet(folderOption) ? parser.value(folderOption) : version;
    SigningRequest signing;
    QString signingError;
    if (!readSigningRequest(parser, version, signing, signingError))
        return fail(signingError, ExitUsage);
    const int share = readShareOption(parser, signingError);
    if (share == 0)
        return fail(signingError, ExitUsage);
    PatchRequest patching;
    if (!readPatchOptions(parser, patching, signingError))
        return fail(signingError, ExitUsage);

    if (!QFileInfo(release).isDir())
        return fail(QStringLiteral("release folder %1 is not a folder").arg(release));
    if (version.trimmed().isEmpty() || version.contains(QLatin1Char('\n')) || version.contains(QLatin1Char('\r')))
        return fail(QStringLiteral("version must be a non-empty single line"), ExitUsage);
    if (!isSingleFolderName(folder))
        return fail(QStringLiteral("folder name \"%1\" must be one plain folder name").arg(folder), ExitUsage);
    const QFileInfo outputInfo(output);
    // A web folder published before takes the new release beside its older ones.
    const bool addsToWebFolder = outputInfo.isDir() && QFileInfo(output + QLatin1Char('/') + texts::UpdateIni).isFile();
    if (outputInfo.exists() && !addsToWebFolder &&
        !(outputInfo.isDir() &&
          QDir(output).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)))
        return fail(QStringLiteral("output %1 already exists and is neither empty nor a web folder with an %2")
                        .arg(output, texts::UpdateIni));
    if (addsToWebFolder && QFileInfo::exists(output + QLatin1Char('/') + folder))
        return fail(QStringLiteral("version folder %1 already exists in %2: publish under another version or "
                                   "--folder")
                        .arg(folder, output));
    if (isInside(output, release))
        return fail(QStringLiteral("output %1 lies inside the release folder").arg(output));

    // Before anything is written: a link that leads out of the release refuses it. Links to folders are not
    // entered (a link loop would never end); they and FIFOs, sockets and devices are left out with a warning.
    ReleaseWalk walk;
    if (!walkRelease(release, walk))
        return fail(QStringLiteral("release refused: %1").arg(walk.error));
    for (const QString &link : qAsConst(walk.skippedFolderLinks))
        QTextStream(stderr) << "update-publish: folder link "
                            << QDir::toNativeSeparators(release + QLatin1Char('/') + link) << " not followed\n";
    for (const QString &special : qAsConst(walk.skippedSpecialFiles))
        QTextStream(stderr) << "update-publish: " << QDir::toNativeSeparators(release + QLatin1Char('/') + special)
                            << " is a FIFO, socket or device, not a file: not published\n";
    // HTTP carries any length; the same release served over TCP would be refused whole.
    for (const QString &relative : qAsConst(walk.files)) {
        if (!fitsFileFields(relative))
            QTextStream(stderr) << "update-publish: " << relative << " is too long for the TCP protocol ("
                                << fileFieldLimits() << "): update-server would refuse this release\n";
    }
    QStringList files;
    for (const QString &relative : qAsConst(walk.files))
        files.append(QLatin1Char('/') + relative);

    const QString parent = outputInfo.absolutePath();
    if (!QDir().mkpath(parent))
        return fail(QStringLiteral("cannot create folder %1").arg(parent));
    // Beside the output, or inside the web folder that takes the release, so that every move is a rename.
    QTemporaryDir staging(addsToWebFolder ? output + QStringLiteral("/.") + folder + QStringLiteral(".publish-XXXXXX")
                                          : parent + QStringLiteral("/.") + outputInfo.fileName() +
                                                QStringLiteral(".publish-XXXXXX"));
    if (!staging.isValid())
        return fail(QStringLiteral("cannot create a working folder in %1: %2").arg(parent, staging.errorString()));
    // QTemporaryDir is private to its owner; a web server running as another user must read the result.
    QFile::setPermissions(staging.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther);

    QStringList published;
    for (const QString &relative : qAsConst(files)) {
        if (isExcluded(relative))
            continue;
        if (!isPublishableName(relative.mid(1)))
            return fail(QStringLiteral("cannot publish %1: its name holds a tab, a line break, \"#\", \"?\" or \"%\", "
                                       "or a path the installations refuse, or a name Windows cannot hold (a leading "
                                       "or trailing space, a trailing dot, one of <>:\"|*, a device name such as CON)")
                            .arg(release + relative));
        published.append(relative);
    }
    const QString clash = caseClashIn(published);
    if (!clash.isEmpty())
        return fail(
            QStringLiteral("cannot publish %1: the names differ only in letter case, one file on Windows").arg(clash));
    published.sort();

    // The release's digests, then the copies' again: a file that changes or reads short while it is copied
    // must not be published under a digest that does not describe it.
    Manifest manifest;
    QString readError;
    if (!hashEveryFile(release, published, manifest, readError))
        return fail(readError);
    const QString versionRoot = staging.path() + QLatin1Char('/') + folder;
    if (!QDir().mkpath(versionRoot))
        return fail(QStringLiteral("cannot create folder %1").arg(versionRoot));
    for (const QString &relative : qAsConst(published)) {
        const QString target = versionRoot + relative;
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            return fail(QStringLiteral("cannot create the folder of %1").arg(relative));
        if (!QFile::copy(release + relative, target))
            return fail(QStringLiteral("cannot copy %1").arg(release + relative));
    }
    const Manifest copied = hashFiles(versionRoot, published);
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it) {
        if (copied.value(it.key()) != it.value())
            return fail(QStringLiteral("the copy of %1 differs from the release").arg(release + it.key()));
    }
    if (!writeManifest(versionRoot + QLatin1Char('/') + texts::Md5Txt, manifest))
        return fail(QStringLiteral("cannot write %1").arg(texts::Md5Txt));
    if (signing.wanted && !signPublication(versionRoot, output, version, signing, signingError))
        return fail(signingError);
    if (!publishPatches(versionRoot, published, addsToWebFolder ? output : QString(), version, patching,
                        signing.wanted ? signing.secretKey : QByteArray(), signingError))
        return fail(signingError);

    const QString versionFilePath = staging.path() + QLatin1Char('/') + texts::UpdateIni;
    if (share < rollout::FullShare) {
        // A staged release: update.ini keeps naming the release before and names this one in [Rollout]. The
        // file is written once only: QSettings caches a file it has read by its size and time stamp, which a
        // rewrite within the same clock tick leaves unchanged.
        if (!writeStagedVersionFile(versionFilePath, output, version, folder, share, signingError))
            return fail(signingError);
    } else {
        QSettings versionFile(versionFilePath, QSettings::IniFormat);
        versionFile.setValue(texts::VersionVersionKey, version);
        versionFile.setValue(texts::VersionFolderKey, folder);
        versionFile.sync();
        if (versionFile.status() != QSettings::NoError)
            return fail(QStringLiteral("cannot write %1").arg(texts::UpdateIni));
    }

    if (addsToWebFolder) {
        // The version's folder first, the version file that names it last: a client reads the old update.ini
        // or the new one, and either names a complete folder.
        const QString target = output + QLatin1Char('/') + folder;
        if (!QDir().rename(versionRoot, target))
            return fail(QStringLiteral("cannot move the version folder to %1").arg(target));
        std::error_code failure;
        std::filesystem::rename(std::filesystem::u8path(versionFilePath.toStdString()),
                                std::filesystem::u8path((output + QLatin1Char('/') + texts::UpdateIni).toStdString()),
                                failure);
        if (failure) {
            QDir(target).removeRecursively();
            return fail(QStringLiteral("cannot replace %1/%2: %3")
                            .arg(output, texts::UpdateIni, QString::fromStdString(failure.message())));
        }
    } else {
        if (outputInfo.exists() && !QDir(parent).rmdir(outputInfo.fileName()))
            return fail(QStringLiteral("cannot replace the empty folder %1").arg(output));
        if (!QDir().rename(staging.path(), output))
            return fail(QStringLiteral("cannot move the result to %1").arg(output));
        staging.setAutoRemove(false);
    }

    QTextStream(stdout) << "published " << published.size() << " files of version " << version << " to " << output
                        << '\n';
    return 0;
}
