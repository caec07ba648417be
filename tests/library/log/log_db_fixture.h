#pragma once
// Helpers of the error-log tests over the shared database fixture: the project schema, a second
// connection that sees only committed rows, and a switchable trigger that rejects GN_DLOGE rows.

#include "data/database.h"
#include "db_fixture.h"

#include <QString>
#include <memory>
#include <vector>

namespace logtest {

struct DlogeRow {
    QString actUsua, codUsua, codProg, txtErro, actEsta;
    int codEmpr = 0, rmtLogp = 0, rmtThrd = 0, rmtErro = 0;
};

class LogTables {
public:
    // Loads the schema into the fixture's database and adds the rejection trigger's table.
    explicit LogTables(orvtest::TestDatabase& t);

    // Runs DDL or data statements on the fixture's connection (inside its transaction if any).
    void exec(const QString& sql);
    void addProgram(const QString& code);
    // Makes every insert or update of GN_DLOGE whose text contains `marker` fail.
    void rejectRowsContaining(const QString& marker);
    void acceptAllRows();
    // GN_DLOGE rows as another connection sees them (committed only), ordered by RMT_ERRO.
    std::vector<DlogeRow> committedRows();
    int committedCount(const QString& table);

private:
    data::SDatabase& observer();
    orvtest::TestDatabase& m_t;
    std::unique_ptr<data::SDatabase> m_observer;
};

}  // namespace logtest
