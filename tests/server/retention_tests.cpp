// The retention of run documents through the real server: at start-up and while it serves, the
// document and answer of old runs go and their rows stay; a run whose send may still be repeated
// keeps its document until its period is answered.
#include "server_fixture.h"

#include "rtl/datetime.h"

#include <QDeadlineTimer>
#include <QThread>
#include <gtest/gtest.h>

using namespace servertest;
using rtl::Variant;

namespace {

// A run row with a document and an answer; `endedDaysAgo` < 0 leaves it without an end.
int seedRun(int day, const QString& status, double startedDaysAgo, double endedDaysAgo)
{
    const Variant period = Variant::fromDate(rtl::encodeDate(2019, 3, day));
    execDirect(
        QStringLiteral("INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, CLA_IDEM, EST_EJEC, "
                       "FEC_INIC, FEC_FINA, NUM_REGI, NUM_ERRO, DOC_ENVI, RES_SERV, NUM_RECI) VALUES (1, "
                       ":PDT_FEC_PROC, 'C', 'ADMIN', 'k-retencion', :PST_EST_EJEC, :PDT_FEC_INIC, :PDT_FEC_FINA, "
                       "4, 0, 'documento', 'respuesta', 'C-900001')"),
        {{QStringLiteral("PDT_FEC_PROC"), period},
         {QStringLiteral("PST_EST_EJEC"), Variant(status)},
         {QStringLiteral("PDT_FEC_INIC"), Variant::fromDate(rtl::now() - startedDaysAgo)},
         {QStringLiteral("PDT_FEC_FINA"),
          endedDaysAgo < 0 ? Variant::null() : Variant::fromDate(rtl::now() - endedDaysAgo)}});
    const auto rows = queryDirect(QStringLiteral("SELECT MAX(RMT_EJEC) FROM NM_EJECU"));
    return rows.at(0).at(0).toI4();
}

// Whether the run still holds its document and answer; the row itself must still be there.
bool holdsDocuments(int run)
{
    const auto rows = queryDirect(
        QStringLiteral("SELECT DOC_ENVI, RES_SERV, EST_EJEC, NUM_RECI FROM NM_EJECU WHERE RMT_EJEC = :PIN_RMT_EJEC"),
        {{QStringLiteral("PIN_RMT_EJEC"), Variant::fromI4(run)}});
    EXPECT_EQ(rows.size(), 1u) << "the run row stays";
    if (rows.size() != 1)
        return false;
    EXPECT_EQ(rows[0][3].toText().trimmed(), "C-900001") << "the receipt number stays";
    EXPECT_EQ(rows[0][0].isNull(), rows[0][1].isNull()) << "document and answer go together";
    return !rows[0][0].isNull();
}

}  // namespace

TEST(RunDocumentRetention, RemovesOldDocumentsAtStartAndWhileServingAndKeepsWhatARetrySends)
{
    execDirect(QStringLiteral("DELETE FROM NM_EJECU WHERE CLA_IDEM = 'k-retencion'"));
    struct Case {
        const char* name;
        int day;
        const char* status;
        double started, ended;
        bool kept;
        int id = 0;
    } cases[] = {
        {"posted long ago", 1, "aceptado", 41, 40, false},
        {"posted lately", 2, "aceptado", 6, 5, true},
        {"failed long ago", 3, "error", 41, 40, false},
        {"never ended, started long ago", 4, "rechazado", 41, -1, false},
        {"unanswered, nothing answered since", 5, "sin respuesta", 41, 40, true},
        {"interrupted, nothing answered since", 6, "interrumpido", 41, -1, true},
        {"unanswered, the period posted since", 7, "sin respuesta", 41, 40, false},
        {"the later posting of that period", 7, "aceptado", 3, 2, true},
    };
    for (auto& c : cases)
        c.id = seedRun(c.day, QString::fromLatin1(c.status), c.started, c.ended);

    {
        // Retention off: everything stays.
        ServerProcess keepAll({QStringLiteral("--keep-documents"), QStringLiteral("0")});
        ASSERT_GT(keepAll.port(), 0);
        for (const auto& c : cases)
            EXPECT_TRUE(holdsDocuments(c.id)) << c.name;
    }

    ServerProcess server({QStringLiteral("--keep-documents"), QStringLiteral("30"), QStringLiteral("--retention-check"),
                          QStringLiteral("1")});
    ASSERT_GT(server.port(), 0);
    // The start-up pass runs before the server listens.
    for (const auto& c : cases)
        EXPECT_EQ(holdsDocuments(c.id), c.kept) << c.name;
    EXPECT_TRUE(server.log().contains(QStringLiteral("documentos de 4 ejecución(es) de más de 30 días eliminados")))
        << server.log().toStdString();

    // A run that grows old while the server serves loses its documents at a later pass.
    const int late = seedRun(8, QStringLiteral("aceptado"), 31, 31);
    QDeadlineTimer deadline(15000);
    while (holdsDocuments(late) && !deadline.hasExpired())
        QThread::msleep(100);
    EXPECT_FALSE(holdsDocuments(late)) << "no later pass removed it";
    EXPECT_TRUE(holdsDocuments(cases[1].id)) << "a recent run keeps its documents";
    execDirect(QStringLiteral("DELETE FROM NM_EJECU WHERE CLA_IDEM = 'k-retencion'"));
}
