#pragma once
// What differs between the databases, one class per database behind one interface: connection
// set-up, the forms of bound values, result column names and kinds, streamed reading of rows,
// the statement deadline, the insert that answers its generated key, the column types of a
// schema upgrade, the release of a connection's caches, and the statement forms the library and
// the tools need (session set-up, appending a line, locking a counter row, multi-row inserts).
// Created by name through Dialect::create; one file per database (dialect_<database>.cpp).

#include "data/fielddef.h"
#include "data/rowsink.h"
#include "rtl/datetime.h"
#include "rtl/variant.h"

#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

class QSqlField;
class QSqlResult;
struct sqlite3;

namespace data {

class SDatabase;

// The base holds the defaults (what a plain QtSql driver does); each database overrides what
// differs.
class Dialect {
public:
    virtual ~Dialect() = default;

    // The dialect of a driver identifier: "SQLite", "PG", "MSSQL" or "ORA", in any letter case,
    // blanks around ignored. Throws EDatabaseError "Unknown database driver: <name>" otherwise.
    static std::unique_ptr<Dialect> create(const QString& driverName);
    // The same dialect for a statement text chosen by a driver name rather than by a connection:
    // one shared instance per database, made on first use; for an identifier no database has, a
    // dialect with the base's defaults and an empty name (never throws).
    static const Dialect& of(const QString& driverName);

    // The identifier as written above, and the QtSql driver ("QSQLITE", "QPSQL", "QODBC").
    virtual QString name() const = 0;
    virtual QString qtDriver() const = 0;

    // Fills a new QtSql connection from the connection parameters (upper-case keys DATABASE,
    // SERVER, PORT, USER_NAME, PASSWORD, DSN, ODBC_DRIVER). Default: host, port, database, user
    // and password as QtSql takes them.
    virtual void configure(QSqlDatabase& db, const QMap<QString, QString>& params) const;
    // Runs once on the freshly opened connection, before any statement; throws EDatabaseError.
    // Default: nothing.
    virtual void prepare(QSqlDatabase& db, const QMap<QString, QString>& params) const;

    // A date-time or currency value as the driver binds it. Default: a QDateTime, and the exact
    // decimal text (the server converts it to its decimal type).
    virtual QVariant dateValue(rtl::TDateTime value) const;
    virtual QVariant currencyValue(rtl::Currency value) const;

    // A result column's name as callers see it, given the name the driver reports and the
    // statement's text. Default: the reported name.
    virtual QString columnName(const QString& reported, const QString& statement) const;
    // A result column's kind from the driver's description; `size` gets the declared length of
    // character columns (0 when none). Default: from the value type QtSql reports.
    virtual FieldType columnKind(const QSqlResult& result, const QSqlField& field, int column, int& size) const;
    // True when a character column's values arrive padded with blanks to the declared length, a
    // padding that carries no meaning and is dropped when read. Default: false.
    virtual bool blankPadded(const QSqlField& field) const;

    // The bound value of a statement's parameter, by name (as SQuery binds it).
    using ParamValue = std::function<QVariant(const QString& name)>;
    // Reads the rows of `statement` (the text as it reaches the database, ":NAME" parameters in
    // it) through the database's own client library on `connection`, handing each row to `sink`
    // as it is read. Answers false, having done nothing, when the dialect has no reader of its
    // own or the connection is not of its driver; the caller then reads through QtSql. Errors of
    // the database (EDatabaseError) or of the sink propagate. Default: false.
    virtual bool streamRows(const QSqlDatabase& connection, const QString& statement, const ParamValue& value,
                            RowSink& sink) const;

    // A task that moves what the database's write-ahead log holds into the database file, to be
    // run on another thread (it opens a connection of its own) while `db` waits for something
    // else: a later commit then has only its own pages to move. Empty when the database keeps
    // no such log of its own. Default: empty.
    virtual std::function<void()> logCheckpoint(SDatabase& db) const;

    // The statement that starts a transaction holding the write lock from its start; empty when
    // the plain start does (row locks taken by the statements themselves). Default: empty.
    virtual QString writeTransactionStart() const;

    // True when a failed statement aborts the whole transaction, so that a batch of inserts in
    // one transaction needs a savepoint per row to keep the others. Default: false.
    virtual bool failedStatementAbortsTransaction() const;

    // Keeps every statement of the connection within a call: none runs past `ms` milliseconds,
    // and where the database can ask, none goes on once `expired` answers true. Default: nothing
    // (the caller's own time limit is all there is).
    virtual void limitStatements(SDatabase& db, int ms, bool (*expired)()) const;

    // `insert` ("INSERT INTO T (...) VALUES (...)") written so that it also answers the generated
    // `key` column. Default: "... RETURNING <key>", a one-row result.
    virtual QString insertReturning(const QString& insert, const QString& key) const;
    // True when that insert answers the key in an output parameter named like the column (bound
    // as ":<key>") instead of a result row. Default: false.
    virtual bool keyInOutputParameter() const;

    // The column type our schemas write for a field of `type` (DateTime, Integer, SmallInt, or
    // String of `size` characters: the types a schema upgrade adds); EDatabaseError "No column
    // type for <type>" for the others. Default: TIMESTAMP, INTEGER, SMALLINT, VARCHAR(<size>).
    virtual QString columnType(FieldType type, int size) const;
    // The words that add a column in "ALTER TABLE <table> <words> <column> <type>". Default:
    // "ADD COLUMN".
    virtual QString addColumnWords() const;

    // Lets go of what the connection keeps in memory between statements (its page cache), after
    // a large call. Default: nothing.
    virtual void releaseCaches(SDatabase& db) const;

    // True when the database is a file that this process opens (DATABASE a path), not a server.
    // Default: false.
    virtual bool isFile() const;
    // The name of the folder under db/ that holds this database's schema ("sqlite",
    // "postgresql", "mssql", "oracle"). Default: empty.
    virtual QString schemaFolder() const;

    // The statements that set a new connection up for the large grouped reads of a run (the
    // entries statement groups a whole day's entries into lines), from the connection parameters
    // that tune them: SORT_THREADS on SQLite (the sorter's worker threads, 0 to 8, default 4),
    // PARALLEL_WORKERS on PostgreSQL (parallel workers of one step of a statement, 0 to 1024,
    // default 4); a parameter left out or empty takes its default. SDatabase::open runs them
    // after prepare. EDatabaseError naming the parameter and what it takes for a value outside
    // that. Default: none.
    virtual QStringList tuningStatements(const QMap<QString, QString>& params) const;

protected:
    // The whole number of the connection parameter `key` within [low, high]; `fallback` when the
    // parameter is left out or empty. EDatabaseError naming the key and the range otherwise.
    static int tuningNumber(const QMap<QString, QString>& params, const QString& key, int fallback, int low, int high);

public:
    // The statements that set up a new session for the general library's own statements: date
    // texts read day first (dd/mm/yyyy) and the count of touched rows reported. Default: none.
    virtual QStringList sessionStatements() const;

    // The expression that is `column` with a line break (CR LF) and `value` appended, for
    // "UPDATE ... SET <column> = <expression>". Default: "<column> || CHR(13)||CHR(10) || <value>"
    // (SQLite's connections register CHR).
    virtual QString appendLine(const QString& column, const QString& value) const;

    // True when the schema numbers a row's generated key in a trigger that replaces a 0 written
    // by the client, so that an insert names the key column and sends 0; false when the
    // database numbers the row with the key column left out. Default: false.
    virtual bool keyWrittenAsZero() const;

    // A counter row: `table`, its key columns and the values that name the row (statement text:
    // parameters, or expressions of them), the counter's column, and the condition that selects
    // the row.
    struct CounterRow {
        QString table;
        QStringList keyColumns;
        QStringList keyValues;
        QString counterColumn;
        QString condition;
    };
    // The statement that, run first in a transaction, locks `row` so that a second allocation of
    // the same row waits until the first one ends, also when the row does not exist yet. A text
    // starting with SELECT answers rows (open it); any other is executed. Empty when the
    // transaction's own start holds the lock (writeTransactionStart). Default: empty.
    virtual QString counterLock(const CounterRow& row) const;

    // One statement that inserts a row of `columns` into `table` for each tuple of `rows` (each
    // "(<value>, ...)", in the order of `columns`). Default: "INSERT INTO <table> (<columns>)
    // VALUES <row>, <row>, ...".
    virtual QString multiRowInsert(const QString& table, const QString& columns, const QStringList& rows) const;
    // The most rows such a statement may carry when each row binds `boundPerRow` values (at
    // least 1). Default: the rows that fit in 32 766 bound values, at most 1 000.
    virtual int multiRowInsertLimit(int boundPerRow) const;
};

// Column kinds by database, for code that reads rows through a database's own client library.
// SQLite: from the declared type (the affinity rules, refined by the names our schemas use);
// without one, from the kind QtSql or the library saw in the first row (a QMetaType id).
FieldType sqliteKind(const char* declaredType, int valueMetaType, int& size);
// PostgreSQL: from the type oid; `length` is the declared length of character columns
// (negative when unknown).
FieldType postgresKind(int oid, int length, int& size);

// "yyyy-MM-dd<separator>HH:mm:ss.zzz": a date-time as ISO text.
QString isoDateTimeText(rtl::TDateTime value, QChar separator);

// The SQLite connection under a QSQLITE QtSql connection; nullptr for any other.
sqlite3* sqliteHandle(const QSqlDatabase& db);

}  // namespace data
