// Password hashes: the encoded form libsodium writes and reads, malformed hashes, and the thread
// and working memory that hash for a calling thread.
#include "server/secrets.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include <sched.h>

namespace {

// These tests compare the server's password hashing with libsodium in both directions, feed it
// damaged hashes, and measure the threads and memory it uses. Hashing for a thread happens on a
// companion thread that runs under SCHED_IDLE and keeps its working memory between hashes. Two
// tests therefore do their hashing on a short-lived thread of their own, so that the companion's
// life and its memory can be observed from start to end. The password has a non-ASCII letter, so
// both sides must hash the same UTF-8 bytes.
const char* const kPassword = "Contraseña.Demo-2026";

TEST(Secrets, HashesOfLibsodiumAreVerifiedAndOursAreReadByIt)
{
    // Comes before the direct libsodium calls below, which need the library initialised.
    server::initSecrets();
    char id[crypto_pwhash_STRBYTES];
    char i[crypto_pwhash_STRBYTES];
    const QByteArray pw(kPassword);
    // crypto_pwhash_str writes an argon2id hash and the next call an argon2i one, so verification
    // must read the variant from the hash itself.
    ASSERT_EQ(crypto_pwhash_str(id, pw.constData(), pw.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                crypto_pwhash_MEMLIMIT_INTERACTIVE),
              0);
    ASSERT_EQ(crypto_pwhash_argon2i_str(i, pw.constData(), pw.size(), crypto_pwhash_argon2i_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_argon2i_MEMLIMIT_INTERACTIVE),
              0);
    for (const char* made : {id, i}) {
        SCOPED_TRACE(made);
        EXPECT_TRUE(server::verifyPassword(QString::fromLatin1(made), QString::fromUtf8(kPassword)));
        EXPECT_FALSE(server::verifyPassword(QString::fromLatin1(made), QStringLiteral("Contraseña.Demo-2027")));
        EXPECT_FALSE(server::verifyPassword(QString::fromLatin1(made), QString()));
    }

    const QByteArray ours = server::hashPassword(QString::fromUtf8(kPassword)).toLatin1();
    // The memory cost is in KiB: 65536 KiB is 64 MiB, libsodium's interactive limit, with two
    // passes and one lane.
    EXPECT_TRUE(ours.startsWith("$argon2id$v=19$m=65536,t=2,p=1$")) << ours.constData();
    EXPECT_EQ(crypto_pwhash_str_verify(ours.constData(), pw.constData(), pw.size()), 0);
    EXPECT_NE(crypto_pwhash_str_verify(ours.constData(), "x", 1), 0);
    // The same costs as libsodium's interactive ones: nothing to re-hash.
    EXPECT_EQ(crypto_pwhash_str_needs_rehash(ours.constData(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                             crypto_pwhash_MEMLIMIT_INTERACTIVE),
              0);
    EXPECT_TRUE(server::verifyPassword(QString::fromLatin1(ours), QString::fromUtf8(kPassword)));
    // A fresh salt each time.
    EXPECT_NE(server::hashPassword(QString::fromUtf8(kPassword)).toLatin1(), ours);
}

// Starts from a good hash and breaks one thing per case. Verification must answer false for each,
// since an exception would end the test.
TEST(Secrets, MalformedOrAlteredHashesAreRefused)
{
    const QString good = server::hashPassword(QString::fromUtf8(kPassword));
    const QStringList parts = good.split(u'$');  // "", argon2id, v=19, costs, salt, hash
    // The hash begins with '$', so the first part is empty and the five real fields have indexes 1
    // to 5. The check protects the indexing below.
    ASSERT_EQ(parts.size(), 6);
    // Replaces one field and joins the parts again, leaving the others as they were, so that a
    // refusal can be put down to that field.
    auto with = [&](int index, const QString& value) {
        QStringList p = parts;
        p[index] = value;
        return p.join(u'$');
    };
    QString flipped = parts[5];
    // An early character is changed because all six of its bits count; in unpadded base64 the last
    // one may carry bits that are not part of the data.
    flipped[3] = flipped[3] == u'A' ? u'B' : u'A';
    const struct {
        const char* what;
        QString hash;
    } cases[] = {
        {"empty", QString()},
        {"plain text", QStringLiteral("Orvalo.Demo.2026")},
        {"argon2d", with(1, QStringLiteral("argon2d"))},
        {"another version", with(2, QStringLiteral("v=16"))},
        {"no version", parts.mid(0, 2).join(u'$') + u'$' + parts.mid(3).join(u'$')},
        {"cost missing", with(3, QStringLiteral("m=65536,t=2"))},
        {"cost not a number", with(3, QStringLiteral("m=65536,t=two,p=1"))},
        {"cost with a leading zero", with(3, QStringLiteral("m=065536,t=2,p=1"))},
        {"cost beyond 32 bits", with(3, QStringLiteral("m=4294967296,t=2,p=1"))},
        {"no passes", with(3, QStringLiteral("m=65536,t=0,p=1"))},
        {"salt not base64", with(4, QStringLiteral("sal*t"))},
        {"salt too short", with(4, QStringLiteral("c2FsdA"))},
        {"padded hash", with(5, parts[5] + QStringLiteral("=="))},
        {"empty hash", with(5, QString())},
        {"one character of the hash changed", with(5, flipped)},
        {"another cost", with(3, QStringLiteral("m=65536,t=3,p=1"))},
        {"extra field", good + QStringLiteral("$x")},
    };
    // The beyond-32-bits case is 2^32, which would turn into 0 if it were cut to 32 bits. The
    // changed cost is well formed, but three passes give a different result from the stored one.
    for (const auto& c : cases)
        EXPECT_FALSE(server::verifyPassword(c.hash, QString::fromUtf8(kPassword))) << c.what;
    // White space around a stored hash is accepted, unlike any change within it.
    EXPECT_TRUE(
        server::verifyPassword(QStringLiteral("  ") + good + QStringLiteral("\n"), QString::fromUtf8(kPassword)));
}

// Threads of this process under SCHED_IDLE (the policy field of /proc/self/task/*/stat).
int idleThreads()
{
    int n = 0;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        // A thread can end between the listing and the open; it is then simply not counted.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        // The thread name in field 2 may itself contain spaces or parentheses, so splitting starts
        // after the last ')'. Index 0 is then field 3, and the policy, field 41, is at index 38.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');  // from field 3
        n += fields.value(41 - 3).toInt() == SCHED_IDLE ? 1 : 0;
    }
    return n;
}

TEST(Secrets, AThreadHashesOnALowestPriorityCompanionThatKeepsItsMemoryUntilTheThreadEnds)
{
    QString hash;
    // Hashed on a thread that ends at once, so its companion and memory are gone before the
    // baseline is taken.
    std::thread([&hash] { hash = server::hashPassword(QString::fromUtf8(kPassword)); }).join();
    // Memory this thread's own companion keeps from the tests before goes back within 2 s; the
    // bytes counted below must not change under the test's feet.
    QDeadlineTimer quiet(20000);
    while (server::keepsHashMemory() && !quiet.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Baselines rather than zero, because other threads of the program may have companions or
    // mapped memory of their own.
    const std::size_t before = server::hashMemoryMapped();
    const int idleBefore = idleThreads();
    std::size_t afterFirst = 0, afterMore = 0;
    int idleDuring = 0;
    bool verified = true;
    std::thread t([&] {
        verified = server::verifyPassword(hash, QString::fromUtf8(kPassword));
        afterFirst = server::hashMemoryMapped();
        // Stays true only if each wrong password is refused. The three further hashes must reuse
        // the first one's memory, so the total must not grow.
        for (int i = 0; i < 3; ++i)
            verified = server::verifyPassword(hash, QStringLiteral("otra")) == false && verified;
        afterMore = server::hashMemoryMapped();
        idleDuring = idleThreads();
    });
    t.join();
    EXPECT_TRUE(verified);
    // The hash costs 65536 KiB, so the first verification maps 64 << 20 = 67108864 bytes more.
    EXPECT_EQ(afterFirst, before + (std::size_t(64) << 20));
    EXPECT_EQ(afterMore, afterFirst);
    EXPECT_EQ(idleDuring, idleBefore + 1);
    // Equal again right after the join: the companion and its memory must be gone by the time the
    // thread has ended.
    EXPECT_EQ(server::hashMemoryMapped(), before);
    EXPECT_EQ(idleThreads(), idleBefore);
}

// Given back once sign-ins stop (2 s after the last hash): a quiet server does not keep 64 MiB
// per sign-in thread.
TEST(Secrets, TheKeptMemoryIsGivenBackWhenNoHashFollows)
{
    const QString hash = server::hashPassword(QString::fromUtf8(kPassword));
    // Both start at the failing value, so a thread that never reached its assignments cannot pass.
    bool keptAfterHash = false, keptWhenQuiet = true;
    std::thread t([&] {
        EXPECT_TRUE(server::verifyPassword(hash, QString::fromUtf8(kPassword)));
        keptAfterHash = server::keepsHashMemory();
        QDeadlineTimer deadline(20000);
        // Polled from the thread that hashed and while it still lives, because its end would
        // release the memory too. The 20 s limit only keeps a failure from hanging.
        while (server::keepsHashMemory() && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        keptWhenQuiet = server::keepsHashMemory();
    });
    t.join();
    EXPECT_TRUE(keptAfterHash);
    EXPECT_FALSE(keptWhenQuiet);
}

}  // namespace
