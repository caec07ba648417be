// Sessions of the application server as rows of GN_SESIO.
#include "server/sessions.h"

#include "rtl/datetime.h"
#include "rtl/text.h"
#include "server/appserver.h"
#include "server/secrets.h"

namespace server {

using data::FieldType;
using rtl::Variant;

namespace {

// The digest of a token as it is kept in GN_SESIO.TOK_HASH.
QString digestText(const QByteArray& digest)
{
    // Hex keeps the raw digest bytes printable in a text column: a 32-byte digest becomes 64
    // lower-case digits. open(), use() and end() must all build the text through this function, or
    // their TOK_HASH lookups would not match.
    return QString::fromLatin1(digest.toHex());
}

// TDateTime arithmetic here counts in days, so lifetimes are converted before they are added to or
// subtracted from one: 43200 s gives 0.5, half a day.
double daysOf(std::chrono::seconds s)
{
    return static_cast<double>(s.count()) / 86400.0;
}

// How long FEC_ULTI may lag behind the real last use: writing it on every call would make every
// call a write (and on SQLite take the database's write lock).
std::chrono::seconds writeEvery(const SessionLimits& l)
{
    // The division is in whole seconds. An idle limit of 3600 s gives min(30, 360) = 30 s, one of
    // 60 s gives 6 s, and one below 10 s gives 0, which makes every call write. Keeping the lag to
    // a tenth of the idle limit stops a session in use from looking idle.
    return std::min(std::chrono::seconds(30), l.idle / 10);
}

}  // namespace

// Unknown and None share the general text after the switch, so a token that matches no row learns
// nothing more specific.
QString SessionStore::message(Refusal r)
{
    switch (r) {
    case Refusal::Ended:
        return QStringLiteral("La sesión fue cerrada: abra una sesión nueva");
    case Refusal::Expired:
        return QStringLiteral("La sesión venció: abra una sesión nueva");
    case Refusal::UserDisabled:
        return QStringLiteral("El usuario fue desactivado: la sesión terminó");
    case Refusal::CompanyRemoved:
        return QStringLiteral("El usuario ya no tiene acceso a la empresa de la sesión: la sesión terminó");
    case Refusal::Unknown:
    case Refusal::None:
        break;
    }
    return QStringLiteral("Sesión no válida o vencida: abra una sesión nueva");
}

// The row is inserted before the token is cached or returned, so a failed insert leaves no session
// behind in this instance. Only the caller ever receives the token; the row and the cache hold its
// digest.
QString SessionStore::open(Session& s)
{
    const QString token = newToken();
    const QByteArray digest = tokenDigest(token);
    const rtl::TDateTime started = rtl::now();
    const rtl::TDateTime expires = started + daysOf(m_limits.absolute);
    const Variant now = Variant::fromDate(started);
    const Variant key = m_app.insertReturningKey(
        QStringLiteral("INSERT INTO GN_SESIO (COD_USUA, COD_EMPR, FEC_INIC, FEC_ULTI, EST_SESI, TOK_HASH, "
                       "INS_SERV, FEC_VENC) VALUES (:P_COD_USUA, :P_COD_EMPR, :P_FEC_INIC, :P_FEC_ULTI, :P_EST_SESI, "
                       ":P_TOK_HASH, :P_INS_SERV, :P_FEC_VENC)"),
        QStringLiteral("RMT_SESI"),
        {{QStringLiteral("P_COD_USUA"), FieldType::String, Variant(s.user)},
         {QStringLiteral("P_COD_EMPR"), FieldType::SmallInt, Variant::fromI2(static_cast<int16_t>(s.company))},
         {QStringLiteral("P_FEC_INIC"), FieldType::DateTime, now},
         {QStringLiteral("P_FEC_ULTI"), FieldType::DateTime, now},
         {QStringLiteral("P_EST_SESI"), FieldType::String, Variant(QStringLiteral("A"))},
         {QStringLiteral("P_TOK_HASH"), FieldType::String, Variant(digestText(digest))},
         {QStringLiteral("P_INS_SERV"), FieldType::String, Variant(m_instance)},
         {QStringLiteral("P_FEC_VENC"), FieldType::DateTime, Variant::fromDate(expires)}});
    // Without the generated key there is no id for later updates of the row, so the sign-in fails
    // here, before anything is cached.
    if (key.isNull())
        throw rtl::EDatabaseError(QStringLiteral("La base de datos no devolvió el número de la sesión"));
    s.id = key.toI4();
    // Cache ages use the steady clock, which a change of the system time does not move; the expiry
    // stays a wall-clock date because it is compared with the one in the row.
    const auto t = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both ages start now because the insert has just written FEC_ULTI, so the first calls need
    // neither a check nor a write.
    m_cache.insert(digest, Cached{s, t, t, expires});
    return token;
}

void SessionStore::forget(const QByteArray& digest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cache.remove(digest);
}

std::optional<Session> SessionStore::useCached(const QString& token)
{
    // A token from newToken() has 64 characters; the length bound keeps oversized input from being
    // digested at all.
    if (token.isEmpty() || token.size() > 128)
        return std::nullopt;
    const QByteArray digest = tokenDigest(token);
    const auto t = std::chrono::steady_clock::now();
    // Despite its name this holds seconds, in the same unit as m_lastSweep.
    const std::int64_t minute = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (minute - m_lastSweep.load() >= 60)
        return std::nullopt;  // the sweep is due: use() runs it
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_cache.find(digest);
    // Both ages must be fresh. With the default limits, an entry checked 3 s ago but last written
    // 31 s ago is not answered here, so that use() gets the chance to write FEC_ULTI. A check
    // limit of 0 never passes, which sends every call to the database.
    if (it != m_cache.end() && t - it->checked < m_limits.check && t - it->lastWritten < writeEvery(m_limits))
        return it->session;
    return std::nullopt;
}

// Tries the cache first, then reads the row with its user and company, ends the row if a rule
// fails, and otherwise refreshes the cache and, when due, FEC_ULTI. The mutex is taken only around
// cache access and never across a database call, so a slow query does not hold up the other
// threads.
std::optional<Session> SessionStore::use(const QString& token, Refusal* why)
{
    Refusal dummy;
    Refusal& reason = why ? *why : dummy;
    // Set before the first return, so an empty, oversized or unmatched token is reported as
    // Unknown without further code.
    reason = Refusal::Unknown;
    if (token.isEmpty() || token.size() > 128)
        return std::nullopt;
    const QByteArray digest = tokenDigest(token);
    const auto t = std::chrono::steady_clock::now();
    // Once a minute, one call ends the rows of every session that expired unused.
    const std::int64_t minute = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    std::int64_t last = m_lastSweep.load();
    // The exchange succeeds for one thread only; others that read the same old value fail it and
    // go on without sweeping. The time is advanced before the sweep runs, so a sweep that throws
    // is tried again after 60 s, not on the next call.
    if (minute - last >= 60 && m_lastSweep.compare_exchange_strong(last, minute)) {
        // The sweep is housekeeping for other sessions, so a database error in it must not fail
        // the call that happened to trigger it.
        try {
            endExpired();
        } catch (const rtl::Exception&) {
        }
    }
    bool writeLastSeen = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_cache.find(digest);
        // A cached session past its stored expiry is checked in the database, which ends it.
        if (it != m_cache.end() && t - it->checked < m_limits.check && t - it->lastWritten < writeEvery(m_limits)
            && (it->expires == 0 || rtl::now() < it->expires)) {
            reason = Refusal::None;
            return it->session;
        }
        if (m_cache.size() > 100000)
            m_cache.clear();  // a bound on memory; entries are only a shortcut
    }
    // The LEFT JOIN keeps the session's row even when its user no longer exists; u.COD_USUA is
    // then null, which tells a missing user from one whose ACT_ESTA is null. Codes are compared
    // without case or trailing blanks. The fields are read by position below, so a change to the
    // select list must keep their order.
    auto q = m_app.run(
        QStringLiteral(
            "SELECT s.RMT_SESI, s.COD_USUA, s.COD_EMPR, s.FEC_INIC, s.FEC_ULTI, s.EST_SESI, s.COD_PROG, u.ACT_ESTA, "
            "(SELECT COUNT(*) FROM GN_USEMP e WHERE UPPER(RTRIM(e.COD_USUA)) = UPPER(RTRIM(s.COD_USUA)) AND e.COD_EMPR "
            "= s.COD_EMPR), "
            "u.COD_USUA, s.INS_SERV, s.FEC_VENC "
            "FROM GN_SESIO s LEFT JOIN GN_USUAR u ON UPPER(RTRIM(u.COD_USUA)) = UPPER(RTRIM(s.COD_USUA)) "
            "WHERE s.TOK_HASH = :P_TOK_HASH"),
        {{QStringLiteral("P_TOK_HASH"), FieldType::String, Variant(digestText(digest))}}, true);
    if (q->eof()) {
        // A cached copy must not outlive its row.
        forget(digest);
        return std::nullopt;
    }
    Session s;
    s.id = q->field(0).toI4();
    s.user = normalizedCode(q->field(1).toText());
    s.company = q->field(2).toI4();
    const Variant program = q->field(6);
    s.program = program.isNull() ? QString() : rtl::trim(program.toText());
    const QString state = rtl::trim(q->field(5).isNull() ? QString() : q->field(5).toText());
    const Variant userState = q->field(7);
    const bool userExists = !q->field(9).isNull();
    // A null or blank state counts as active; only a different, non-empty value than 'A' disables
    // the user.
    const bool userActive =
        userExists
        && (userState.isNull() || userState.isEmpty() || rtl::trim(userState.toText()) == QLatin1String("A"));
    const bool hasCompany = q->field(8).toI8() > 0;
    // The row names the instance that served the session last; once another instance served
    // it, this one takes it over (a restart of that other instance then leaves it alone).
    const bool servedElsewhere = q->field(10).isNull() || rtl::trim(q->field(10).toText()) != m_instance;
    const rtl::TDateTime now = rtl::now();
    // Missing dates fall back in turn: no start means now, and no last use means the start. A row
    // with neither therefore does not count as idle.
    const rtl::TDateTime started = q->field(3).isNull() ? now : q->field(3).toDate();
    const rtl::TDateTime lastSeen = q->field(4).isNull() ? started : q->field(4).toDate();
    // The expiry written at sign-in; a row from before FEC_VENC existed takes this instance's lifetime.
    const rtl::TDateTime expires = q->field(11).isNull() ? started + daysOf(m_limits.absolute) : q->field(11).toDate();
    // A row that already ended is left as it is; 'V' is told to the client as an expiry and any
    // other state as a closed session.
    if (state != QLatin1String("A")) {
        forget(digest);
        reason = state == QLatin1String("V") ? Refusal::Expired : Refusal::Ended;
        return std::nullopt;
    }
    // The first failing rule wins, and it decides the final state: an expired session of a
    // disabled user ends as 'V', not 'C'.
    Refusal refusal = Refusal::None;
    // The absolute limit applies from the exact moment of expiry, while the idle limit must be
    // exceeded: with 3600 s, a gap of exactly one hour still passes.
    if (now >= expires || now - lastSeen > daysOf(m_limits.idle))
        refusal = Refusal::Expired;
    else if (!userActive)
        refusal = Refusal::UserDisabled;
    else if (!hasCompany)
        refusal = Refusal::CompanyRemoved;
    if (refusal != Refusal::None) {
        // The row ends with the reason the session can no longer be used.
        m_app.run(QStringLiteral("UPDATE GN_SESIO SET EST_SESI = :P_EST_SESI, FEC_FINA = :P_FEC_FINA WHERE RMT_SESI = "
                                 ":P_RMT_SESI AND EST_SESI = 'A'"),
                  {{QStringLiteral("P_EST_SESI"), FieldType::String,
                    Variant(refusal == Refusal::Expired ? QStringLiteral("V") : QStringLiteral("C"))},
                   {QStringLiteral("P_FEC_FINA"), FieldType::DateTime, Variant::fromDate(now)},
                   {QStringLiteral("P_RMT_SESI"), FieldType::Integer, Variant::fromI4(s.id)}},
                  false);
        // The entry is dropped after the row was ended, so the next use reads the ended state from
        // the database.
        forget(digest);
        reason = refusal;
        return std::nullopt;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry is looked up again because other threads may have added, removed or cleared it
        // while the lock was released for the query.
        auto it = m_cache.find(digest);
        writeLastSeen = it == m_cache.end() || t - it->lastWritten >= writeEvery(m_limits) || servedElsewhere;
        if (it == m_cache.end())
            it = m_cache.insert(digest, Cached{s, t, t, expires});
        it->session = s;
        it->expires = expires;
        it->checked = t;
        // Marking the write as done while still holding the lock lets other threads that arrive
        // now skip it, instead of all writing the same row.
        if (writeLastSeen)
            it->lastWritten = t;
    }
    if (writeLastSeen)
        m_app.run(
            QStringLiteral(
                "UPDATE GN_SESIO SET FEC_ULTI = :P_FEC_ULTI, INS_SERV = :P_INS_SERV WHERE RMT_SESI = :P_RMT_SESI"),
            {{QStringLiteral("P_FEC_ULTI"), FieldType::DateTime, Variant::fromDate(now)},
             {QStringLiteral("P_INS_SERV"), FieldType::String, Variant(m_instance)},
             {QStringLiteral("P_RMT_SESI"), FieldType::Integer, Variant::fromI4(s.id)}},
            false);
    reason = Refusal::None;
    return s;
}

// Drops the cached copy before updating the row. The condition on EST_SESI makes a second sign-out
// affect no rows, so it answers false and keeps the first end time.
bool SessionStore::end(const QString& token)
{
    if (token.isEmpty() || token.size() > 128)
        return false;
    const QByteArray digest = tokenDigest(token);
    forget(digest);
    auto q = m_app.run(QStringLiteral("UPDATE GN_SESIO SET EST_SESI = 'C', FEC_FINA = :P_FEC_FINA WHERE TOK_HASH = "
                                      ":P_TOK_HASH AND EST_SESI = 'A'"),
                       {{QStringLiteral("P_FEC_FINA"), FieldType::DateTime, Variant::fromDate(rtl::now())},
                        {QStringLiteral("P_TOK_HASH"), FieldType::String, Variant(digestText(digest))}},
                       false);
    return q->rowsAffected() > 0;
}

int SessionStore::endExpired()
{
    const rtl::TDateTime now = rtl::now();
    // A row falls under one of two absolute rules: its own FEC_VENC if it has one, otherwise
    // FEC_INIC against this instance's lifetime. With an idle limit of 3600 s, a sweep at 12:00
    // ends the active rows last used before 11:00.
    auto q =
        m_app.run(QStringLiteral("UPDATE GN_SESIO SET EST_SESI = 'V', FEC_FINA = :P_FEC_FINA WHERE EST_SESI = 'A' "
                                 "AND (FEC_ULTI < :P_IDLE OR FEC_VENC <= :P_AHORA OR (FEC_VENC IS NULL AND "
                                 "(FEC_INIC < :P_ABSO OR FEC_INIC IS NULL)))"),
                  {{QStringLiteral("P_FEC_FINA"), FieldType::DateTime, Variant::fromDate(now)},
                   {QStringLiteral("P_AHORA"), FieldType::DateTime, Variant::fromDate(now)},
                   {QStringLiteral("P_IDLE"), FieldType::DateTime, Variant::fromDate(now - daysOf(m_limits.idle))},
                   {QStringLiteral("P_ABSO"), FieldType::DateTime, Variant::fromDate(now - daysOf(m_limits.absolute))}},
                  false);
    return q->rowsAffected();
}

int SessionStore::endOfRestartedInstance()
{
    // Without a name there is no way to tell which rows belonged to this instance, so none are
    // ended.
    if (m_instance.isEmpty())
        return 0;
    auto q = m_app.run(QStringLiteral("UPDATE GN_SESIO SET EST_SESI = 'C', FEC_FINA = :P_FEC_FINA WHERE EST_SESI = 'A' "
                                      "AND INS_SERV = :P_INS_SERV"),
                       {{QStringLiteral("P_FEC_FINA"), FieldType::DateTime, Variant::fromDate(rtl::now())},
                        {QStringLiteral("P_INS_SERV"), FieldType::String, Variant(m_instance)}},
                       false);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The update does not say which sessions it ended, so the whole cache goes; surviving sessions
    // are read again on their next use.
    m_cache.clear();
    return q->rowsAffected();
}

void SessionStore::setProgram(int id, const QString& program)
{
    // The code is cut to 8 characters before it is stored in COD_PROG.
    m_app.run(QStringLiteral("UPDATE GN_SESIO SET COD_PROG = :P_COD_PROG WHERE RMT_SESI = :P_RMT_SESI"),
              {{QStringLiteral("P_COD_PROG"), FieldType::String, Variant(program.left(8))},
               {QStringLiteral("P_RMT_SESI"), FieldType::Integer, Variant::fromI4(id)}},
              false);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The cache is keyed by digest while the caller knows only the id, so the entries are scanned.
    // Without this update, cached answers would show the former program until the next check.
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it)
        if (it->session.id == id)
            it->session.program = program;
}

}  // namespace server
