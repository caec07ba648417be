#pragma once
// Query in cached-update mode: the statement gives the row shape and the target table, new rows
// wait as pending inserts until applyUpdates() writes them with parameterised INSERTs.

#include "data/database.h"
#include "data/dataset.h"

#include <QPointer>
#include <QStringList>

namespace data {

class CachedQuery : public ClientDataSet {
    Q_OBJECT
public:
    explicit CachedQuery(QObject* parent = nullptr);
    ~CachedQuery() override;

    void setConnection(SDatabase* db);  // closes the query
    // The connection; null when none was set or it has been destroyed since.
    SDatabase* connection() const { return m_db.data(); }

    // Statement lines (dialect blocks are expanded for the connection's driver when run).
    QStringList sql() const { return m_sql; }
    void setSQL(const QStringList& lines);  // closes the query
    void addLine(const QString& line);

    // Target table of the generated inserts: the first name after FROM, known after open().
    QString tableName() const { return m_table; }

    // open(): runs the statement for its field definitions (and any rows it returns, which are
    // not pending). EDatabaseError "No connection" without one, "Invalid identifier '<x>'" when the
    // table after FROM is not a plain (optionally schema-qualified) identifier, and the driver's
    // error for a failing statement. Field flags can be changed after it with fieldDef(name).

    // Pending inserts: rows posted since the last commitUpdates()/cancelUpdates().
    int changeCount() const;
    bool updatesPending() const { return changeCount() > 0; }
    // Writes every pending insert with one INSERT per row (fields with inUpdate that are not
    // AutoInc), going on after a failed row; stops once more than `maxErrors` rows failed
    // (-1: no limit). Returns the number of failed rows; the rows stay pending either way (the
    // caller commits or rolls back its transaction, then calls commitUpdates()).
    // EDatabaseError "Cannot perform this operation on a closed dataset" when closed.
    int applyUpdates(int maxErrors = -1);
    // Message of the last failed row of the last applyUpdates(), empty when none failed.
    QString lastApplyError() const { return m_lastError; }
    // Forgets the pending inserts (they stay as ordinary rows).
    void commitUpdates();
    // Removes the pending rows from the dataset.
    void cancelUpdates();
    // The INSERT statement applyUpdates() sends for this shape ("INSERT INTO T (A, B) VALUES (?, ?)").
    QString insertStatement() const;

protected:
    void doOpen() override;
    void rowPostedNew(int phys) override;
    void rowAboutToBeRemoved(int phys) override;
    void checkModify(int phys) override;
    void rowsCleared() override;

private:
    QPointer<SDatabase> m_db;  // null once the connection is destroyed
    QStringList m_sql;
    QString m_table;
    QString m_lastError;
    std::vector<uint8_t> m_pending;  // per physical row: 1 = pending insert
};

// Checks `name` against the identifier grammar (letter or '_', then letters, digits, '_', '$',
// '#'; at most 128 characters; optionally one "schema." qualifier); EDatabaseError
// "Invalid identifier '<name>'" otherwise.
void checkIdentifier(const QString& name);

}  // namespace data
