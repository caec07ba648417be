// A database made before the period claims and the columns of instances and leases gets them at the
// server's start.
#include "server/upgrade.h"

#include "data/query.h"
#include "db_fixture.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

namespace {

// The test makes the old database by undoing the current one: it loads the full schema, drops one
// table and four columns, and expects addMissingColumns to restore those five and name them in its
// answer. The inserts that follow prove the restored columns take values, which the names alone
// would not show.
TEST(Upgrade, AnOlderDatabaseGetsThePeriodClaimsAndTheColumnsOfInstancesAndLeasesOnce)
{
    for (const QString& driver : {QStringLiteral("SQLite"), QStringLiteral("PG")}) {
        SCOPED_TRACE(driver.toStdString());
        QString skip;
        auto test = orvtest::TestDatabase::create(driver, &skip);
        // A missing driver ends only its own round. GTEST_SKIP here would leave the whole test and
        // mark it skipped although the SQLite round had run.
        if (!test)
            continue;  // PostgreSQL not configured
        test->loadSchema();
        data::SDatabase& db = test->db();
        // The tables as an earlier schema made them.
        for (const char* drop :
             {"DROP TABLE NM_PERIO", "ALTER TABLE GN_SESIO DROP COLUMN INS_SERV",
              "ALTER TABLE NM_EJECU DROP COLUMN INS_SERV", "ALTER TABLE NM_EJECU DROP COLUMN FEC_LEAS",
              "ALTER TABLE GN_SESIO DROP COLUMN FEC_VENC"})
            db.execSQL(QString::fromLatin1(drop));
        // The joined text also fixes the order of the answer, which is not the order of the drops:
        // FEC_VENC is dropped last but named third.
        EXPECT_EQ(server::addMissingColumns(db).join(u' '),
                  "NM_PERIO GN_SESIO.INS_SERV GN_SESIO.FEC_VENC NM_EJECU.INS_SERV NM_EJECU.FEC_LEAS");
        EXPECT_TRUE(server::addMissingColumns(db).isEmpty()) << "a second start adds nothing";
        db.execSQL(QStringLiteral("INSERT INTO GN_SESIO (COD_USUA, COD_EMPR, EST_SESI, INS_SERV, FEC_VENC) VALUES "
                                  "('ADMIN', 1, 'A', 'srv-nomina:8420', '2026-12-22 23:00:00')"));
        db.execSQL(QStringLiteral("INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, EST_EJEC, INS_SERV, "
                                  "FEC_LEAS) VALUES (1, '2026-11-30', 'C', 'ADMIN', 'iniciado', 'srv-nomina:8420', "
                                  "'2026-12-22 23:00:00')"));
        // The claim's key holds: a second claim of one period is refused.
        db.execSQL(QStringLiteral("INSERT INTO NM_PERIO (COD_EMPR, FEC_PROC, TIP_EJEC, RMT_EJEC) VALUES (1, "
                                  "'2026-11-30', 'C', 1)"));
        // Only RMT_EJEC differs from the row above, so the refusal shows that it is not part of
        // the key.
        EXPECT_THROW(db.execSQL(QStringLiteral("INSERT INTO NM_PERIO (COD_EMPR, FEC_PROC, TIP_EJEC, RMT_EJEC) VALUES "
                                               "(1, '2026-11-30', 'C', 2)")),
                     rtl::EDatabaseError);
        data::SQuery q;
        q.setConnection(&db);
        q.setSQLText(QStringLiteral("SELECT INS_SERV FROM NM_EJECU"));
        q.open();
        EXPECT_EQ(q.field(0).toText().trimmed(), "srv-nomina:8420");
    }
}

}  // namespace
