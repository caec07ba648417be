// Password hashes, session tokens and constant-time comparisons.
#include "server/secrets.h"

#include "rtl/errors.h"

#include <QList>
#include <argon2.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

namespace server {

namespace {

// ---- the working memory of a hash ------------------------------------------------------------
//
// An argon2id hash of the interactive cost works on 64 MiB. Mapped and unmapped for every hash,
// that memory costs the whole process: the mapping is filled page by page and unmapped under the
// process's memory-map lock, which every other thread needs to grow its heap (mprotect, brk) or
// to map a large buffer, so the threads answering calls waited tens of milliseconds behind
// sign-ins. Each thread that hashes keeps one mapping instead and reuses it: while sign-ins keep
// coming (a rush, a flood of guesses), a sign-in makes no memory-map change at all; the mapping
// is given back once none came for a while. The threads that hash are the companions (below) of
// the sign-in pool's threads (a fixed number), so the memory stays bounded by that number of
// hashes. libargon2 wipes the memory before it hands it back after every hash (its
// internal-memory clearing, on by default), so no password-derived block stays in it between
// sign-ins.

constexpr std::size_t kKeptBytes = std::size_t(crypto_pwhash_MEMLIMIT_INTERACTIVE);
// The hash length libsodium writes (crypto_pwhash_STRHASHBYTES, internal to it).
constexpr int kHashBytes = 32;

// Bytes mapped for hashing by every thread together (read by hashMemoryMapped).
std::atomic<std::size_t> g_mapped{0};

struct HashMemory {
    std::uint8_t* base = nullptr;
    std::size_t size = 0;
    bool inUse = false;
    void release()
    {
        if (base && ::munmap(base, size) == 0)
            g_mapped -= size;
        base = nullptr;
        size = 0;
    }
    ~HashMemory() { release(); }
};

thread_local HashMemory t_memory;

// How long a companion keeps its memory after its last hash.
constexpr std::chrono::seconds kKeptFor{2};

int takeMemory(std::uint8_t** memory, std::size_t bytes)
{
    HashMemory& m = t_memory;
    if (m.inUse)
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    if (m.size < bytes) {
        m.release();
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return ARGON2_MEMORY_ALLOCATION_ERROR;
        // Huge pages where the system allows them: the first hash of a thread then touches 32
        // pages instead of 16 384, each of which the kernel must fault in and clear.
        ::madvise(p, bytes, MADV_HUGEPAGE);
        m.base = static_cast<std::uint8_t*>(p);
        m.size = bytes;
        g_mapped += bytes;
    }
    m.inUse = true;
    *memory = m.base;
    return ARGON2_OK;
}

void keepMemory(std::uint8_t*, std::size_t)
{
    HashMemory& m = t_memory;
    m.inUse = false;
    // A stored hash of a higher cost than ours gets its memory for that one hash only.
    if (m.size > kKeptBytes)
        m.release();
}

// ---- the thread that hashes ------------------------------------------------------------------
//
// A hash is heavy CPU work. When every core is busy, a sign-in thread of ordinary priority holds
// its core for a full time slice while a call that became ready waits (a flood on four cores
// made the calls' p99 many times the idle one). Each thread that checks passwords therefore hands
// the computation to a companion thread of its own, of the lowest priority (SCHED_IDLE), which
// gives its core to any other thread that wants it, and waits for the result. The companion
// does nothing but hash (no lock shared with calls, no database), so its low priority cannot
// hold up anything else; it keeps the hash memory above and ends with its calling thread.
// (A thread cannot come back from SCHED_IDLE without privileges, hence a thread for it instead
// of lowering the sign-in thread itself, which also writes sessions to the database.)

class Hasher {
public:
    Hasher() : m_thread([this] { loop(); }) {}
    ~Hasher()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    bool run(const std::function<bool()>& job)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_job = &job;
        m_done = false;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_done; });
        return m_result;
    }

    // Whether the companion holds its memory now.
    bool keepsMemory() const { return m_kept.load(); }

private:
    void loop()
    {
        sched_param lowest{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);  // an ordinary thread when refused
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // Kept while sign-ins keep coming, the memory goes back once none came for a while,
            // so a quiet server does not hold 64 MiB per sign-in thread.
            if (!m_wake.wait_for(lock, kKeptFor, [this] { return m_stop || m_job != nullptr; })) {
                t_memory.release();
                m_kept = t_memory.base != nullptr;
                m_wake.wait(lock, [this] { return m_stop || m_job != nullptr; });
            }
            if (m_stop)
                return;
            const std::function<bool()>* job = m_job;
            m_job = nullptr;
            lock.unlock();
            const bool result = (*job)();
            lock.lock();
            m_kept = t_memory.base != nullptr;
            m_result = result;
            m_done = true;
            m_wake.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    const std::function<bool()>* m_job = nullptr;
    bool m_done = false, m_result = false, m_stop = false;
    std::atomic<bool> m_kept{false};  // set by the companion, read by the calling thread
    std::thread m_thread;             // last: it starts once the members it uses exist
};

thread_local std::unique_ptr<Hasher> t_hasher;

bool onHasher(const std::function<bool()>& job)
{
    if (!t_hasher)
        t_hasher = std::make_unique<Hasher>();
    return t_hasher->run(job);
}

// ---- the encoded form: $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash> -------------
// (base64 without padding, as libsodium writes and reads it)

struct Encoded {
    argon2_type type = Argon2_id;
    std::uint32_t memoryKiB = 0, passes = 0, lanes = 0;
    QByteArray salt, hash;
};

std::optional<std::uint32_t> number(QByteArrayView text, QByteArrayView key)
{
    if (!text.startsWith(key) || text.size() == key.size() || text.size() > key.size() + 10)
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char ch : text.sliced(key.size())) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        v = v * 10 + std::uint64_t(ch - '0');
    }
    if (v > UINT32_MAX || (text.size() > key.size() + 1 && text[key.size()] == '0'))
        return std::nullopt;
    return std::uint32_t(v);
}

std::optional<QByteArray> unbase64(const QByteArray& text)
{
    if (text.isEmpty() || text.contains('='))
        return std::nullopt;
    auto r = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!r)
        return std::nullopt;
    return *r;
}

std::optional<Encoded> decode(const QByteArray& text)
{
    const QList<QByteArray> parts = text.split('$');
    if (parts.size() != 6 || !parts[0].isEmpty())
        return std::nullopt;
    Encoded e;
    if (parts[1] == "argon2id")
        e.type = Argon2_id;
    else if (parts[1] == "argon2i")
        e.type = Argon2_i;
    else
        return std::nullopt;
    if (parts[2] != "v=19")
        return std::nullopt;
    const QList<QByteArray> costs = parts[3].split(',');
    if (costs.size() != 3)
        return std::nullopt;
    const auto m = number(costs[0], "m="), t = number(costs[1], "t="), p = number(costs[2], "p=");
    const auto salt = unbase64(parts[4]), hash = unbase64(parts[5]);
    if (!m || !t || !p || !salt || !hash)
        return std::nullopt;
    e.memoryKiB = *m;
    e.passes = *t;
    e.lanes = *p;
    e.salt = *salt;
    e.hash = *hash;
    return e;
}

// One argon2 computation into `out` (its size is the hash length), on the calling thread's
// companion and its kept memory, in that thread alone (lanes are computed one after the other).
bool compute(const Encoded& e, const QByteArray& password, QByteArray& out)
{
    argon2_context c{};
    c.out = reinterpret_cast<std::uint8_t*>(out.data());
    c.outlen = std::uint32_t(out.size());
    c.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.constData()));
    c.pwdlen = std::uint32_t(password.size());
    c.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(e.salt.constData()));
    c.saltlen = std::uint32_t(e.salt.size());
    c.t_cost = e.passes;
    c.m_cost = e.memoryKiB;
    c.lanes = e.lanes;
    c.threads = 1;
    c.version = ARGON2_VERSION_13;
    c.allocate_cbk = takeMemory;
    c.free_cbk = keepMemory;
    c.flags = ARGON2_DEFAULT_FLAGS;
    return onHasher([&c, &e] { return argon2_ctx(&c, e.type) == ARGON2_OK; });
}

}  // namespace

void initSecrets()
{
    if (sodium_init() < 0)
        throw rtl::Exception(QStringLiteral("No fue posible iniciar la biblioteca criptográfica"));
}

QString hashPassword(const QString& password)
{
    initSecrets();
    Encoded e;
    e.type = Argon2_id;
    e.memoryKiB = std::uint32_t(kKeptBytes / 1024);
    e.passes = std::uint32_t(crypto_pwhash_OPSLIMIT_INTERACTIVE);
    e.lanes = 1;
    e.salt = QByteArray(crypto_pwhash_SALTBYTES, '\0');
    randombytes_buf(e.salt.data(), std::size_t(e.salt.size()));
    QByteArray pw = password.toUtf8();
    QByteArray out(kHashBytes, '\0');
    const bool ok = compute(e, pw, out);
    sodium_memzero(pw.data(), static_cast<size_t>(pw.size()));
    if (!ok)
        throw rtl::Exception(QStringLiteral("No fue posible calcular el hash de la contraseña (memoria insuficiente)"));
    const QByteArray text = "$argon2id$v=19$m=" + QByteArray::number(e.memoryKiB) + ",t=" + QByteArray::number(e.passes)
                            + ",p=1$" + e.salt.toBase64(QByteArray::OmitTrailingEquals) + "$"
                            + out.toBase64(QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(text);
}

std::size_t hashMemoryMapped()
{
    return g_mapped.load();
}

bool keepsHashMemory()
{
    return t_hasher && t_hasher->keepsMemory();
}

bool verifyPassword(const QString& encodedHash, const QString& password)
{
    initSecrets();
    const QByteArray h = encodedHash.trimmed().toLatin1();
    if (h.isEmpty() || h.size() >= crypto_pwhash_STRBYTES)
        return false;
    const std::optional<Encoded> e = decode(h);
    if (!e)
        return false;
    QByteArray pw = password.toUtf8();
    QByteArray out(e->hash.size(), '\0');
    const bool computed = compute(*e, pw, out);
    sodium_memzero(pw.data(), static_cast<size_t>(pw.size()));
    const bool ok = computed && sodium_memcmp(out.constData(), e->hash.constData(), std::size_t(out.size())) == 0;
    sodium_memzero(out.data(), static_cast<size_t>(out.size()));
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
