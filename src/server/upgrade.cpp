// Tables and columns added to a database made by an earlier version of the schema.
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

// A table, with its statement as db/<dialect>/schema.sql writes it ({T}, {I}, {S} stand for the
// dialect's date-time, integer and small integer types).
struct Table {
    const char* name;
    const char* statement;
};

const Table kTables[] = {
    // The claim of a company, date and kind by the run that works on it.
    {"NM_PERIO", "CREATE TABLE NM_PERIO (COD_EMPR {S} NOT NULL, FEC_PROC {T} NOT NULL, TIP_EJEC CHAR(1) NOT NULL, "
                 "RMT_EJEC {I} NOT NULL, PRIMARY KEY (COD_EMPR, FEC_PROC, TIP_EJEC))"},
};

// The statement a dialect's name selects among its four spellings (SQLite, PG, MSSQL, ORA).
const char* forDialect(const QString& dialect, const char* sqlite, const char* postgres, const char* mssql,
                       const char* oracle)
{
    return dialect == QLatin1String("PG")      ? postgres
           : dialect == QLatin1String("MSSQL") ? mssql
           : dialect == QLatin1String("ORA")   ? oracle
                                               : sqlite;
}

bool answers(data::SDatabase& db, const QString& statement)
{
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(statement);
    try {
        q.open();
        q.close();
        return true;
    } catch (const rtl::EDatabaseError&) {
        return false;
    }
}

bool hasColumn(data::SDatabase& db, const Column& c)
{
    return answers(
        db, QStringLiteral("SELECT %1 FROM %2 WHERE 1 = 0").arg(QLatin1String(c.column), QLatin1String(c.table)));
}

}  // namespace

QStringList addMissingColumns(data::SDatabase& db)
{
    const QString dialect = db.dialect().name();
    QStringList added;
    for (const Table& t : kTables) {
        if (answers(db, QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(QLatin1String(t.name))))
            continue;
        QString statement = QString::fromLatin1(t.statement);
        statement.replace(QLatin1String("{T}"),
                          QLatin1String(forDialect(dialect, "TIMESTAMP", "TIMESTAMP(3)", "DATETIME", "DATE")));
        statement.replace(QLatin1String("{I}"),
                          QLatin1String(forDialect(dialect, "INTEGER", "INTEGER", "INT", "NUMBER(10)")));
        statement.replace(QLatin1String("{S}"),
                          QLatin1String(forDialect(dialect, "SMALLINT", "SMALLINT", "SMALLINT", "NUMBER(5)")));
        db.execSQL(statement);
        added << QLatin1String(t.name);
    }
    for (const Column& c : kColumns) {
        if (hasColumn(db, c))
            continue;
        const char* type = forDialect(dialect, c.sqlite, c.postgres, c.mssql, c.oracle);
        const bool addColumn = dialect == QLatin1String("SQLite") || dialect == QLatin1String("PG");
        db.execSQL(QStringLiteral("ALTER TABLE %1 ADD %2%3 %4")
                       .arg(QLatin1String(c.table), addColumn ? QStringLiteral("COLUMN ") : QString(),
                            QLatin1String(c.column), QLatin1String(type)));
        added << QStringLiteral("%1.%2").arg(QLatin1String(c.table), QLatin1String(c.column));
    }
    return added;
}

}  // namespace server
