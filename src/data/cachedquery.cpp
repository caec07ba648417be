// Cached-update query: field definitions from the statement, pending inserts kept in the dataset
// and written with one parameterised INSERT per row.

#include "data/cachedquery.h"

#include "data/dataset_storage.h"
#include "data/query.h"
#include "rtl/errors.h"

#include <QRegularExpression>

namespace data {

// Table and column names go into the INSERT as plain text, since SQL parameters can carry values
// only, so each one passes this check first. "dbo.ORDERS" passes and "a.b.c" fails; the 128
// characters count the qualifier and the dot too.
void checkIdentifier(const QString& name)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_$#]*(\\.[A-Za-z_][A-Za-z0-9_$#]*)?$"));
    if (name.size() > 128 || !re.match(name).hasMatch())
        throw rtl::EDatabaseError(QStringLiteral("Invalid identifier '%1'").arg(name));
}

namespace {

// The first name after FROM, as written (up to blank, comma, parenthesis or the end).
QString tableAfterFrom(const QString& sql)
{
    // The name may match as empty: "FROM (SELECT ..." captures "", which checkIdentifier() then
    // rejects in doOpen().
    static const QRegularExpression re(QStringLiteral("\\bFROM\\s+([^\\s,()]*)"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(sql);
    if (!m.hasMatch())
        throw rtl::EDatabaseError(QStringLiteral("The statement names no table after FROM"));
    return m.captured(1);
}

}  // namespace

CachedQuery::CachedQuery(QObject* parent) : ClientDataSet(parent) {}
CachedQuery::~CachedQuery() = default;

void CachedQuery::setConnection(SDatabase* db)
{
    close();
    m_db = db;
}

void CachedQuery::setSQL(const QStringList& lines)
{
    close();
    m_sql = lines;
}

void CachedQuery::addLine(const QString& line)
{
    close();
    m_sql.append(line);
}

void CachedQuery::doOpen()
{
    if (!m_db)
        throw rtl::EDatabaseError(QStringLiteral("No connection"));
    // Dialect blocks are expanded first so that the table comes from the text meant for this
    // driver. The name is checked before the statement runs.
    const QString table = tableAfterFrom(expandDialectBlocks(m_sql.join(QLatin1Char('\n')), m_db->driverName()));
    checkIdentifier(table);
    SQuery q;
    q.setConnection(m_db);
    q.setSQL(m_sql);
    q.open();
    loadFrom(q);
    m_table = table;
    // Rows returned by the statement start with flag 0, so applyUpdates() never inserts them
    // again. This has to follow loadFrom(), which settles the number of rows.
    m_pending.assign(static_cast<size_t>(physicalRowCount()), 0);
    m_lastError.clear();
}

// Keeps m_pending parallel to the physical rows: the flag goes in at the row's own position and
// later flags move up. With flags 0,0 a new row at 1 gives 0,1,0.
void CachedQuery::rowPostedNew(int phys)
{
    m_pending.insert(m_pending.begin() + phys, 1);
}

void CachedQuery::rowAboutToBeRemoved(int phys)
{
    m_pending.erase(m_pending.begin() + phys);
}

// Changes are written as INSERTs only, so an edit to a loaded or already committed row could not
// reach the database and is refused.
void CachedQuery::checkModify(int phys)
{
    if (!m_pending[static_cast<size_t>(phys)])
        throw rtl::EDatabaseError(QStringLiteral("Only new rows of a cached-update query can be changed"));
}

void CachedQuery::rowsCleared()
{
    m_pending.clear();
}

int CachedQuery::changeCount() const
{
    int n = 0;
    for (uint8_t p : m_pending)
        n += p;
    return n;
}

QString CachedQuery::insertStatement() const
{
    checkIdentifier(m_table);
    QStringList cols, marks;
    for (const FieldDef& d : fieldDefs()) {
        // applyUpdates() picks its columns with the same test in the same order; the two must stay
        // alike, or values would land under the wrong column names.
        if (!d.inUpdate || d.type == FieldType::AutoInc)
            continue;
        checkIdentifier(d.name);
        cols << d.name;
        marks << QStringLiteral("?");
    }
    if (cols.isEmpty())
        throw rtl::EDatabaseError(QStringLiteral("No field of table %1 is written").arg(m_table));
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(m_table, cols.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
}

int CachedQuery::applyUpdates(int maxErrors)
{
    requireActive();
    checkBrowseMode();
    m_lastError.clear();
    if (changeCount() == 0)
        return 0;
    if (!m_db)
        throw rtl::EDatabaseError(QStringLiteral("No connection"));
    const QString stmt = insertStatement();
    std::vector<int> cols;
    for (int c = 0; c < fieldCount(); ++c) {
        const FieldDef& d = fieldDefs()[static_cast<size_t>(c)];
        if (d.inUpdate && d.type != FieldType::AutoInc)
            cols.push_back(c);
    }
    // Values travel as parameters :P1..:Pn, bound by the query with the connection's conventions.
    QStringList marks;
    for (size_t i = 0; i < cols.size(); ++i)
        marks << QStringLiteral(":P%1").arg(i + 1);
    QString text = stmt;
    // Swaps the "?" marks for named ones: "VALUES (?, ?)" becomes "VALUES (:P1, :P2)". Checked
    // identifiers hold no blank or parenthesis, so the text found is the real VALUES clause.
    text.replace(text.lastIndexOf(QStringLiteral("VALUES (")), text.size(),
                 QStringLiteral("VALUES (%1)").arg(marks.join(QStringLiteral(", "))));
    SQuery ins;
    ins.setConnection(m_db);
    ins.setSQL({text});
    for (size_t i = 0; i < cols.size(); ++i) {
        Param& p = ins.paramByName(QStringLiteral("P%1").arg(i + 1));
        p.dataType = fieldDefs()[static_cast<size_t>(cols[i])].type;
        if (p.dataType == FieldType::AutoInc)
            p.dataType = FieldType::Integer;
    }
    // Where a failed statement aborts the transaction, a savepoint per row keeps the others.
    const bool savepoints = m_db->dialect().failedStatementAbortsTransaction() && m_db->inTransaction();
    int failures = 0;
    for (size_t phys = 0; phys < m_pending.size(); ++phys) {
        if (!m_pending[phys])
            continue;
        for (size_t i = 0; i < cols.size(); ++i) {
            rtl::Variant v = physicalCell(static_cast<int>(phys), cols[i]);
            // Null is sent as NULL: an unassigned parameter is bound as NULL.
            ins.params()[static_cast<int>(i)].value = v.isNull() ? rtl::Variant() : v;
        }
        if (savepoints)
            m_db->execSQL(QStringLiteral("SAVEPOINT orv_cached_row"));
        try {
            ins.execSQL();
        } catch (const rtl::Exception& e) {
            ++failures;
            m_lastError = e.message();
            // Rolling back to a savepoint leaves it defined, so the release below runs after
            // failed and successful rows alike, and the next row can reuse the name.
            if (savepoints)
                m_db->execSQL(QStringLiteral("ROLLBACK TO SAVEPOINT orv_cached_row"));
        }
        if (savepoints)
            m_db->execSQL(QStringLiteral("RELEASE SAVEPOINT orv_cached_row"));
        // With maxErrors 0 the first failure stops the loop, with 2 the third; a negative value
        // never does. Rows inserted before the stop are not undone here.
        if (maxErrors >= 0 && failures > maxErrors)
            break;
    }
    // The flags are left untouched, so another call before commitUpdates() sends the same rows
    // again.
    return failures;
}

// Touches only the flags, not the database. The vector keeps its length, one entry per row, and
// checkModify() refuses these rows from now on.
void CachedQuery::commitUpdates()
{
    std::fill(m_pending.begin(), m_pending.end(), 0);
}

void CachedQuery::cancelUpdates()
{
    if (!active())
        return;
    cancel();
    // Runs backwards because removing a row shifts those behind it: with flags 0,1,1 row 2 goes
    // first, then row 1, and the indexes still to visit stay valid.
    for (int phys = static_cast<int>(m_pending.size()) - 1; phys >= 0; --phys)
        if (m_pending[static_cast<size_t>(phys)])
            removePhysicalRow(phys);
}

}  // namespace data
