// Columns added to a database made by an earlier version of the schema.
#include "server/upgrade.h"

#include "data/query.h"
#include "rtl/errors.h"

namespace server {

namespace {

struct Column {
    const char* table;
    const char* column;
    // Types as db/<dialect>/schema.sql writes them: SQLite, PostgreSQL, SQL Server, Oracle.
    const char* sqlite;
    const char* postgres;
    const char* mssql;
    const char* oracle;
};

const Column kColumns[] = {
    {"GN_SESIO", "INS_SERV", "VARCHAR(40)", "VARCHAR(40)", "VARCHAR(40)", "VARCHAR2(40)"},
    {"NM_EJECU", "INS_SERV", "VARCHAR(40)", "VARCHAR(40)", "VARCHAR(40)", "VARCHAR2(40)"},
    {"NM_EJECU", "FEC_LEAS", "TIMESTAMP", "TIMESTAMP(3)", "DATETIME", "DATE"},
};

bool hasColumn(data::SDatabase& db, const Column& c)
{
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral("SELECT %1 FROM %2 WHERE 1 = 0").arg(QLatin1String(c.column), QLatin1String(c.table)));
    try {
        q.open();
        q.close();
        return true;
    } catch (const rtl::EDatabaseError&) {
        return false;
    }
}

}  // namespace

QStringList addMissingColumns(data::SDatabase& db)
{
    const QString dialect = db.dialect().name();
    QStringList added;
    for (const Column& c : kColumns) {
        if (hasColumn(db, c))
            continue;
        const char* type = dialect == QLatin1String("PG")      ? c.postgres
                           : dialect == QLatin1String("MSSQL") ? c.mssql
                           : dialect == QLatin1String("ORA")   ? c.oracle
                                                               : c.sqlite;
        const bool addColumn = dialect == QLatin1String("SQLite") || dialect == QLatin1String("PG");
        db.execSQL(QStringLiteral("ALTER TABLE %1 ADD %2%3 %4")
                       .arg(QLatin1String(c.table), addColumn ? QStringLiteral("COLUMN ") : QString(),
                            QLatin1String(c.column), QLatin1String(type)));
        added << QStringLiteral("%1.%2").arg(QLatin1String(c.table), QLatin1String(c.column));
    }
    return added;
}

}  // namespace server
