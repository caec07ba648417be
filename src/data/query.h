#pragma once
// SQL query with statement lines and named parameters ":NAME", bound as values, never spliced.

#include "data/database.h"
#include "data/fielddef.h"
#include "data/rowsink.h"
#include "rtl/variant.h"

#include <QObject>
#include <QPointer>
#include <QSqlQuery>
#include <QStringList>
#include <memory>
#include <vector>

namespace data {

enum class ParamDirection { Unknown, Input, Output, InputOutput };

struct Param {
    QString name;
    FieldType dataType = FieldType::String;  // declared kind; the value is converted to it when bound
    ParamDirection direction = ParamDirection::Input;
    rtl::Variant value;  // Empty = unassigned, bound as NULL of the kind
    // True once the kind was declared (Params::add). A parameter read from the statement text
    // keeps String and declared false until then: it is bound by the kind of its value, and an
    // unassigned one is refused ("No value for parameter '<name>'"), since neither value nor kind
    // is known.
    bool declared = false;
    bool assigned() const { return !value.isEmpty(); }
    // Declares the kind (sets dataType and declared).
    Param& setDataType(FieldType t)
    {
        dataType = t;
        declared = true;
        return *this;
    }
};

class Params {
public:
    Param& add(const QString& name, FieldType type, ParamDirection dir = ParamDirection::Input);
    // EDatabaseError "Parameter '<name>' not found" when missing; names compare without case.
    Param& byName(const QString& name);
    const Param& byName(const QString& name) const;
    Param* find(const QString& name);
    const Param* find(const QString& name) const;
    int count() const { return static_cast<int>(m_items.size()); }
    Param& operator[](int i) { return m_items.at(static_cast<size_t>(i)); }
    void clear() { m_items.clear(); }
    const std::vector<Param>& items() const { return m_items; }

private:
    std::vector<Param> m_items;
};

class SQuery : public QObject {
    Q_OBJECT
public:
    explicit SQuery(QObject* parent = nullptr);
    ~SQuery() override;

    void setConnection(SDatabase* db);
    SDatabase* connection() const { return m_db; }

    // Statement lines; setting them closes the query and re-reads the ":NAME" parameters (values
    // of parameters that keep their name are kept).
    QStringList sql() const { return m_sql; }
    void setSQL(const QStringList& lines);
    void setSQLText(const QString& text);  // split at line breaks
    void clearSQL() { setSQL({}); }
    void addLine(const QString& line);
    QString text() const;  // lines joined by CR LF

    Params& params() { return m_params; }
    Param& paramByName(const QString& name) { return m_params.byName(name); }
    // Names of the ":NAME" parameters in the order of their first use in `text`, without the
    // colon; quoted literals, quoted identifiers, comments and "::" casts are skipped.
    static QStringList parseParamNames(const QString& text);

    void open();  // runs a statement that returns rows; cursor on the first row
    // Runs a statement that returns rows and hands each row to `sink` as it is read; no row is
    // kept (the query stays closed). A dialect with a reader of its own reads them (SQLite and
    // PostgreSQL, through their client libraries, PostgreSQL a row at a time); other drivers
    // through QtSql. Errors of the database
    // or of the sink propagate; EDatabaseError as open() raises them.
    void stream(RowSink& sink);
    void execSQL();  // runs a statement without rows; output parameters get what it left in them
    // Runs the query's text, a plain "INSERT INTO T (...) VALUES (...)", in the dialect's form
    // that answers the generated `key` column (a result row, or Oracle's output parameter
    // ":<key>") and returns the key, Null when the database answered none. The query's text
    // stays the plain insert. Errors as open() and execSQL().
    rtl::Variant insertReturningKey(const QString& key);
    void close();
    bool active() const { return m_active; }
    int rowsAffected() const { return m_rowsAffected; }

    // Cursor over the rows of an open query (all rows are read at open).
    bool eof() const;
    void first();
    void next();
    int recordCount() const;
    int fieldCount() const;
    FieldDefs fieldDefs() const;
    // Value of a column of the current row; EDatabaseError "Field '<name>' not found".
    rtl::Variant fieldByName(const QString& name) const;
    rtl::Variant field(int index) const;
    const std::vector<std::vector<rtl::Variant>>& rows() const { return m_rows; }

    // The text as it reaches the driver: dialect blocks expanded for the connection's driver.
    QString preparedText() const;

private:
    void bindAndRun(bool expectRows);
    void runSimulated(bool expectRows);
    void streamGeneric(RowSink& sink);
    void readRows(QSqlQuery& q);
    void dropPrepared();
    QPointer<SDatabase> m_db;
    std::unique_ptr<QSqlQuery> m_prepared;  // kept between executions of the same text
    QString m_preparedDriver;
    quint64 m_preparedConnect = 0;
    QStringList m_positional;            // parameter name of each "?" of the driver text
    std::vector<int> m_positionalIndex;  // its index in m_params, -1 until looked up
    QStringList m_sql;
    Params m_params;
    bool m_active = false;
    int m_rowsAffected = 0;
    FieldDefs m_fields;
    std::vector<std::vector<rtl::Variant>> m_rows;
    int m_cursor = 0;
};

}  // namespace data
