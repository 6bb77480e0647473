// update-keygen KEYFILE: makes a new Ed25519 key pair for signing releases, writes the secret key to KEYFILE
// (readable by its owner only, never over an existing file) and prints the public key as one base64 line for
// [Update] PublicKey. update-keygen --public KEYFILE prints the public key of an existing key file.
#include "release/signing.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

namespace {

int fail(const QString &message, int code = 1)
{
    QTextStream(stderr) << "update-keygen: " << message << '\n';
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("update-keygen"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Makes the Ed25519 key that signs releases (update-publish --sign, update-publish sign).\n"
                       "The secret key goes to KEYFILE, mode 0600; an existing file is never replaced. The public\n"
                       "key is printed as one base64 line: put it into [Update] PublicKey of the installations.\n"
                       "Keep KEYFILE off the update servers."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("keyfile"), QStringLiteral("The secret key file to create."));
    const QCommandLineOption publicOption(QStringLiteral("public"),
                                          QStringLiteral("Print the public key of an existing KEYFILE instead."));
    parser.addOption(publicOption);
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"), 2);
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return fail(QStringLiteral("expected one KEYFILE (see --help)"), 2);
    if (!signing::initialise())
        return fail(QStringLiteral("libsodium cannot start"));

    signing::KeyPair keys;
    QString error;
    if (parser.isSet(publicOption)) {
        if (!signing::readSecretKeyFile(positional.at(0), keys, error))
            return fail(error);
    } else {
        keys = signing::generateKeyPair();
        if (!signing::writeSecretKeyFile(positional.at(0), keys, error))
            return fail(error);
    }
    QTextStream(stdout) << signing::publicKeyText(keys.publicKey) << '\n';
    return 0;
}
