// The PostgreSQL dialect: reached through QtSql's QPSQL driver and, for streamed rows, through
// libpq, the library under that driver.

#include "data/database.h"
#include "data/dialects.h"
#include "data/rowread.h"
#include "data/sqltext.h"
#include "rtl/errors.h"

#include <QSqlDriver>
#include <QSqlField>

#include <libpq-fe.h>

namespace data {

using namespace rowread;

namespace {

// PostgreSQL's blank-padded character type (CHAR(n)): its values arrive padded to the declared
// length, and the padding carries no meaning (the database ignores it in comparisons).
constexpr int kPgBpchar = 1042;

// PostgreSQL folds unquoted names to lower case; the other databases answer a column with the
// name as the statement writes it. A lower-case PostgreSQL column name gets the spelling of its
// first unqualified occurrence as a word of the statement (an alias or a plain column; else its
// first qualified one), outside literals and comments, so that callers see "FEC_PROC" for
// "SELECT A.FEC_PROC" on every database; names not in the text stay as they are.
QString statementSpelling(const QString& sql, const QString& lowerName)
{
    QString firstQualified;  // "A.FEC_PROC": the name of an input column, used when no alias has it
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql.at(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            while (j < n && sql.at(j) != c)
                ++j;
            i = j + 1;
        } else if (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-')) {
            const qsizetype j = sql.indexOf(QLatin1Char('\n'), i);
            i = j < 0 ? n : j;
        } else if (c.isLetter() || c == QLatin1Char('_')) {
            qsizetype j = i + 1;
            while (j < n && isNameChar(sql.at(j)))
                ++j;
            if (j - i == lowerName.size()
                && QStringView(sql).mid(i, j - i).compare(lowerName, Qt::CaseInsensitive) == 0) {
                const bool qualified = i > 0 && sql.at(i - 1) == QLatin1Char('.');
                if (!qualified)
                    return sql.mid(i, j - i);
                if (firstQualified.isEmpty())
                    firstQualified = sql.mid(i, j - i);
            }
            i = j;
        } else {
            ++i;
        }
    }
    return firstQualified.isEmpty() ? lowerName : firstQualified;
}

class PostgresDialect : public Dialect {
public:
    QString name() const override { return QStringLiteral("PG"); }
    QString qtDriver() const override { return QStringLiteral("QPSQL"); }
    QString schemaFolder() const override { return QStringLiteral("postgresql"); }

    // Zone-less text, typed by the statement's context: a QDateTime would travel as a time
    // stamp with the client's zone and shift with the session's zone.
    QVariant dateValue(rtl::TDateTime value) const override { return isoDateTimeText(value, QLatin1Char(' ')); }

    QString columnName(const QString& reported, const QString& statement) const override
    {
        return reported == reported.toLower() ? statementSpelling(statement, reported) : reported;
    }

    FieldType columnKind(const QSqlResult&, const QSqlField& field, int, int& size) const override
    {
        return postgresKind(field.typeID(), field.length(), size);
    }

    // A failed statement aborts the transaction: every later statement fails until a rollback.
    bool failedStatementAbortsTransaction() const override { return true; }

    void limitStatements(SDatabase& db, int ms, bool (*)()) const override
    {
        db.execSQL(QStringLiteral("SET statement_timeout = %1").arg(ms));
    }

    bool blankPadded(const QSqlField& field) const override { return field.typeID() == kPgBpchar; }

    // The parallel workers one step of a statement may take (the server's default is 2; the
    // server's max_parallel_workers and max_worker_processes still bound them all together). The
    // entries statement of a million-entry day scans, joins and sorts its rows in parallel before
    // grouping them: about 2.8 s with two workers, 1.9 s with four (docs/performance.md; a larger
    // sort memory, work_mem, gave nothing). The planner gives a small table fewer, or none.
    QStringList tuningStatements(const QMap<QString, QString>& params) const override
    {
        // PostgreSQL's own bounds of max_parallel_workers_per_gather.
        const int workers = tuningNumber(params, QStringLiteral("PARALLEL_WORKERS"), 4, 0, 1024);
        return {QStringLiteral("SET max_parallel_workers_per_gather = %1").arg(workers)};
    }

    // The counter row inserted when it is missing and locked either way (the insert that finds
    // its key taken updates the row to itself, which locks it): a second allocation of the same
    // row waits here until the first one commits.
    QString counterLock(const CounterRow& row) const override
    {
        const QString keys = row.keyColumns.join(QStringLiteral(", "));
        return QStringLiteral(" INSERT INTO %1 (%2, %3) VALUES (%4, NULL)  ON CONFLICT (%2) DO UPDATE SET %3 = %1.%3 ")
            .arg(row.table, keys, row.counterColumn, row.keyValues.join(QStringLiteral(", ")));
    }

    // 65 535 bound values in one statement (the protocol counts them in 16 bits).
    int multiRowInsertLimit(int boundPerRow) const override { return qBound(1, 65535 / qMax(1, boundPerRow), 1000); }

    // Date-times keep their milliseconds.
    QString columnType(FieldType type, int size) const override
    {
        return type == FieldType::DateTime ? QStringLiteral("TIMESTAMP(3)") : Dialect::columnType(type, size);
    }

    // Rows read through libpq in single-row mode: one row in memory at a time.
    bool streamRows(const QSqlDatabase& connection, const QString& statement, const ParamValue& value,
                    RowSink& sink) const override
    {
        PGconn* conn = nullptr;
        if (const QSqlDriver* driver = connection.driver()) {
            const QVariant h = driver->handle();
            // Qt 6 names the type after the struct behind libpq's typedef ("pg_conn*").
            if (h.isValid() && (qstrcmp(h.typeName(), "PGconn*") == 0 || qstrcmp(h.typeName(), "pg_conn*") == 0))
                conn = *static_cast<PGconn* const*>(h.constData());
        }
        if (!conn)
            return false;
        QString driverText;
        QStringList names;
        translateParams(statement, &driverText, names, true);
        const QByteArray sql = driverText.toUtf8();
        // Values travel as text (bytes in binary), typed by the statement's context, as QtSql sends them.
        std::vector<QByteArray> values(static_cast<size_t>(names.size()));
        std::vector<const char*> ptrs(values.size(), nullptr);
        std::vector<int> lengths(values.size(), 0), formats(values.size(), 0);
        for (int i = 0; i < names.size(); ++i) {
            const QVariant v = value(names.at(i));
            const size_t k = static_cast<size_t>(i);
            if (v.isNull())
                continue;
            switch (v.metaType().id()) {
            case QMetaType::Bool:
                values[k] = v.toBool() ? "true" : "false";
                break;
            case QMetaType::Double:
                values[k] = QByteArray::number(v.toDouble(), 'g', 17);
                break;
            case QMetaType::QByteArray:
                values[k] = v.toByteArray();
                formats[k] = 1;
                break;
            case QMetaType::QDateTime:
                values[k] = isoDateTimeText(oleFromQt(v.toDateTime()), QLatin1Char(' ')).toUtf8();
                break;
            default:
                values[k] = v.toString().toUtf8();
                break;
            }
            ptrs[k] = values[k].constData();
            lengths[k] = static_cast<int>(values[k].size());
        }
        // QtSql reads its own statements a row at a time too and may leave the end of an earlier
        // one unread (it was finished, not drained); libpq takes a new statement only after it.
        while (PGresult* r = PQgetResult(conn))
            PQclear(r);
        if (!PQsendQueryParams(conn, sql.constData(), names.size(), nullptr, ptrs.data(), lengths.data(),
                               formats.data(), 0))
            throw rtl::EDatabaseError(QString::fromUtf8(PQerrorMessage(conn)).trimmed());
        PQsetSingleRowMode(conn);  // rows arrive one by one instead of the whole result at once
        struct Results {
            PGconn* conn;
            // Every result is read, so that the connection is ready for its next statement.
            ~Results()
            {
                while (PGresult* r = PQgetResult(conn))
                    PQclear(r);
            }
        } drain{conn};
        FieldDefs fields;
        std::vector<bool> padded;
        std::vector<int> oids;
        std::vector<StreamCell> cells;
        std::vector<DateColumn> dates;
        std::vector<std::string> scratch;
        bool described = false;
        QString error;
        while (PGresult* res = PQgetResult(conn)) {
            std::unique_ptr<PGresult, void (*)(PGresult*)> owned(res, PQclear);
            const ExecStatusType status = PQresultStatus(res);
            if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
                if (error.isEmpty()) {
                    error = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
                    if (error.isEmpty())
                        error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
                    if (status == PGRES_COMMAND_OK)
                        error = QStringLiteral("The statement returned no result set");
                }
                continue;
            }
            if (!error.isEmpty())
                continue;
            const int n = PQnfields(res);
            if (!described) {
                described = true;
                for (int i = 0; i < n; ++i) {
                    FieldDef def;
                    def.name = QString::fromUtf8(PQfname(res, i));
                    def.name = columnName(def.name, statement);
                    const int oid = static_cast<int>(PQftype(res, i));
                    const int mod = PQfmod(res, i);
                    int size = 0;
                    def.type = postgresKind(oid, mod >= 4 ? mod - 4 : -1, size);
                    def.size = size;
                    fields.push_back(def);
                    oids.push_back(oid);
                    padded.push_back(oid == kPgBpchar);
                }
                cells.resize(static_cast<size_t>(n));
                dates.resize(static_cast<size_t>(n));
                scratch.resize(static_cast<size_t>(n));
                sink.columns(fields);
            }
            const int rows = PQntuples(res);
            for (int r = 0; r < rows; ++r) {
                for (int i = 0; i < n; ++i) {
                    const size_t k = static_cast<size_t>(i);
                    StreamCell& cell = cells[k];
                    cell.null = PQgetisnull(res, r, i) != 0;
                    if (cell.null)
                        continue;
                    const char* p = PQgetvalue(res, r, i);
                    size_t len = static_cast<size_t>(PQgetlength(res, r, i));
                    const FieldDef& def = fields[k];
                    auto bad = [&]() {
                        throw rtl::EDatabaseError(
                            QStringLiteral("Invalid value '%1' for field '%2'")
                                .arg(QString::fromUtf8(p, static_cast<qsizetype>(qMin<size_t>(len, 40))), def.name));
                    };
                    switch (def.type) {
                    case FieldType::FixedString:
                        if (padded[k])
                            while (len > 0 && p[len - 1] == ' ')
                                --len;
                        [[fallthrough]];
                    case FieldType::String:
                    case FieldType::Memo:
                        cell.text = p;
                        cell.len = len;
                        break;
                    case FieldType::Blob: {
                        size_t bytes = 0;
                        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &bytes);
                        if (!raw)
                            bad();
                        latin1ToUtf8(raw, bytes, scratch[k]);
                        PQfreemem(raw);
                        cell.text = scratch[k].data();
                        cell.len = scratch[k].size();
                        break;
                    }
                    case FieldType::SmallInt:
                    case FieldType::Integer:
                    case FieldType::AutoInc:
                    case FieldType::LargeInt:
                        if (!parseInt64(p, len, cell.i))
                            bad();
                        break;
                    case FieldType::Boolean:
                        cell.i = (len > 0 && (p[0] == 't' || p[0] == 'T' || p[0] == '1')) ? 1 : 0;
                        break;
                    case FieldType::Float:
                        if (!parseDouble(p, len, cell.d))
                            bad();
                        break;
                    case FieldType::Currency: {
                        // money text carries the server's currency symbol and grouping: only the
                        // sign, the digits and the decimal point are kept.
                        QString digitsOnly;
                        for (size_t c = 0; c < len; ++c)
                            if ((p[c] >= '0' && p[c] <= '9') || p[c] == '.' || p[c] == '-')
                                digitsOnly += QLatin1Char(p[c]);
                        try {
                            cell.i = rtl::Currency::fromDecimalText(digitsOnly).scaled;
                        } catch (const rtl::Exception&) {
                            bad();
                        }
                        break;
                    }
                    case FieldType::DateTime:
                        if (oids[k] == 1083) {  // time of day
                            char16_t wide[32] = u"1899-12-30 ";
                            if (len > 20)
                                badDate(p, len, def.name);
                            for (size_t c = 0; c < len; ++c)
                                wide[11 + c] = static_cast<unsigned char>(p[c]);
                            if (!rtl::tryParseIsoDateTime(QStringView(wide, static_cast<qsizetype>(11 + len)), cell.d))
                                badDate(p, len, def.name);
                        } else if (!dates[k].read(p, len, cell.d)) {
                            badDate(p, len, def.name);
                        }
                        break;
                    }
                }
                sink.row(cells.data());
            }
        }
        if (!error.isEmpty())
            throw rtl::EDatabaseError(error);
        if (!described)
            throw rtl::EDatabaseError(QStringLiteral("The statement returned no result set"));
        return true;
    }
};

}  // namespace

std::unique_ptr<Dialect> newPostgresDialect()
{
    return std::make_unique<PostgresDialect>();
}

FieldType postgresKind(int oid, int length, int& size)
{
    size = 0;
    switch (oid) {
    case 21:
        return FieldType::SmallInt;
    case 23:
        return FieldType::Integer;
    case 20:
        return FieldType::LargeInt;
    case 16:
        return FieldType::Boolean;
    case 700:
    case 701:
    case 1700:
        return FieldType::Float;
    case 790:
        return FieldType::Currency;
    case 1082:
    case 1083:
    case 1114:
    case 1184:
        return FieldType::DateTime;
    case 1042:
        size = qMax(0, length);
        return FieldType::FixedString;
    case 1043:
        size = qMax(0, length);
        return FieldType::String;
    case 25:
        return FieldType::Memo;
    case 17:
        return FieldType::Blob;
    default:
        break;
    }
    return FieldType::String;
}

}  // namespace data
