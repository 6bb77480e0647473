/*
 * Turns command line options into a signed release folder, along two paths that share the same
 * checks and the same final step. For a published release the caller registers the options, reads
 * them into a SigningRequest and hands that to signPublication. The sign command does the same for
 * a TCP release folder, but first checks the files in it and writes the patches. Patches must be
 * on disk before the signing step, because the manifest lists the files of the folder.
 */
#include "signrelease.h"

#include "base/releasewalk.h"
#include "patches.h"
#include "protocol/protocol.h"
#include "release/patchlist.h"
#include "release/publicationtime.h"
#include "release/releasemanifest.h"
#include "release/signing.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>

namespace {

// Shared by the registration, the reading and the sign command, which builds "--type" and
// "--expires-in" from these names again.
const QString SignOption = QStringLiteral("sign");
const QString TypeOption = QStringLiteral("type");
const QString ExpiresOption = QStringLiteral("expires-in");

} // namespace

void addSigningOptions(QCommandLineParser &parser)
{
    parser.addOption(
        QCommandLineOption(SignOption,
                           QStringLiteral("Sign the release with this secret key file (update-keygen): writes\n"
                                          "update/release.txt and update/release.txt.sig into the version's folder."),
                           QStringLiteral("KEYFILE")));
    parser.addOption(QCommandLineOption(
        TypeOption, QStringLiteral("Project type 1 to 6 of the installations the release is for (with --sign)."),
        QStringLiteral("N")));
    parser.addOption(QCommandLineOption(
        ExpiresOption, QStringLiteral("Installations refuse the signed release this many days after signing."),
        QStringLiteral("DAYS")));
}

// Starts from an empty request, so nothing from an earlier call survives. The key file is read
// last: a wrong option is reported without touching it, and secretKey is filled only when
// everything else was accepted.
bool readSigningRequest(const QCommandLineParser &parser, const QString &version, SigningRequest &request,
                        QString &error)
{
    request = SigningRequest();
    request.wanted = parser.isSet(SignOption);
    if (!request.wanted) {
        // Without --sign these two would have no effect, so they are refused rather than ignored.
        if (parser.isSet(TypeOption) || parser.isSet(ExpiresOption)) {
            error = QStringLiteral("--type and --expires-in go with --sign");
            return false;
        }
        return true;
    }
    bool numeric = false;
    request.projectType = parser.value(TypeOption).toInt(&numeric);
    if (!parser.isSet(TypeOption) || !numeric || request.projectType < 1 || request.projectType > 6) {
        error = QStringLiteral("--sign needs --type with the project type 1 to 6");
        return false;
    }
    if (parser.isSet(ExpiresOption)) {
        // toInt sets numeric anew, so the result of the --type check does not leak into this one.
        const int days = parser.value(ExpiresOption).toInt(&numeric);
        if (!numeric || days < 1) {
            error = QStringLiteral("--expires-in needs a whole number of days, at least 1");
            return false;
        }
        // Cut to whole seconds and counted in UTC, where a day is always 24 hours: 30 days add
        // exactly 2592000 seconds, whatever the local clock changes.
        request.expiresAt = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC).addDays(days);
    }
    if (!release::isListableVersion(version)) {
        error =
            QStringLiteral("a signed release needs a plain version number (digits and dots), not \"%1\"").arg(version);
        return false;
    }
    signing::KeyPair keys;
    if (!signing::readSecretKeyFile(parser.value(SignOption), keys, error))
        return false;
    request.secretKey = keys.secretKey;
    return true;
}

// The time of signing can lie ahead of the clock, since it has to follow the manifests already
// beside this folder. The expiry was counted from the clock when the options were read, so it
// moves by the same distance. With the clock at 12:00:00 and a signing time of 12:05:00 it moves
// 300 seconds, and the release keeps its full lifetime. The lower bound of 0 means the expiry is
// never brought forward.
bool signPublication(const QString &folder, const QString &parentFolder, const QString &version,
                     const SigningRequest &request, QString &error)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime signedAt = release::nextPublicationTime(parentFolder, now);
    std::optional<QDateTime> expiresAt = request.expiresAt;
    if (expiresAt)
        expiresAt = expiresAt->addSecs(std::max<qint64>(0, now.secsTo(signedAt)));
    return release::signFolder(folder, version, request.projectType, request.secretKey, expiresAt, error, signedAt);
}

bool checkTcpReleaseFolder(const QString &folder, QString &error)
{
    // The tool's own files that a TCP release folder must not hold: the server would hand them out, and an
    // installation that verifies would refuse them as unlisted.
    ReleaseWalk walk;
    walkRelease(folder, walk);
    QStringList workFiles;
    for (const QString &path : qAsConst(walk.files)) {
        // The manifest, its signature and patch files may be left from an earlier run, so a folder
        // can be signed again without clearing them out first.
        if (release::isWorkFile(path) && path != release::ManifestPath && path != release::SignaturePath &&
            !patches::isPatchFile(path))
            workFiles.append(path);
    }
    if (!workFiles.isEmpty()) {
        error = QStringLiteral("%1 holds the tool's own files, which installations that verify refuse: %2")
                    .arg(folder, workFiles.join(QStringLiteral(", ")));
        return false;
    }
    // update-server refuses the whole release for one such path: say it before signing.
    for (const QString &path : qAsConst(walk.files)) {
        if (!fitsFileFields(path)) {
            error = QStringLiteral("%1 is too long for the TCP protocol (%2): update-server would refuse the release")
                        .arg(path, fileFieldLimits());
            return false;
        }
    }
    return true;
}

// Returns 2 when the command line is wrong and 1 when the folder or the work on it fails. Nothing
// is written until the options, the key and the folder's files have passed their checks.
int runSignCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Signs a TCP release folder (<root>/<type>/<version>/ of update-server) in place: writes\n"
        "update/release.txt and update/release.txt.sig, listing every file of the folder with its size and\n"
        "SHA-256. Sign again after any change to the folder."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("sign"), QStringLiteral("The command."));
    parser.addPositionalArgument(QStringLiteral("release-folder"), QStringLiteral("The version's folder."));
    parser.addPositionalArgument(QStringLiteral("version"), QStringLiteral("Its version (as in latest.txt)."));
    parser.addPositionalArgument(QStringLiteral("keyfile"), QStringLiteral("The secret key file (update-keygen)."));
    parser.addOption(QCommandLineOption(TypeOption, QStringLiteral("Project type 1 to 6."), QStringLiteral("N")));
    parser.addOption(QCommandLineOption(
        ExpiresOption, QStringLiteral("Installations refuse the release this many days after signing."),
        QStringLiteral("DAYS")));
    addPatchOptions(parser);
    QTextStream err(stderr);
    // parse() leaves errors and --help to the caller, unlike process(), so the message keeps the
    // tool's prefix and --help is answered by hand below.
    if (!parser.parse(arguments)) {
        err << "update-publish: " << parser.errorText() << " (see sign --help)\n";
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    const QStringList positional = parser.positionalArguments();
    // The command word counts too: sign, folder, version and key file make four.
    if (positional.size() != 4) {
        err << "update-publish: expected sign <release-folder> <version> <keyfile> --type N (see sign --help)\n";
        return 2;
    }
    // Cleaning drops a trailing slash. Without that, the parent of "/srv/1/2.0/" taken further
    // down would be "/srv/1/2.0" itself instead of "/srv/1", and the other versions would not be
    // found.
    const QString folder = QDir::cleanPath(QFileInfo(positional.at(1)).absoluteFilePath());
    const QString version = positional.at(2);

    // The same checks as --sign, with the key file given as an argument.
    QCommandLineParser asSign;
    addSigningOptions(asSign);
    QStringList signArguments{arguments.first(), QStringLiteral("--sign"), positional.at(3)};
    for (const QString &name : {TypeOption, ExpiresOption}) {
        // Only options that were given are passed on, so a missing --type reaches
        // readSigningRequest as missing and gets its message.
        if (parser.isSet(name))
            signArguments << QStringLiteral("--") + name << parser.value(name);
    }
    SigningRequest request;
    QString error;
    // When parsing fails, readSigningRequest is not called and error stays empty; the text then
    // comes from the parser.
    if (!asSign.parse(signArguments) || !readSigningRequest(asSign, version, request, error)) {
        err << "update-publish: " << (error.isEmpty() ? asSign.errorText() : error) << '\n';
        return 2;
    }
    if (!QFileInfo(folder).isDir()) {
        err << "update-publish: release folder " << folder << " is not a folder\n";
        return 1;
    }
    if (!checkTcpReleaseFolder(folder, error)) {
        err << "update-publish: " << error << '\n';
        return 1;
    }
    PatchRequest patchRequest;
    if (!readPatchOptions(parser, patchRequest, error)) {
        err << "update-publish: " << error << '\n';
        return 2;
    }
    // The patch list is signed with the same key as the release.
    patchRequest.secretKey = request.secretKey;
    patchRequest.tcpLayout = true;
    if (!writeTcpReleasePatches(folder, version, patchRequest, error)) {
        err << "update-publish: " << error << '\n';
        return 1;
    }
    if (!signPublication(folder, QFileInfo(folder).absolutePath(), version, request, error)) {
        err << "update-publish: " << error << '\n';
        return 1;
    }
    QTextStream(stdout) << "signed version " << version << " in " << folder << '\n';
    return 0;
}
