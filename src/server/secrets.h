#pragma once
// Password hashes (argon2id in libsodium's encoded form, computed with libargon2 on memory each
// hashing thread keeps), session tokens and constant-time comparisons (libsodium).

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace server {

// Initialises libsodium once; throws rtl::Exception when the library cannot start.
void initSecrets();

// argon2id hash in libsodium's encoded form, with the interactive cost limits.
QString hashPassword(const QString& password);
// True when `password` matches the encoded hash; false for a malformed or empty hash.
bool verifyPassword(const QString& encodedHash, const QString& password);
// True while the calling thread's hashing companion keeps its 64 MiB of working memory: from a
// hash until 2 s pass without another.
bool keepsHashMemory();
// Bytes of working memory the hashing threads of the process hold mapped together.
std::size_t hashMemoryMapped();

// A new session token: 32 random bytes as 64 lower-case hex digits.
QString newToken();
// Digest under which a token is kept in memory (BLAKE2b-256 of its text).
QByteArray tokenDigest(const QString& token);

// Comparison whose time does not depend on where the texts differ (nor on their lengths: both
// are digested first).
bool constantTimeEquals(const QString& a, const QString& b);

}  // namespace server
