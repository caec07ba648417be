// Password hashes, session tokens and constant-time comparisons.
#include "server/secrets.h"

#include "rtl/errors.h"

#include <sodium.h>

namespace server {

void initSecrets()
{
    if (sodium_init() < 0)
        throw rtl::Exception(QStringLiteral("No fue posible iniciar la biblioteca criptográfica"));
}

QString hashPassword(const QString& password)
{
    initSecrets();
    QByteArray pw = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    const int rc = crypto_pwhash_str(out, pw.constData(), static_cast<unsigned long long>(pw.size()),
                                     crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
    sodium_memzero(pw.data(), static_cast<size_t>(pw.size()));
    if (rc != 0)
        throw rtl::Exception(QStringLiteral("No fue posible calcular el hash de la contraseña (memoria insuficiente)"));
    return QString::fromLatin1(out);
}

bool verifyPassword(const QString& encodedHash, const QString& password)
{
    initSecrets();
    const QByteArray h = encodedHash.trimmed().toLatin1();
    if (h.isEmpty() || h.size() >= crypto_pwhash_STRBYTES)
        return false;
    QByteArray pw = password.toUtf8();
    const bool ok =
        crypto_pwhash_str_verify(h.constData(), pw.constData(), static_cast<unsigned long long>(pw.size())) == 0;
    sodium_memzero(pw.data(), static_cast<size_t>(pw.size()));
    return ok;
}

QString newToken()
{
    initSecrets();
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    return QString::fromLatin1(hex);
}

QByteArray tokenDigest(const QString& token)
{
    const QByteArray t = token.toUtf8();
    QByteArray out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), static_cast<size_t>(out.size()),
                       reinterpret_cast<const unsigned char*>(t.constData()), static_cast<unsigned long long>(t.size()),
                       nullptr, 0);
    return out;
}

bool constantTimeEquals(const QString& a, const QString& b)
{
    const QByteArray da = tokenDigest(a);
    const QByteArray db = tokenDigest(b);
    return sodium_memcmp(da.constData(), db.constData(), static_cast<size_t>(da.size())) == 0;
}

}  // namespace server
