// Helpers of the error-log tests over the shared database fixture.

#include "log_db_fixture.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <stdexcept>

namespace logtest {

namespace {

// Works on a test database that already exists: construction loads the schema, then adds a marker
// table that a row-rejecting trigger consults. Statements run on the fixture's own connection,
// while rows and counts are read through a second connection opened on first use, so a test sees
// what was committed and not what is pending. Rejection is driven by data: the trigger stays once
// it is created, and marker rows are inserted or deleted to switch it on and off. A failed query
// here throws std::runtime_error with the driver's message.
void run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
}

void runWith(QSqlDatabase db, const QString& sql, const QString& value)
{
    QSqlQuery q(db);
    q.prepare(sql);
    q.addBindValue(value);
    if (!q.exec())
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
}

}  // namespace

LogTables::LogTables(orvtest::TestDatabase& t) : m_t(t)
{
    m_t.loadSchema();
    exec(QStringLiteral("CREATE TABLE LOG_RECHAZO (MARCA VARCHAR(40) NOT NULL)"));
    // PostgreSQL keeps a trigger's body in a separate function. Only the function is made here;
    // rejectRowsContaining attaches it to GN_DLOGE.
    if (m_t.driverName() == QLatin1String("PG"))
        exec(QStringLiteral("CREATE FUNCTION gn_dloge_rechazo() RETURNS trigger AS $f$ BEGIN "
                            "IF EXISTS (SELECT 1 FROM LOG_RECHAZO WHERE strpos(NEW.TXT_ERRO, MARCA) > 0) "
                            "THEN RAISE EXCEPTION 'fila rechazada'; END IF; RETURN NEW; END $f$ "
                            "LANGUAGE plpgsql"));
}

void LogTables::exec(const QString& sql)
{
    run(m_t.db().handle(), sql);
}

void LogTables::addProgram(const QString& code)
{
    runWith(m_t.db().handle(), QStringLiteral("INSERT INTO GN_PROGR (COD_PROG) VALUES (?)"), code);
}

void LogTables::rejectRowsContaining(const QString& marker)
{
    runWith(m_t.db().handle(), QStringLiteral("INSERT INTO LOG_RECHAZO (MARCA) VALUES (?)"), marker);
    if (m_t.driverName() == QLatin1String("SQLite")) {
        // A SQLite trigger covers a single event, so two are made, and IF NOT EXISTS lets later
        // markers reuse them. ABORT undoes the failing statement but leaves the transaction open.
        for (const char* ev : {"INSERT", "UPDATE"})
            exec(QStringLiteral("CREATE TRIGGER IF NOT EXISTS gn_dloge_rechazo_%1 BEFORE %1 ON GN_DLOGE "
                                "WHEN EXISTS (SELECT 1 FROM LOG_RECHAZO WHERE instr(NEW.TXT_ERRO, MARCA) > 0) "
                                "BEGIN SELECT RAISE(ABORT, 'fila rechazada'); END")
                     .arg(QLatin1String(ev)));
    } else {
        // In PostgreSQL the raised exception leaves the whole transaction failed until a rollback,
        // also to a savepoint.
        exec(QStringLiteral("CREATE OR REPLACE TRIGGER gn_dloge_rechazo BEFORE INSERT OR UPDATE ON GN_DLOGE FOR "
                            "EACH ROW EXECUTE FUNCTION gn_dloge_rechazo()"));
    }
}

void LogTables::acceptAllRows()
{
    // The trigger stays in place; with no marker left its EXISTS test finds nothing.
    exec(QStringLiteral("DELETE FROM LOG_RECHAZO"));
}

data::SDatabase& LogTables::observer()
{
    if (!m_observer) {
        m_observer = m_t.newConnection();
        m_observer->open();
    }
    return *m_observer;
}

std::vector<DlogeRow> LogTables::committedRows()
{
    std::vector<DlogeRow> out;
    // Values are read by position, so the SELECT list and the indexes 0 to 8 below must change
    // together.
    QSqlQuery q(observer().handle());
    if (!q.exec(QStringLiteral("SELECT ACT_USUA, COD_USUA, COD_PROG, TXT_ERRO, ACT_ESTA, COD_EMPR, "
                               "RMT_LOGP, RMT_THRD, RMT_ERRO FROM GN_DLOGE ORDER BY RMT_ERRO")))
        throw std::runtime_error(q.lastError().text().toStdString());
    while (q.next()) {
        DlogeRow r;
        r.actUsua = q.value(0).toString();
        r.codUsua = q.value(1).toString();
        r.codProg = q.value(2).toString();
        r.txtErro = q.value(3).toString();
        r.actEsta = q.value(4).toString();
        r.codEmpr = q.value(5).toInt();
        r.rmtLogp = q.value(6).toInt();
        r.rmtThrd = q.value(7).toInt();
        r.rmtErro = q.value(8).toInt();
        out.push_back(r);
    }
    return out;
}

int LogTables::committedCount(const QString& table)
{
    QSqlQuery q(observer().handle());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) || !q.next())
        throw std::runtime_error(q.lastError().text().toStdString());
    return q.value(0).toInt();
}

}  // namespace logtest
