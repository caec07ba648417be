// Error log on a real database, the same cases on SQLite and PostgreSQL: the log session, its
// one-row-per-log text, the program look-up, database failures, and the cached mode.

#include "errortext.h"
#include "library/log/gnlog.h"

#include "log_db_fixture.h"
#include "rtl/errors.h"
#include "rtl/formatsettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using logtest::DlogeRow;

namespace {

// Runs GnLog against a real database and judges it by the rows that were committed. In database
// mode the lines of one log are gathered in a single GN_DLOGE row; in cached mode each line
// becomes its own row, held in memory until a batch or AplicarLogCache sends it. The fixture
// supplies the tables, one known program and a fixed number format, and start() opens a log in
// either mode. The later tests cover refused rows, transactions the caller has open, and rows
// still pending when the log is destroyed.
constexpr int16_t kEmpresa = 7;
constexpr int32_t kSesion = 4711;
constexpr int32_t kHilo = 3;

class LogDbTest : public orvtest::DbTest {
protected:
    void SetUp() override
    {
        orvtest::DbTest::SetUp();
        // A skip in the base SetUp does not leave this function by itself. Without the return, the
        // tables would be built for a test that is not going to run.
        if (IsSkipped())
            return;
        // Fixes the decimal separator, so that number texts do not depend on settings left by
        // other code. The scoped object lives as long as the fixture, and googletest builds a new
        // fixture for each test.
        rtl::FormatSettings fs;
        fs.decimalSeparator = QLatin1Char('.');
        m_fs = std::make_unique<rtl::ScopedFormatSettings>(fs);
        m_db = std::make_unique<logtest::LogTables>(testDb());
        // The program master gets this one code. InicLog looks programs up there, so a start with
        // another code fails.
        m_db->addProgram(QStringLiteral("ONMIXTAL"));
    }
    void TearDown() override
    {
        // The table helper was built on the test database, so it goes before the base class tears
        // that down. After a skip it is null and the reset does nothing.
        m_db.reset();
        orvtest::DbTest::TearDown();
    }

    // Opens the log with the same company, session, thread and date each time, so two logs started
    // with the same user and program write to the same log row in database mode.
    void start(lib::GnLog& log, const QString& usuario = QStringLiteral("ana"),
               const QString& programa = QStringLiteral("onmixtal"), bool cache = false)
    {
        if (cache)
            log.InicLogCache(programa, kEmpresa, kSesion, &db(), usuario, 45000.0, QString(), kHilo);
        else
            log.InicLog(programa, kEmpresa, kSesion, &db(), usuario, 45000.0, QString(), kHilo);
    }

    // Gives one text per committed row, in the order of committedRows(). Rows waiting in the cache
    // do not appear.
    QStringList texts()
    {
        QStringList out;
        for (const DlogeRow& r : m_db->committedRows())
            out << r.txtErro;
        return out;
    }

    std::unique_ptr<rtl::ScopedFormatSettings> m_fs;
    std::unique_ptr<logtest::LogTables> m_db;
};

using orvtest::messageOf;

}  // namespace

// ---- log session ------------------------------------------------------------------------------

TEST_P(LogDbTest, StartTakesTheProgramAsTheMasterStoresItAndKeepsAnEarlierUser)
{
    lib::GnLog log;
    log.InicLog();
    // A line logged before the real start gives the later checks something to catch: after start()
    // the error flag must be false and CdsRptErrores empty.
    log.GrabarLogCli(1, QStringLiteral("x"));
    start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"));
    EXPECT_EQ(log.gStCodProg, QStringLiteral("ONMIXTAL"));
    EXPECT_EQ(log.gStCodUsua, QStringLiteral("ana"));
    EXPECT_EQ(log.gSmCodigoEmpresa, kEmpresa);
    EXPECT_EQ(log.gInRmtLogP, kSesion);
    EXPECT_EQ(log.gInRmtThrd, kHilo);
    EXPECT_EQ(log.gDtFecProc, 45000.0);
    EXPECT_FALSE(log.gBoIndErro);
    EXPECT_EQ(log.CdsRptErrores->recordCount(), 0);
    EXPECT_EQ(log.QryGnDlogeIns->sql(), lib::GnLog::LineasInsercion(db().driverName()));
    EXPECT_EQ(log.QryUpdGnDloge->sql(), lib::GnLog::LineasActualizacion(db().driverName()));

    // A second start with another user must not replace the first one: "ana" stays.
    start(log, QStringLiteral("luis"));
    EXPECT_EQ(log.gStCodUsua, QStringLiteral("ana"));
}

TEST_P(LogDbTest, EmptyProgramFallsBackToTheExecutableName)
{
    // The directory is dropped and the .exe ending removed in any case, repeatedly:
    // "onmixtal.Exe.exe" loses both endings and matches ONMIXTAL. A bare ".exe" leaves no name, so
    // it fails with the same message as a program that is not in the master.
    struct Case {
        const char* name;
        QString ruta;
        QString programa;  // expected program code, empty when InicLog must fail
    } cases[] = {
        {"capital EXE", QStringLiteral("/opt/orvalo/ONMIXTAL.EXE"), QStringLiteral("ONMIXTAL")},
        {"mixed case, twice", QStringLiteral("/x/onmixtal.Exe.exe"), QStringLiteral("ONMIXTAL")},
        {"no ending", QStringLiteral("/usr/bin/onmixtal"), QStringLiteral("ONMIXTAL")},
        {"only the ending", QStringLiteral("/usr/bin/.exe"), QString()},
        {"not in the master", QStringLiteral("/usr/bin/otro"), QString()},
    };
    for (const Case& c : cases) {
        lib::GnLog log;
        log.rutaEjecutable = [&] { return c.ruta; };
        // Two blanks count as an empty program, which is what sends InicLog to rutaEjecutable.
        const QString msg = messageOf([&] { start(log, QStringLiteral("ana"), QStringLiteral("  ")); });
        if (c.programa.isEmpty()) {
            EXPECT_EQ(msg, QStringLiteral("Error al iniciar Log de Errores: El código de programa no ha "
                                          "sido encontrado en el maestro de programas."))
                << c.name;
        } else {
            EXPECT_EQ(msg, QStringLiteral("<nothing raised>")) << c.name;
            EXPECT_EQ(log.gStCodProg, c.programa) << c.name;
        }
    }
}

TEST_P(LogDbTest, LinesOfOneLogShareOneRowSeparatedByCrLf)
{
    lib::GnLog log;
    start(log, QStringLiteral("ana  "), QStringLiteral("ONMIXTAL"));
    // The bracketed driver prefixes are removed from the text, leaving "primero".
    log.GrabarLog(10, QStringLiteral("[Phys][ODBC]primero"));
    log.GrabarLog(QStringLiteral("E7"), QStringLiteral("segundo"));
    // Numeric codes are written as whole numbers: 7.6 rounds to 8, and the text "0012" below
    // becomes 12. "E7" is not a number and stays as given.
    log.GrabarLog(rtl::Variant(7.6), QStringLiteral("tercero"));
    log.GrabarLog(QStringLiteral("0012"), QStringLiteral("cuarto"));
    // A line without a code gets no <b> markup. "[SQL Server]" is removed, but the blanks on both
    // sides of the text stay.
    log.GrabarLogQ2(QStringLiteral(" sin código [SQL Server]"));
    EXPECT_TRUE(log.gBoIndErro);

    const std::vector<DlogeRow> rows = m_db->committedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].txtErro, QStringLiteral("<b>10:</b>  primero\r\n<b>E7:</b>  segundo\r\n"
                                              "<b>8:</b>  tercero\r\n<b>12:</b>  cuarto\r\n sin código "));
    EXPECT_EQ(rows[0].codEmpr, kEmpresa);
    EXPECT_EQ(rows[0].rmtLogp, kSesion);
    EXPECT_EQ(rows[0].rmtThrd, kHilo);
    EXPECT_EQ(rows[0].actEsta, QStringLiteral("A"));
    EXPECT_EQ(rows[0].actUsua.trimmed(), QStringLiteral("ana"));
}

TEST_P(LogDbTest, FirstCodedLineIsCutTo1024AndEveryOtherLineIsKeptWhole)
{
    const QString largo = QString(1500, QLatin1Char('m'));
    lib::GnLog log;
    start(log);
    log.GrabarLog(1, largo);
    log.GrabarLog(2, largo);
    log.GrabarLogQ2(largo);
    // The markup "<b>1:</b>  " takes 11 characters, so 1013 of the 1500 letters fit in the first
    // 1024. The second line adds CR LF, 11 characters of markup and all 1500 letters; the third
    // adds CR LF and 1500. The row ends with 4039 characters.
    EXPECT_EQ(texts(), QStringList{(QStringLiteral("<b>1:</b>  ") + largo).left(1024)
                                   + QStringLiteral("\r\n<b>2:</b>  ") + largo + QStringLiteral("\r\n") + largo});

    // A first line written without markup inserts the row whole.
    lib::GnLog otro;
    // The next session number makes this a different log, so its text arrives as a second row
    // instead of being appended to the first.
    otro.InicLog(QStringLiteral("ONMIXTAL"), kEmpresa, kSesion + 1, &db(), QStringLiteral("ana"), 45000.0, QString(),
                 kHilo);
    otro.GrabarLogQ2(largo);
    EXPECT_EQ(texts().value(1), largo);
}

TEST_P(LogDbTest, CountAndAppendMatchCodesTrimmedWithoutCaseWhileTheInsertKeepsThemAsGiven)
{
    lib::GnLog log;
    start(log, QStringLiteral("ana   "), QStringLiteral("ONMIXTAL"));
    // Writing the field directly bypasses the look-up in InicLog, which would have put the
    // master's spelling ONMIXTAL here.
    log.gStCodProg = QStringLiteral("onmixtal ");
    log.GrabarLog(1, QStringLiteral("uno"));
    // The same log written with other spellings of its codes appends to the same row.
    log.gStCodUsua = QStringLiteral("ANA");
    log.gStCodProg = QStringLiteral("OnMixtal");
    log.GrabarLog(2, QStringLiteral("dos"));

    const std::vector<DlogeRow> rows = m_db->committedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].txtErro, QStringLiteral("<b>1:</b>  uno\r\n<b>2:</b>  dos"));
    EXPECT_EQ(rows[0].codUsua.trimmed(), QStringLiteral("ana"));
    // Still lower case: the insert stored the code as it stood then, and the append with
    // "OnMixtal" changed only the text.
    EXPECT_EQ(rows[0].codProg.trimmed(), QStringLiteral("onmixtal"));

    // Another thread number is another log row.
    log.gInRmtThrd = kHilo + 1;
    log.GrabarLog(3, QStringLiteral("tres"));
    EXPECT_EQ(m_db->committedRows().size(), 2u);
}

TEST_P(LogDbTest, DatabaseFailuresCarryThePrefixAndLeaveTheLogUsable)
{
    lib::GnLog log;
    start(log);

    // Insert refused.
    m_db->rejectRowsContaining(QStringLiteral("RECHAZO"));
    // The prefix is 17 characters long, counting its final blank.
    EXPECT_EQ(messageOf([&] { log.GrabarLog(1, QStringLiteral("RECHAZO al insertar")); }).left(17),
              QStringLiteral("Error GrabarLog: "));
    // The prefix must not cost the exception its type: callers can still catch EDatabaseError.
    EXPECT_THROW(log.GrabarLog(1, QStringLiteral("RECHAZO")), rtl::EDatabaseError);
    // The refused inserts left no row behind, so this line starts the row as if it were the first.
    log.GrabarLog(1, QStringLiteral("uno"));

    // Append refused.
    const QString msg = messageOf([&] { log.GrabarLog(2, QStringLiteral("RECHAZO al agregar")); });
    EXPECT_TRUE(msg.startsWith(QStringLiteral("Error GrabarLog: "))) << msg.toStdString();
    EXPECT_TRUE(msg.contains(QStringLiteral("fila rechazada"))) << msg.toStdString();
    log.GrabarLog(2, QStringLiteral("dos"));

    // Count fails while the table is missing.
    m_db->exec(QStringLiteral("ALTER TABLE GN_DLOGE RENAME TO GN_DLOGE_FUERA"));
    // With the table renamed, the query that looks for an existing row already fails, before an
    // insert or append is tried.
    const QString conteo = messageOf([&] { log.GrabarLog(3, QStringLiteral("tres")); });
    EXPECT_TRUE(conteo.startsWith(QStringLiteral("Error GrabarLog: "))) << conteo.toStdString();
    m_db->exec(QStringLiteral("ALTER TABLE GN_DLOGE_FUERA RENAME TO GN_DLOGE"));
    log.GrabarLog(4, QStringLiteral("cuatro"));

    EXPECT_EQ(texts(), QStringList{QStringLiteral("<b>1:</b>  uno\r\n<b>2:</b>  dos\r\n<b>4:</b>  cuatro")});
}

TEST_P(LogDbTest, ParameterlessStartKeepsWritingToTheEarlierLog)
{
    lib::GnLog log;
    start(log);
    log.GrabarLog(1, QStringLiteral("uno"));
    // Without parameters the start clears the error flag but keeps the codes that identify the
    // log, so "dos" is appended to the row of "uno".
    log.InicLog();
    EXPECT_FALSE(log.gBoIndErro);
    EXPECT_EQ(log.gStCodProg, QStringLiteral("ONMIXTAL"));
    log.GrabarLog(2, QStringLiteral("dos"));
    EXPECT_EQ(texts(), QStringList{QStringLiteral("<b>1:</b>  uno\r\n<b>2:</b>  dos")});
}

// ---- cached mode ------------------------------------------------------------------------------

TEST_P(LogDbTest, CachedWritesGoOutInBatchesOfFifty)
{
    lib::GnLog log;
    start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"), true);
    // One line short of a batch: all 49 stay in memory and no transaction is opened on the
    // connection.
    for (int i = 1; i <= 49; ++i)
        log.GrabarLog(i, QStringLiteral("error %1").arg(i));
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 0);
    EXPECT_EQ(log.PendientesLogCache(), 49);
    EXPECT_FALSE(db().inTransaction());

    // The fiftieth line completes the batch and sends it within this call, commit included.
    log.GrabarLog(50, QStringLiteral("error 50"));
    EXPECT_EQ(log.PendientesLogCache(), 0);
    EXPECT_FALSE(db().inTransaction());
    std::vector<DlogeRow> rows = m_db->committedRows();
    ASSERT_EQ(rows.size(), 50u);
    for (size_t i = 0; i < rows.size(); ++i) {
        // The index starts at 0 and the codes at 1, so row 0 holds "<b>1:</b>  error 1". Each
        // cached line has a row of its own, unlike in database mode.
        EXPECT_EQ(rows[i].txtErro, QStringLiteral("<b>%1:</b>  error %1").arg(i + 1));
        EXPECT_EQ(rows[i].codEmpr, kEmpresa);
        EXPECT_EQ(rows[i].rmtLogp, kSesion);
        EXPECT_EQ(rows[i].rmtThrd, kHilo);
        EXPECT_EQ(rows[i].codProg.trimmed(), QStringLiteral("ONMIXTAL"));
        if (i > 0) {
            // Row numbers must rise strictly in the order the lines were logged, since that order
            // is all that tells the lines of one log apart in time.
            EXPECT_GT(rows[i].rmtErro, rows[i - 1].rmtErro);
        }
    }

    // One line is far from a full batch, so it waits until the explicit apply, which brings the
    // table to 50 + 1 rows.
    log.GrabarLogQ2(QStringLiteral("suelto"));
    EXPECT_EQ(log.PendientesLogCache(), 1);
    log.AplicarLogCache();
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 51);
    // Sent rows leave the cache: a long log holds at most one batch in memory.
    EXPECT_EQ(log.QryInsGnDlogeCache->recordCount(), 0);
}

TEST_P(LogDbTest, CachedLinesAreCutOnlyWithMarkup)
{
    const QString largo = QString(3000, QLatin1Char('q'));
    lib::GnLog log;
    start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"), true);
    log.GrabarLogQ2(largo);
    log.GrabarLog(9, largo);
    log.AplicarLogCache();
    // The line without a code keeps its 3000 letters. The coded one is cut to 1024: 11 characters
    // of markup and 1013 letters.
    EXPECT_EQ(texts(), (QStringList{largo, (QStringLiteral("<b>9:</b>  ") + largo).left(1024)}));
}

TEST_P(LogDbTest, FailingApplyCommitsNothingAndSendsTheRowsAgainLater)
{
    lib::GnLog log;
    start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"), true);
    m_db->rejectRowsContaining(QStringLiteral("RECHAZO"));
    // The batch of 50 goes out in one transaction: one refused row keeps all 50 out.
    for (int i = 1; i <= 50; ++i)
        EXPECT_NO_THROW(log.GrabarLog(i, i == 25 ? QStringLiteral("RECHAZO") : QStringLiteral("fila %1").arg(i)));
    EXPECT_EQ(log.PendientesLogCache(), 50);
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 0);
    // The failed apply rolls its own transaction back at once: nothing stays open on the shared
    // connection, and the next apply (here the next cached write, since 50 or more are still
    // pending) sends them all again.
    EXPECT_FALSE(db().inTransaction());
    // In cached mode a database failure is not raised to the code that logs. It shows only in the
    // pending count, which grows to 51 while the table stays empty.
    EXPECT_NO_THROW(log.GrabarLog(51, QStringLiteral("fila 51")));
    EXPECT_EQ(log.PendientesLogCache(), 51);
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 0);
    EXPECT_NO_THROW(log.AplicarLogCache());
    EXPECT_EQ(log.PendientesLogCache(), 51);
    EXPECT_FALSE(db().inTransaction());

    // Once the database accepts the row, every pending row arrives exactly once.
    m_db->acceptAllRows();
    // Nothing was dropped or sent in part by the failed attempts, so one apply now delivers all 51
    // rows in their original order, the once refused row 25 among them.
    log.AplicarLogCache();
    EXPECT_EQ(log.PendientesLogCache(), 0);
    const QStringList t = texts();
    ASSERT_EQ(t.size(), 51);
    for (int i = 1; i <= 51; ++i)
        EXPECT_EQ(t[i - 1], QStringLiteral("<b>%1:</b>  ").arg(i)
                                + (i == 25 ? QStringLiteral("RECHAZO") : QStringLiteral("fila %1").arg(i)));
}

TEST_P(LogDbTest, ApplyWithNothingPendingLeavesTheConnectionAlone)
{
    lib::GnLog log;
    start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"), true);
    log.AplicarLogCache();  // the cache has never been opened

    log.GrabarLog(1, QStringLiteral("uno"));
    log.AplicarLogCache();
    ASSERT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 1);

    // The caller's open transaction survives an apply with nothing to send.
    db().startTransaction();
    m_db->addProgram(QStringLiteral("OTRO"));
    // An apply with an empty cache must neither commit nor roll back, or the caller's OTRO row
    // would be settled too early.
    log.AplicarLogCache();
    EXPECT_TRUE(db().inTransaction());
    db().commit();
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_PROGR")), 2);

    // A closed connection is not reopened either.
    db().close();
    log.AplicarLogCache();
    EXPECT_FALSE(db().connected());
}

TEST_P(LogDbTest, ApplyLeavesATransactionOfTheCallerAloneAndSendsTheRowsAfterIt)
{
    lib::GnLog log;
    start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"), true);
    log.GrabarLog(1, QStringLiteral("uno"));
    db().startTransaction();
    m_db->addProgram(QStringLiteral("OTRO"));
    // The apply neither raises nor joins the open transaction. Joining it would tie the log row to
    // the caller's commit or rollback.
    log.AplicarLogCache();
    // The caller's transaction and its row are untouched; the log row waits.
    ASSERT_TRUE(db().inTransaction());
    EXPECT_EQ(log.PendientesLogCache(), 1);
    db().commit();
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_PROGR")), 2);
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 0);
    log.AplicarLogCache();
    EXPECT_EQ(log.PendientesLogCache(), 0);
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 1);

    // The same for a caller that rolls back: its work goes, the log rows still arrive.
    log.GrabarLog(2, QStringLiteral("dos"));
    db().startTransaction();
    m_db->addProgram(QStringLiteral("TERCERO"));
    log.AplicarLogCache();
    db().rollback();
    log.AplicarLogCache();
    // Still ONMIXTAL and OTRO: TERCERO went with the rollback, while the log row "dos" was sent by
    // the apply after it.
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_PROGR")), 2);
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 2);
}

// Standard error of this process while the object lives, read back as text.
class CapturaStderr {
public:
    CapturaStderr()
    {
        // Flushed before the switch, so text written earlier goes to the real standard error and
        // not into the capture.
        std::fflush(stderr);
        m_file = std::tmpfile();
        // Keeps a second descriptor for the real standard error, because dup2 is about to replace
        // descriptor 2.
        m_saved = ::dup(2);
        ::dup2(::fileno(m_file), 2);
    }
    // Standard error is put back before the file closes, even if text() was never called.
    ~CapturaStderr()
    {
        restore();
        std::fclose(m_file);
    }
    // Ends the capture as well as reading it: restore() flushes the last output into the file, and
    // what is written afterwards goes to the real standard error.
    QString text()
    {
        restore();
        std::rewind(m_file);
        QByteArray b;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            b.append(buf, static_cast<qsizetype>(n));
        return QString::fromUtf8(b);
    }

private:
    void restore()
    {
        // Lets text() and the destructor both call this; the second call finds -1 and does
        // nothing.
        if (m_saved < 0)
            return;
        // The flush must come while descriptor 2 still points at the file, or buffered text would
        // miss the capture.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

TEST_P(LogDbTest, RowsStillPendingAtReleaseAreAppliedOrWrittenToStandardError)
{
    // Released with its connection free: the rows reach the table.
    {
        lib::GnLog log;
        start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"), true);
        log.GrabarLog(1, QStringLiteral("al liberar"));
        log.GrabarLogQ2(QStringLiteral("segunda"));
    }
    EXPECT_EQ(texts(), (QStringList{QStringLiteral("<b>1:</b>  al liberar"), QStringLiteral("segunda")}));

    // Released while the database refuses a row: every pending row goes to standard error with
    // its text, one line each, and nothing is committed.
    m_db->rejectRowsContaining(QStringLiteral("RECHAZO"));
    // Built outside the inner block, because the log writes its leftover rows from its destructor
    // at the end of that block.
    CapturaStderr err;
    {
        lib::GnLog log;
        start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"), true);
        log.GrabarLog(2, QStringLiteral("tercera"));
        log.GrabarLogQ2(QStringLiteral("RECHAZO con\r\nsalto"));
    }
    const QString salida = err.text();
    EXPECT_TRUE(salida.contains(QStringLiteral("2 filas del registro de errores no se grabaron en GN_DLOGE")))
        << salida.toStdString();
    EXPECT_TRUE(salida.contains(QStringLiteral("GnLog: <b>2:</b>  tercera\n"))) << salida.toStdString();
    // The line break inside the text is written as the visible characters \r\n, which keeps each
    // row on one output line.
    EXPECT_TRUE(salida.contains(QStringLiteral("GnLog: RECHAZO con\\r\\nsalto\n"))) << salida.toStdString();
    // The two rows are those of the first block. "tercera" was acceptable by itself but shared the
    // refused batch, so it is on standard error only.
    EXPECT_EQ(m_db->committedCount(QStringLiteral("GN_DLOGE")), 2);
}

TEST_P(LogDbTest, PendingRowsSurviveARestartOnTheSameConnection)
{
    lib::GnLog log;
    start(log, QStringLiteral("ana"), QStringLiteral("onmixtal"), true);
    log.GrabarLog(1, QStringLiteral("pendiente"));
    // Changing mode keeps the cached row pending, and the next line goes straight to the table.
    start(log);  // database mode again
    log.GrabarLog(2, QStringLiteral("directo"));
    EXPECT_EQ(log.PendientesLogCache(), 1);
    log.AplicarLogCache();
    // The direct row was numbered first, the cached one when it was applied.
    EXPECT_EQ(texts(), (QStringList{QStringLiteral("<b>2:</b>  directo"), QStringLiteral("<b>1:</b>  pendiente")}));
}

// TEST_P bodies run only for the parameters a suite instantiation supplies, so this line is what
// makes the cases above run.
ORV_DB_TEST_SUITE(LogDbTest);
