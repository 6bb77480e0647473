#include "base/evphash.h"

#include <openssl/evp.h>

namespace {

// OpenSSL 3 looks a method such as EVP_md5() up in its provider store, under a lock, at every initialisation;
// a method fetched once skips that, which keeps thousands of small files hashed side by side off the lock.
const EVP_MD *fetchedMethod(EvpHash::Algorithm algorithm)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static const EVP_MD *const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD *fetched = algorithm == EvpHash::Algorithm::Md5 ? md5 : sha256;
    if (fetched)
        return fetched;
#endif
    return algorithm == EvpHash::Algorithm::Md5 ? EVP_md5() : EVP_sha256();
}

} // namespace

struct EvpHash::State
{
    const EVP_MD *method = nullptr;
    unsigned int length = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool good = false;
    ~State() { EVP_MD_CTX_free(context); }
};

EvpHash::EvpHash(Algorithm algorithm) : state(std::make_unique<State>())
{
    state->method = fetchedMethod(algorithm);
    state->length = algorithm == Algorithm::Md5 ? 16 : 32;
    reset();
}

EvpHash::~EvpHash() = default;

void EvpHash::reset()
{
    // A failed context allocation shows up here as a null pointer.
    state->good = state->context && state->method && EVP_DigestInit_ex(state->context, state->method, nullptr) == 1;
}

void EvpHash::addData(const char *data, qint64 size)
{
    if (state->good && size > 0)
        state->good = EVP_DigestUpdate(state->context, data, static_cast<size_t>(size)) == 1;
}

QByteArray EvpHash::result()
{
    // Sized for the largest digest libcrypto makes, then cut to the real length, such as 16 bytes
    // for MD5.
    QByteArray digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    const bool good =
        state->good &&
        EVP_DigestFinal_ex(state->context, reinterpret_cast<unsigned char *>(digest.data()), &length) == 1 &&
        length == state->length;
    // Runs on failure too, so the next digest starts with a fresh flag.
    reset();
    if (!good)
        return QByteArray();
    digest.resize(static_cast<int>(length));
    return digest;
}
