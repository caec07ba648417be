// The SQLite dialect: the embedded database, reached through QtSql's QSQLITE driver and, for
// streamed rows and the functions the connection registers, through SQLite's own library.

#include "data/database.h"
#include "data/dialects.h"
#include "data/rowread.h"
#include "data/sqltext.h"
#include "rtl/errors.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlResult>

#include <sqlite3.h>

namespace data {

using namespace rowread;

namespace {

// SQLite keeps memory statistics by default, and every allocation of every connection then takes
// one process-wide mutex: threads that read large answers at once queue on it (64 readers of a
// 20 000-row answer serve fewer calls than one). Nothing here reads those statistics; they are
// switched off when the library loads, before any connection is opened (SQLite accepts this
// setting only before its first use).
const int g_sqliteMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// A sort whose rows exceed this many pages (8 MB at the 4 KB pages of our files) is written to
// temporary runs and merged, on the sorter's worker threads (tuningStatements); a smaller one is
// sorted in memory on the connection's own thread. SQLite's default of 250 pages sent the
// 3 MB answer of a 20 000-entry day to the threaded runs too, which cost a third of what 64
// concurrent callers of it served (docs/performance.md). Set at load, as the statistics above.
const int g_sqliteSortInMemoryPages = sqlite3_config(SQLITE_CONFIG_PMASZ, 2048u);

// CHR(n): the character with code n (as the SQL Server/Oracle/PostgreSQL function of that name),
// NULL for NULL; codes outside Unicode give NULL rather than an invalid text.
void sqliteChr(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const sqlite3_int64 code = sqlite3_value_int64(argv[0]);
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        sqlite3_result_null(ctx);
        return;
    }
    const char32_t cp = static_cast<char32_t>(code);
    const QByteArray utf8 = QString::fromUcs4(&cp, 1).toUtf8();
    sqlite3_result_text(ctx, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
}

// ---- SQLite -----------------------------------------------------------------------------------

// SQLite as the embedded database: a file (or memory), dates as ISO text, reals for currency.
class SqliteDialect : public Dialect {
public:
    QString name() const override { return QStringLiteral("SQLite"); }
    QString qtDriver() const override { return QStringLiteral("QSQLITE"); }
    QString schemaFolder() const override { return QStringLiteral("sqlite"); }
    bool isFile() const override { return true; }

    void configure(QSqlDatabase& db, const QMap<QString, QString>& params) const override
    {
        db.setDatabaseName(params.value(QStringLiteral("DATABASE")));
        // A busy database is waited for instead of failing at once (several processes share
        // the file: server, tools, tests).
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    }

    // The CHR function of the other databases, and write-ahead logging for a file.
    void prepare(QSqlDatabase& db, const QMap<QString, QString>& params) const override
    {
        sqlite3* handle = sqliteHandle(db);
        if (!handle)
            throw rtl::EDatabaseError(QStringLiteral("The SQLite driver gave no connection handle"));
        if (sqlite3_create_function(handle, "CHR", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &sqliteChr, nullptr,
                                    nullptr)
            != SQLITE_OK)
            throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(handle)));
        const QString file = params.value(QStringLiteral("DATABASE"));
        const bool inMemory =
            file.isEmpty() || file == QLatin1String(":memory:") || file.startsWith(QLatin1String("file::memory:"));
        if (inMemory)
            return;
        // Write-ahead logging lets readers (the progress tracker's provider) go on while a run writes.
        QSqlQuery q(db);
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
            if (!q.exec(QString::fromLatin1(pragma)))
                throw rtl::EDatabaseError(driverErrorText(q.lastError()));
            q.finish();
        }
    }

    // The sorter's worker threads: a GROUP BY or ORDER BY too large for memory sorts its runs
    // on that many threads besides the connection's own (SQLite's default is none). The entries
    // statement of a million-entry day, a grouping of eleven columns, takes about 4.3 s without
    // and 2.9 s with four on one connection (docs/performance.md); a small sort starts no thread.
    // The library takes at most 8 (it is built with that limit), so a larger value is refused.
    QStringList tuningStatements(const QMap<QString, QString>& params) const override
    {
        const int threads = tuningNumber(params, QStringLiteral("SORT_THREADS"), 4, 0, 8);
        return {QStringLiteral("PRAGMA threads = %1").arg(threads)};
    }

    // ISO 8601 text, written exactly as QtSql writes a QDateTime, so that text comparisons of
    // equal moments agree whoever wrote them.
    QVariant dateValue(rtl::TDateTime value) const override { return isoDateTimeText(value, QLatin1Char('T')); }
    QVariant currencyValue(rtl::Currency value) const override { return value.toDouble(); }

    // QtSql's transaction() sends a deferred BEGIN, which takes the write lock only at the first
    // write; two such transactions that both read first can then never both commit.
    QString writeTransactionStart() const override { return QStringLiteral("BEGIN IMMEDIATE"); }

    FieldType columnKind(const QSqlResult& result, const QSqlField& field, int column, int& size) const override
    {
        const QVariant h = result.handle();
        sqlite3_stmt* stmt = nullptr;
        if (h.isValid() && qstrcmp(h.typeName(), "sqlite3_stmt*") == 0)
            stmt = *static_cast<sqlite3_stmt* const*>(h.constData());
        return sqliteKind(stmt ? sqlite3_column_decltype(stmt, column) : nullptr, field.metaType().id(), size);
    }

    // SQLite has no statement time-out of its own; it asks a progress handler every few
    // thousand steps of a statement and stops the statement when the handler says so.
    void limitStatements(SDatabase& db, int, bool (*expired)()) const override
    {
        sqlite3* handle = sqliteHandle(db.handle());
        if (!handle || !expired)
            return;
        sqlite3_progress_handler(
            handle, 10000, [](void* f) { return reinterpret_cast<bool (*)()>(f)() ? 1 : 0; },
            reinterpret_cast<void*>(expired));
    }

    // Each connection keeps a page cache of its own; a server's connections (one a worker
    // thread) would otherwise add theirs up.
    void releaseCaches(SDatabase& db) const override { db.execSQL(QStringLiteral("PRAGMA shrink_memory")); }

    // A passive checkpoint on a connection of its own: it waits for no reader or writer, and
    // what it cannot move now the next automatic checkpoint moves. A failure changes nothing.
    std::function<void()> logCheckpoint(SDatabase& db) const override
    {
        sqlite3* handle = sqliteHandle(db.handle());
        const char* file = handle ? sqlite3_db_filename(handle, "main") : nullptr;
        if (!file || !*file)
            return {};  // a database in memory
        return [path = std::string(file)] {
            sqlite3* c = nullptr;
            // The connection learns that the file keeps a log once it has read from it.
            if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK
                && sqlite3_exec(c, "SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr, nullptr) == SQLITE_OK)
                sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            sqlite3_close_v2(c);
        };
    }

    // Rows read through SQLite's own library, a step at a time.
    bool streamRows(const QSqlDatabase& connection, const QString& statement, const ParamValue& value,
                    RowSink& sink) const override
    {
        sqlite3* db = sqliteHandle(connection);
        if (!db)
            return false;
        QString driverText;
        QStringList names;
        translateParams(statement, &driverText, names);
        const QByteArray sql = driverText.toUtf8();
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
            throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
        for (int i = 0; i < names.size(); ++i) {
            const QVariant v = value(names.at(i));
            int rc = SQLITE_OK;
            if (v.isNull()) {
                rc = sqlite3_bind_null(raw, i + 1);
            } else {
                switch (v.metaType().id()) {
                case QMetaType::Bool:
                    rc = sqlite3_bind_int(raw, i + 1, v.toBool() ? 1 : 0);
                    break;
                case QMetaType::Int:
                case QMetaType::LongLong:
                case QMetaType::UInt:
                case QMetaType::ULongLong:
                    rc = sqlite3_bind_int64(raw, i + 1, v.toLongLong());
                    break;
                case QMetaType::Double:
                    rc = sqlite3_bind_double(raw, i + 1, v.toDouble());
                    break;
                case QMetaType::QByteArray: {
                    const QByteArray b = v.toByteArray();
                    rc = sqlite3_bind_blob(raw, i + 1, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
                    break;
                }
                default: {
                    const QByteArray t = v.toString().toUtf8();
                    rc = sqlite3_bind_text(raw, i + 1, t.constData(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
                    break;
                }
                }
            }
            if (rc != SQLITE_OK)
                throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
        }
        int rc = sqlite3_step(raw);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
        const int n = sqlite3_column_count(raw);
        FieldDefs fields;
        for (int i = 0; i < n; ++i) {
            FieldDef def;
            def.name = QString::fromUtf8(sqlite3_column_name(raw, i)).remove(u'"');
            // Expressions without a declared type take the kind of their value in the first row.
            int valueKind = QMetaType::UnknownType;
            if (rc == SQLITE_ROW) {
                switch (sqlite3_column_type(raw, i)) {
                case SQLITE_INTEGER:
                    valueKind = QMetaType::LongLong;
                    break;
                case SQLITE_FLOAT:
                    valueKind = QMetaType::Double;
                    break;
                case SQLITE_BLOB:
                    valueKind = QMetaType::QByteArray;
                    break;
                case SQLITE_TEXT:
                    valueKind = QMetaType::QString;
                    break;
                default:
                    break;
                }
            }
            int size = 0;
            def.type = sqliteKind(sqlite3_column_decltype(raw, i), valueKind, size);
            def.size = size;
            fields.push_back(def);
        }
        sink.columns(fields);
        std::vector<StreamCell> cells(static_cast<size_t>(n));
        std::vector<DateColumn> dates(static_cast<size_t>(n));
        std::string scratch;
        while (rc == SQLITE_ROW) {
            for (int i = 0; i < n; ++i) {
                StreamCell& cell = cells[static_cast<size_t>(i)];
                const int type = sqlite3_column_type(raw, i);
                cell.null = type == SQLITE_NULL;
                if (cell.null)
                    continue;
                const FieldDef& def = fields[static_cast<size_t>(i)];
                switch (def.type) {
                case FieldType::String:
                case FieldType::FixedString:
                case FieldType::Memo:
                    cell.text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
                    cell.len = static_cast<size_t>(sqlite3_column_bytes(raw, i));
                    if (!cell.text)
                        cell.text = "";
                    break;
                case FieldType::Blob: {
                    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(raw, i));
                    latin1ToUtf8(p, static_cast<size_t>(sqlite3_column_bytes(raw, i)), scratch);
                    cell.text = scratch.data();
                    cell.len = scratch.size();
                    break;
                }
                case FieldType::SmallInt:
                    cell.i = static_cast<int16_t>(sqlite3_column_int64(raw, i));
                    break;
                case FieldType::Integer:
                case FieldType::AutoInc:
                    cell.i = static_cast<int32_t>(sqlite3_column_int64(raw, i));
                    break;
                case FieldType::LargeInt:
                    cell.i = sqlite3_column_int64(raw, i);
                    break;
                case FieldType::Boolean:
                    cell.i = sqlite3_column_int64(raw, i) != 0 ? 1 : 0;
                    break;
                case FieldType::Float:
                    cell.d = sqlite3_column_double(raw, i);
                    break;
                case FieldType::Currency:
                    if (type == SQLITE_TEXT)
                        cell.i = rtl::Currency::fromDecimalText(
                                     QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(raw, i))))
                                     .scaled;
                    else
                        cell.i = rtl::Currency::fromDouble(sqlite3_column_double(raw, i)).scaled;
                    break;
                case FieldType::DateTime: {
                    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
                    const size_t len = static_cast<size_t>(sqlite3_column_bytes(raw, i));
                    if (!p || type != SQLITE_TEXT || !dates[static_cast<size_t>(i)].read(p, len, cell.d))
                        badDate(p ? p : "", p ? len : 0, def.name);
                    break;
                }
                }
            }
            sink.row(cells.data());
            rc = sqlite3_step(raw);
        }
        if (rc != SQLITE_DONE)
            throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
        return true;
    }
};

}  // namespace

std::unique_ptr<Dialect> newSqliteDialect()
{
    return std::make_unique<SqliteDialect>();
}

FieldType sqliteKind(const char* decl, int valueMetaType, int& size)
{
    size = 0;
    if (!decl || !*decl) {
        switch (valueMetaType) {
        case QMetaType::Int:
        case QMetaType::LongLong:
            return FieldType::LargeInt;
        case QMetaType::Double:
            return FieldType::Float;
        case QMetaType::QByteArray:
            return FieldType::Blob;
        default:
            return FieldType::String;
        }
    }
    const QByteArray t = QByteArray(decl).toUpper();
    const qsizetype paren = t.indexOf('(');
    if (paren >= 0) {
        QByteArray inner = t.mid(paren + 1);
        inner.truncate(inner.indexOf(')') < 0 ? inner.size() : inner.indexOf(')'));
        size = inner.split(',').value(0).trimmed().toInt();
    }
    if (t.contains("SMALLINT") || t.contains("TINYINT"))
        return FieldType::SmallInt;
    if (t.contains("BIGINT"))
        return FieldType::LargeInt;
    if (t.contains("INT"))
        return FieldType::Integer;
    if (t.contains("BOOL"))
        return FieldType::Boolean;
    if (t.contains("DATE") || t.contains("TIME"))
        return FieldType::DateTime;
    if (t.contains("VARCHAR") || t.contains("VARYING"))
        return FieldType::String;
    if (t.contains("CHAR"))
        return FieldType::FixedString;
    if (t.contains("TEXT") || t.contains("CLOB"))
        return FieldType::Memo;
    if (t.contains("BLOB") || t.contains("BINARY"))
        return FieldType::Blob;
    if (t.contains("MONEY"))
        return FieldType::Currency;
    size = 0;
    return FieldType::Float;  // REAL, DOUBLE, FLOAT, NUMERIC, DECIMAL
}

sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QSqlDriver* driver = db.driver();
    if (!driver)
        return nullptr;
    const QVariant h = driver->handle();
    if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0)
        return *static_cast<sqlite3* const*>(h.constData());
    return nullptr;
}

}  // namespace data
