// Project schema: the embedded dialect scripts, a statement splitter and the loader.

#include "tool/schema.h"

#include "data/dialect.h"
#include "rtl/errors.h"

namespace orvdb {

namespace embedded {
// Turns an embedded schema script into tables in a database. The driver identifier selects a
// dialect, the dialect's folder name selects one of four texts, the text is cut into single
// statements, and these run in script order inside one transaction. The texts are defined
// elsewhere and are only declared here.
extern const char* const kSchema_sqlite;
extern const char* const kSchema_postgresql;
extern const char* const kSchema_mssql;
extern const char* const kSchema_oracle;
}  // namespace embedded

QString schemaText(const QString& driverName)
{
    // The dialect names the folder of its script; an unknown identifier fails here.
    const QString folder = data::Dialect::create(driverName)->schemaFolder();
    // The table holds the address of each text pointer, not the pointer's value. The addresses are
    // constant, so the table does not depend on when the texts themselves are initialised.
    static const struct {
        const char* folder;
        const char* const* text;
    } kScripts[] = {
        {"sqlite", &embedded::kSchema_sqlite},
        {"postgresql", &embedded::kSchema_postgresql},
        {"mssql", &embedded::kSchema_mssql},
        {"oracle", &embedded::kSchema_oracle},
    };
    for (const auto& script : kScripts)
        if (folder == QLatin1String(script.folder))
            return QString::fromUtf8(*script.text);
    // Reached when the dialect exists but its folder is not in the table, so a new dialect needs a
    // row above as well as a script.
    throw rtl::EDatabaseError(QStringLiteral("No schema for the database driver %1").arg(driverName));
}

// Scans the script once, gathering text in current and tracking in hasCode whether anything but
// blanks and comments has been seen.
QStringList splitStatements(const QString& script)
{
    QStringList out;
    QString current;
    bool hasCode = false;
    const qsizetype n = script.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = script.at(i);
        if (c == QLatin1Char('-') && i + 1 < n && script.at(i + 1) == QLatin1Char('-')) {
            qsizetype end = script.indexOf(QLatin1Char('\n'), i);
            if (end < 0)
                end = n;
            // The loop's own step then skips the line end, so one is added by hand: "a--x"
            // followed by "b" on the next line must not become "ab".
            i = end;  // comments are not sent
            current += QLatin1Char('\n');
            continue;
        }
        // Quoted text is copied whole, so a semicolon or "--" inside it splits nothing. A doubled
        // quote needs no special case: 'it''s' is read as two quoted runs side by side.
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            while (j < n && script.at(j) != c)
                ++j;
            // When the closing quote is missing, j equals n and qMin limits the copy to the rest
            // of the script: with i = 3 and n = 10, seven characters.
            current += QStringView(script).mid(i, qMin(j, n - 1) - i + 1);
            hasCode = true;
            i = j;
            continue;
        }
        if (c == QLatin1Char(';')) {
            if (hasCode)
                out << current.trimmed();
            current.clear();
            hasCode = false;
            continue;
        }
        current += c;
        if (!c.isSpace())
            hasCode = true;
    }
    // The last statement may lack its semicolon; trailing blanks or comments add nothing.
    if (hasCode)
        out << current.trimmed();
    return out;
}

void createSchema(data::SDatabase& db)
{
    // The script is chosen and split before connecting, so a driver without a schema fails without
    // touching the database.
    const QStringList statements = splitStatements(schemaText(db.driverName()));
    db.ensureConnected();
    db.startTransaction();
    try {
        for (const QString& s : statements)
            db.execSQL(s);
        db.commit();
    } catch (...) {
        // The failure may already have ended the transaction, so rollback is tried only while one
        // is open.
        if (db.inTransaction()) {
            try {
                db.rollback();
            } catch (...) {
                // The first error is the one to report.
            }
        }
        throw;
    }
}

}  // namespace orvdb
