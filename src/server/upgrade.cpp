// Tables and columns added to a database made by an earlier version of the schema.
#include "server/upgrade.h"

#include "data/dialect.h"
#include "data/query.h"
#include "rtl/errors.h"

namespace server {

namespace {

// A column, of a type the dialect spells as db/<dialect>/schema.sql writes it.
struct Column {
    const char* table;
    const char* column;
    data::FieldType type;
    int size;  // characters of a String
};

const Column kColumns[] = {
    {"GN_SESIO", "INS_SERV", data::FieldType::String, 40},
    {"GN_SESIO", "FEC_VENC", data::FieldType::DateTime, 0},
    {"NM_EJECU", "INS_SERV", data::FieldType::String, 40},
    {"NM_EJECU", "FEC_LEAS", data::FieldType::DateTime, 0},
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
    const data::Dialect& dialect = db.dialect();
    QStringList added;
    for (const Table& t : kTables) {
        if (answers(db, QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(QLatin1String(t.name))))
            continue;
        QString statement = QString::fromLatin1(t.statement);
        statement.replace(QLatin1String("{T}"), dialect.columnType(data::FieldType::DateTime, 0));
        statement.replace(QLatin1String("{I}"), dialect.columnType(data::FieldType::Integer, 0));
        statement.replace(QLatin1String("{S}"), dialect.columnType(data::FieldType::SmallInt, 0));
        db.execSQL(statement);
        added << QLatin1String(t.name);
    }
    for (const Column& c : kColumns) {
        if (hasColumn(db, c))
            continue;
        db.execSQL(QStringLiteral("ALTER TABLE %1 %2 %3 %4")
                       .arg(QLatin1String(c.table), dialect.addColumnWords(), QLatin1String(c.column),
                            dialect.columnType(c.type, c.size)));
        added << QStringLiteral("%1.%2").arg(QLatin1String(c.table), QLatin1String(c.column));
    }
    return added;
}

}  // namespace server
