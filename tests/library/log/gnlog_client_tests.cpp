// Error log without a database: message cleaning, the client-side error list, the error text
// file, the statement texts of every dialect and the clean-up calls over a fake application server.

#include "errortext.h"
#include "library/log/gnlog.h"

#include "rtl/errors.h"
#include "rtl/formatsettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

// Exposes the protected cleaning so that it can be checked on its own, untrimmed.
class GnLogSeam : public lib::GnLog {
public:
    using lib::GnLog::LimpiarMensaje;
};

// Lists column 0 of the client-side list in row order, so tests can compare position as well as
// text.
QStringList clientLines(lib::GnLog& log)
{
    QStringList out;
    for (int i = 0; i < log.CdsRptErrores->recordCount(); ++i)
        out << log.CdsRptErrores->cell(i, 0).toText();
    return out;
}

// Builds the XML packet that CopiarErrores takes: a dataset with the single field TEX_EROR and one
// row for each line, in the given order. The field is a memo without a declared size, so a line
// longer than 1024 characters can be put in and the cut left to the log.
QString packetOf(const QStringList& lines)
{
    data::ClientDataSet ds;
    ds.addFieldDef(QStringLiteral("TEX_EROR"), data::FieldType::Memo);
    ds.createDataSet();
    for (const QString& l : lines) {
        ds.append();
        ds.fieldByName(QStringLiteral("TEX_EROR")).setValue(l);
        ds.post();
    }
    return ds.saveToXml();
}

// Fixes the decimal separator before each test, because error codes arrive as numbers and as
// numeric texts and their conversion must not depend on settings left by an earlier test.
class LogMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtl::FormatSettings fs;
        fs.decimalSeparator = QLatin1Char('.');
        rtl::setFormatSettings(fs);
    }
};

}  // namespace

// ---- message cleaning -----------------------------------------------------------------------

TEST_F(LogMessageTest, CleaningRemovesDriverTagsInAnyCaseAndKeepsTheRest)
{
    // In the chain case four bracketed tags and the "dbo." prefix go, leaving "Invalid object
    // GN_DLOGE". Removing a tag does not touch the blanks around it: two before [ODBC] and one
    // after it leave three at the start. A bracketed word that is not a known tag, such as
    // [Oracle], stays.
    struct Case {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"chain", QStringLiteral("[Phys][ODBC][Microsoft][SQL Server]Invalid object dbo.GN_DLOGE"),
         QStringLiteral("Invalid object GN_DLOGE")},
        {"lower case", QStringLiteral("[phys][odbc][microsoft][sql server]x DBO.T"), QStringLiteral("x T")},
        {"native clients",
         QStringLiteral("[SQL Server Native Client 10.0]a[sql server native client 11.0]b"
                        "[SQL SERVER NATIVE CLIENT 12.0]c"),
         QStringLiteral("abc")},
        {"firedac", QStringLiteral("[FireDAC][Phys]error"), QStringLiteral("error")},
        {"blanks kept", QStringLiteral("  [ODBC] text  "), QStringLiteral("   text  ")},
        {"repeated", QStringLiteral("[ODBC][ODBC]x[odbc]"), QStringLiteral("x")},
        {"other brackets kept", QStringLiteral("[Oracle] ORA-1"), QStringLiteral("[Oracle] ORA-1")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GnLogSeam::LimpiarMensaje(c.in), c.out) << c.name;
}

// ---- client-side error list -----------------------------------------------------------------

TEST_F(LogMessageTest, ClientLinesCarryMarkupTrimmedCleanedMessageAndCut)
{
    lib::GnLog log;
    // The list must be started before any client write; without this call the writes fail with the
    // closed dataset error.
    log.InicLog();
    log.GrabarLogCli(15, QStringLiteral("  [ODBC]No hay conexion  "));
    // Numeric codes are rounded to a whole number, so 7.6 is shown as 8.
    log.GrabarLogCli(rtl::Variant(7.6), QStringLiteral("siete"));
    // A text that reads as a number is shown as that number, so "0012" loses its zeros and becomes
    // 12, while "E7" is no number and is kept as written.
    log.GrabarLogCli(QStringLiteral("0012"), QStringLiteral("doce"));
    log.GrabarLogCli(QStringLiteral("E7"), QStringLiteral("texto"));
    // This call takes no code, so its line has no markup, but the message is still cleaned and
    // trimmed.
    log.GrabarLogQ2Cli(QStringLiteral("  [Microsoft]sin codigo "));
    const QString largo(2000, QLatin1Char('x'));
    log.GrabarLogCli(1, largo);
    log.GrabarLogQ2Cli(largo);

    const QStringList l = clientLines(log);
    ASSERT_EQ(l.size(), 7);
    EXPECT_EQ(l[0], QStringLiteral("<b>15:</b>  No hay conexion"));
    EXPECT_EQ(l[1], QStringLiteral("<b>8:</b>  siete"));
    EXPECT_EQ(l[2], QStringLiteral("<b>12:</b>  doce"));
    EXPECT_EQ(l[3], QStringLiteral("<b>E7:</b>  texto"));
    EXPECT_EQ(l[4], QStringLiteral("sin codigo"));
    // The limit of 1024 counts the markup too: "<b>1:</b>  " takes 11 characters, which leaves
    // room for 1013 of the message.
    EXPECT_EQ(l[5], (QStringLiteral("<b>1:</b>  ") + largo).left(1024));
    EXPECT_EQ(l[6], largo.left(1024));
    EXPECT_TRUE(log.gBoIndErro);
}

TEST_F(LogMessageTest, CutNeverSplitsASurrogatePair)
{
    lib::GnLog log;
    log.InicLog();
    // 1023 characters, then a character outside the basic plane (two UTF-16 units).
    const QString texto = QString(1023, QLatin1Char('a')) + QString::fromUcs4(U"\U0001F600") + QStringLiteral("b");
    // A plain cut at 1024 units would keep the 1023 letters and the first half of the pair. The
    // whole character is dropped instead, so the line ends at 1023.
    log.GrabarLogQ2Cli(texto);
    // value(0) gives an empty text when the list has no rows, so a missing line shows up as a
    // failed comparison and not as an access outside the list.
    const QString linea = clientLines(log).value(0);
    EXPECT_EQ(linea, QString(1023, QLatin1Char('a')));
    EXPECT_FALSE(linea.back().isHighSurrogate());
}

TEST_F(LogMessageTest, ClientWritesWithoutAStartedListFailWithTheClosedDatasetError)
{
    lib::GnLog log;
    // The inner handler checks the message and throws the exception on, so that EXPECT_THROW can
    // still check its type.
    EXPECT_THROW(
        {
            try {
                log.GrabarLogCli(1, QStringLiteral("x"));
            } catch (const rtl::EDatabaseError& e) {
                EXPECT_EQ(e.message(), QStringLiteral("Cannot perform this operation on a closed dataset"));
                throw;
            }
        },
        rtl::EDatabaseError);
    // Copying a packet needs a started list just as a direct write does, even when the packet
    // itself is valid.
    EXPECT_THROW(log.CopiarErrores(packetOf({QStringLiteral("a")})), rtl::EDatabaseError);
}

TEST_F(LogMessageTest, ParameterlessStartEmptiesTheListAndResetsOnlyTheIndicator)
{
    lib::GnLog log;
    log.InicLog();
    // The codes are set by hand because no database start has filled them. Each gets a value of
    // its own, so a reset of any one of them by the second InicLog would be seen.
    log.gSmCodigoEmpresa = 3;
    log.gStCodUsua = QStringLiteral("ana");
    log.gStCodProg = QStringLiteral("ONMIXTAL");
    log.gInRmtLogP = 77;
    log.gInRmtThrd = 2;
    log.gDtFecProc = 45000;
    log.GrabarLogCli(1, QStringLiteral("x"));
    ASSERT_TRUE(log.gBoIndErro);

    // The second start drops the row and the indicator, but the company, user, program, session,
    // thread and process date stay. A later start without parameters can therefore go on with the
    // same log.
    log.InicLog();
    EXPECT_FALSE(log.gBoIndErro);
    EXPECT_EQ(log.CdsRptErrores->recordCount(), 0);
    EXPECT_EQ(log.gSmCodigoEmpresa, 3);
    EXPECT_EQ(log.gStCodUsua, QStringLiteral("ana"));
    EXPECT_EQ(log.gStCodProg, QStringLiteral("ONMIXTAL"));
    EXPECT_EQ(log.gInRmtLogP, 77);
    EXPECT_EQ(log.gInRmtThrd, 2);
    EXPECT_EQ(log.gDtFecProc, 45000);
}

TEST_F(LogMessageTest, CopiedPacketsComeAfterTheExistingLinesUncleanedAndCut)
{
    lib::GnLog log;
    log.InicLog();
    log.GrabarLogQ2Cli(QStringLiteral("primera"));
    // Lowered by hand so that the last check of the test shows whether CopiarErrores raises it;
    // copying leaves it as it was.
    log.gBoIndErro = false;
    const QString largo(1500, QLatin1Char('z'));
    // Copied lines count as already cleaned: "[ODBC]a2" keeps its tag, unlike a line given to
    // GrabarLogQ2Cli. The length limit still applies, so the 1500-character line arrives with
    // 1024.
    log.CopiarErrores(packetOf({QStringLiteral("a1"), QStringLiteral("[ODBC]a2"), largo}));
    log.CopiarErrores(packetOf({QStringLiteral("b1"), QStringLiteral("b2")}));
    EXPECT_EQ(clientLines(log),
              (QStringList{QStringLiteral("primera"), QStringLiteral("a1"), QStringLiteral("[ODBC]a2"),
                           largo.left(1024), QStringLiteral("b1"), QStringLiteral("b2")}));
    EXPECT_FALSE(log.gBoIndErro);
}

TEST_F(LogMessageTest, BadPacketsFailBeforeAnyLineIsAdded)
{
    lib::GnLog log;
    log.InicLog();
    log.GrabarLogQ2Cli(QStringLiteral("primera"));
    // The first packet starts as XML but ends with its elements open, and the second is no XML at
    // all; both give EXmlError.
    EXPECT_THROW(log.CopiarErrores(QStringLiteral("<DATAPACKET Version=\"2.0\"><METADATA>")), rtl::EXmlError);
    EXPECT_THROW(log.CopiarErrores(QStringLiteral("no es xml")), rtl::EXmlError);

    // This packet is well formed and has a row, so it passes the XML reading and fails on the
    // field name, with a database error and not an XML one.
    data::ClientDataSet otro;
    otro.addFieldDef(QStringLiteral("OTRA"), data::FieldType::String, 10);
    otro.createDataSet();
    otro.append();
    otro.fieldByName(QStringLiteral("OTRA")).setValue(QStringLiteral("x"));
    otro.post();
    try {
        log.CopiarErrores(otro.saveToXml());
        FAIL() << "a packet without TEX_EROR was accepted";
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Field 'TEX_EROR' not found"));
    }
    // The earlier line is still alone in the list: the missing field is noticed before a row is
    // appended, so no blank line is left behind.
    EXPECT_EQ(clientLines(log), QStringList{QStringLiteral("primera")});
}

// ---- error text file --------------------------------------------------------------------------

TEST_F(LogMessageTest, TitlesGoToTheOpenedFileAndFailClearlyWhenNoneIsOpen)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ruta = dir.filePath(QStringLiteral("errores.txt"));
    lib::GnLog log;

    // GrabarTitulo does not open a file by itself. Without AbrirArchivoErrores it raises error
    // 103, and FAIL marks the case where it returns normally.
    try {
        log.GrabarTitulo(QStringLiteral("sin archivo"));
        FAIL() << "a write without an open file succeeded";
    } catch (const rtl::EInOutError& e) {
        EXPECT_EQ(e.errorCode(), 103);
        EXPECT_EQ(e.message(), QStringLiteral("Error de E/S 103: el archivo no está abierto para escritura"));
    }

    // With false the file is started anew; with true, further down, it is opened to append, which
    // is why both titles are in it at the end.
    log.AbrirArchivoErrores(ruta, false);
    EXPECT_TRUE(log.gBoArchivoAbierto);
    log.GrabarTitulo(QStringLiteral("Título uno"));
    log.CerrarArchivoErrores();
    EXPECT_FALSE(log.gBoArchivoAbierto);
    log.AbrirArchivoErrores(ruta, true);
    log.GrabarTitulo(QStringLiteral("dos"));
    log.CerrarArchivoErrores();

    QFile f(ruta);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Each title is followed by one blank and CR LF, and the text is stored as UTF-8. The file is
    // read without the Text flag, so the line ends are compared as the bytes on disk.
    EXPECT_EQ(QString::fromUtf8(f.readAll()), QStringLiteral("Título uno \r\ndos \r\n"));

    // The parent folders do not exist and are not created, so opening fails and the open indicator
    // stays false.
    EXPECT_THROW(log.AbrirArchivoErrores(dir.filePath(QStringLiteral("no/existe/x.txt")), false), rtl::EInOutError);
    EXPECT_FALSE(log.gBoArchivoAbierto);
}

TEST_F(LogMessageTest, CloseGivesTheCurrentTimeAndChangesNothing)
{
    lib::GnLog log;
    log.InicLog();
    log.GrabarLogCli(1, QStringLiteral("x"));
    // The result is checked between two clock readings, one before and one after the call, since
    // the exact time cannot be known.
    const rtl::TDateTime antes = rtl::now();
    rtl::TDateTime fin = 0;
    // The second argument is the output: it starts at 0 and must hold the current time afterwards.
    // Neither the indicator nor the client list is touched by closing.
    log.CerrarLog(1.0, fin);
    EXPECT_GE(fin, antes);
    EXPECT_LE(fin, rtl::now());
    EXPECT_TRUE(log.gBoIndErro);
    EXPECT_EQ(log.CdsRptErrores->recordCount(), 1);
}

// ---- statement texts of the dialects without a test server ----------------------------------

TEST(LogStatements, AppendStatementPerDialect)
{
    const QStringList mssql = lib::GnLog::LineasActualizacion(QStringLiteral("MSSQL"));
    const QStringList otro = lib::GnLog::LineasActualizacion(QStringLiteral("ORA"));
    // The conditions are the same in every dialect and pick the row by company, session, user,
    // program and thread. RTRIM is applied to the column and not to the parameter, so where
    // trailing blanks count in a comparison the codes must be passed without them.
    const QStringList resto{QStringLiteral(" WHERE COD_EMPR = :PSM_COD_EMPR "),
                            QStringLiteral("   AND RMT_LOGP = :PIN_RMT_LOGP "),
                            QStringLiteral("   AND UPPER(RTRIM(COD_USUA)) = UPPER(:PST_COD_USUA) "),
                            QStringLiteral("   AND UPPER(RTRIM(COD_PROG)) = UPPER(:PST_COD_PROG) "),
                            QStringLiteral("   AND RMT_THRD = :PIN_RMT_THRD ")};
    // Only the joining of old and new text differs. SQL Server uses + and casts the stored text to
    // NVARCHAR(MAX) first; the other form uses ||. Both put CR LF between the old text and the new
    // line.
    const QStringList cabezaMssql{QStringLiteral(" UPDATE GN_DLOGE SET "),
                                  QStringLiteral(" TXT_ERRO = CAST(TXT_ERRO AS NVARCHAR(MAX)) + "
                                                 "CHAR(13) + CHAR(10) + :PST_TXT_ERRO ")};
    const QStringList cabezaOtro{QStringLiteral(" UPDATE GN_DLOGE SET "),
                                 QStringLiteral(" TXT_ERRO = TXT_ERRO || CHR(13)||CHR(10) || :PST_TXT_ERRO ")};
    EXPECT_EQ(mssql, cabezaMssql + resto);
    EXPECT_EQ(otro, cabezaOtro + resto);
    // The driver name is compared as written: only "MSSQL" selects the SQL Server form.
    EXPECT_EQ(lib::GnLog::LineasActualizacion(QStringLiteral("mssql")), otro);
}

// RMT_ERRO is named in the column list and its parameter in the value list, and both must appear
// together or the two lists no longer match in length. The other dialects send neither.
TEST(LogStatements, InsertStatementCarriesRowNumberOnlyOnOracle)
{
    const QStringList cabeza{QStringLiteral(" INSERT INTO GN_DLOGE (ACT_USUA, ACT_HORA, ACT_ESTA, "),
                             QStringLiteral("                       COD_EMPR, RMT_LOGP, COD_USUA, "),
                             QStringLiteral("                       COD_PROG, FEC_PROC, "),
                             QStringLiteral("                       RMT_THRD, TXT_ERRO  ")};
    const QStringList valores{QStringLiteral(" VALUES (:PST_ACT_USUA, :PDT_ACT_HORA, :PST_ACT_ESTA, "),
                              QStringLiteral("         :PSM_COD_EMPR, :PIN_RMT_LOGP, :PST_COD_USUA, "),
                              QStringLiteral("         :PST_COD_PROG, :PDT_FEC_PROC, "),
                              QStringLiteral("         :PIN_RMT_THRD, :PST_TXT_ERRO  ")};
    // Used twice in each statement: it closes the column list and then the value list, after the
    // optional RMT_ERRO part.
    const QStringList cierre{QStringLiteral(") ")};
    EXPECT_EQ(lib::GnLog::LineasInsercion(QStringLiteral("ORA")),
              cabeza + QStringList{QStringLiteral(", RMT_ERRO ")} + cierre + valores
                  + QStringList{QStringLiteral(", :PIN_RMT_ERRO ")} + cierre);
    // "ora" in lower case is in this list because the driver name is compared exactly, so it gets
    // the form without the row number.
    for (const char* d : {"MSSQL", "SQLite", "PG", "ora"})
        EXPECT_EQ(lib::GnLog::LineasInsercion(QString::fromLatin1(d)), cabeza + cierre + valores + cierre) << d;
}

// ---- clean-up on the application server -----------------------------------------------------

namespace {

// The arguments are copied when the call arrives. FakeAppServer writes its error text into the
// caller's third argument afterwards, so the copy still shows what was sent.
struct SentCall {
    QString method;
    std::vector<rtl::Variant> args;  // as the client sent them
};

// Application server double: records every call and answers with scripted results and error
// texts (one per call, in order).
class FakeAppServer : public data::IAppServer {
public:
    struct Answer {
        rtl::Variant result;
        QString errorText;
    };
    std::vector<Answer> answers;
    std::vector<SentCall> calls;
    // When set, the call is recorded first and then fails with a remote error, so tests can still
    // count the attempts.
    bool failCall = false;

    rtl::Variant call(const QString& method, const std::vector<rtl::Variant*>& args) override
    {
        SentCall c{method, {}};
        for (rtl::Variant* a : args)
            c.args.push_back(*a);
        calls.push_back(c);
        if (failCall)
            throw rtl::ERemoteError(QStringLiteral("Sin conexión con el servidor"));
        // The call has already been recorded, so calls.size() is its number starting at 1: the
        // second call reads answers[1]. Calls beyond the script get 0 and an empty text, which the
        // log takes as success.
        const Answer a = calls.size() <= answers.size() ? answers[calls.size() - 1] : Answer{0, {}};
        // The third argument is where the server returns its error text; calls with another number
        // of arguments have no such place.
        if (args.size() == 3)
            *args[2] = a.errorText;
        return a.result;
    }
};

// Compared character by character with the text sent, so the runs of blanks between the clauses
// are part of the expected value.
const QString kDelDetalle =
    QStringLiteral(" DELETE FROM GN_DLOGE  WHERE (COD_EMPR = :PSM_COD_EMPR)    AND (RMT_LOGP = :PIN_RMT_LOGP)    "
                   "AND (UPPER(RTRIM(COD_USUA)) = UPPER(RTRIM(:PST_COD_USUA)))    AND (UPPER(RTRIM(COD_PROG)) = "
                   "UPPER(RTRIM(:PST_COD_PROG))) ");
const QString kDelCabecera =
    QStringLiteral(" DELETE FROM GN_LOGPR  WHERE (COD_EMPR = :PSM_COD_EMPR)    AND (RMT_LOGP = :PIN_RMT_LOGP)    "
                   "AND (UPPER(RTRIM(COD_USUA)) = UPPER(RTRIM(:PST_COD_USUA)))    AND (UPPER(RTRIM(COD_PROG)) = "
                   "UPPER(RTRIM(:PST_COD_PROG))) ");
// Unlike the two log deletes, this one compares the codes with UPPER but without RTRIM, so blanks
// in the codes matter here.
const QString kDelRegistro =
    QStringLiteral(" DELETE FROM GN_RGPRO  WHERE (COD_EMPR = :PSM_COD_EMPR) AND        (RMT_IPRO = :PIN_RMT_IPRO) "
                   "AND        (UPPER (COD_USUA) = UPPER (:PST_COD_USUA)) AND        (UPPER (COD_PROG) = UPPER "
                   "(:PST_COD_PROG)) ");

// Checks one recorded EjecutarSQL call. Its first argument is an array with the statement and then
// the parameter values in the order the statement names them. The helper returns void because the
// ASSERT macros need that; they leave the helper before a missing element is read, but do not end
// the calling test.
void expectStatement(const SentCall& c, const QString& sql, int16_t empresa, int32_t sesion, const QString& usuario,
                     const QString& programa)
{
    EXPECT_EQ(c.method, QStringLiteral("EjecutarSQL"));
    ASSERT_EQ(c.args.size(), 3u);
    const rtl::Variant& in = c.args[0];
    ASSERT_TRUE(in.isArray());
    ASSERT_EQ(in.size(), 5u);
    EXPECT_EQ(in[0].toText(), sql);
    // The variant type is checked along with the value: the company must travel as a 16-bit and
    // the session as a 32-bit integer.
    EXPECT_EQ(in[1].type(), rtl::VarType::I2);
    EXPECT_EQ(in[1].toI2(), empresa);
    EXPECT_EQ(in[2].type(), rtl::VarType::I4);
    EXPECT_EQ(in[2].toI4(), sesion);
    EXPECT_EQ(in[3].toText(), usuario);
    EXPECT_EQ(in[4].toText(), programa);
    EXPECT_TRUE(c.args[1].isEmpty());
}

using orvtest::messageOf;

}  // namespace

TEST(LogCleanUp, LogDeletesSendTrimmedUpperCodesAndProcessDeleteSendsThemAsGiven)
{
    lib::GnLog log;
    FakeAppServer srv;
    // No InicLog was called: the clean-up works with the server and codes it is given. It makes
    // two calls, the detail rows first and then the header.
    log.LimpiarLogErrores(srv, 4, 123456, QStringLiteral("  ana "), QStringLiteral(" onmixtal\t"));
    log.LimpiarRegistroProc(srv, 4, 123456, QStringLiteral("  ana "), QStringLiteral(" onmixtal\t"));
    ASSERT_EQ(srv.calls.size(), 3u);
    expectStatement(srv.calls[0], kDelDetalle, 4, 123456, QStringLiteral("ANA"), QStringLiteral("ONMIXTAL"));
    expectStatement(srv.calls[1], kDelCabecera, 4, 123456, QStringLiteral("ANA"), QStringLiteral("ONMIXTAL"));
    // The blanks and the tab are still there and the case is unchanged, while the same input
    // reached the log deletes as ANA and ONMIXTAL.
    expectStatement(srv.calls[2], kDelRegistro, 4, 123456, QStringLiteral("  ana "), QStringLiteral(" onmixtal\t"));
}

TEST(LogCleanUp, ServerFailuresGiveTheirMessages)
{
    // A result equal to 1 means failure, also when it comes as the double 1.0. Other results, such
    // as 0, 2, null or the text "abc", pass as success, even with an error text beside them. The
    // registro field selects the process delete, and calls tells how many requests must have gone
    // out.
    struct Case {
        const char* name;
        std::vector<FakeAppServer::Answer> answers;
        bool registro;
        QString message;
        size_t calls;
    } cases[] = {
        {"success 0", {{0, {}}, {0, {}}}, false, QStringLiteral("<nothing raised>"), 2},
        {"other value is success",
         {{2, QStringLiteral("x")}, {rtl::Variant::null(), {}}},
         false,
         QStringLiteral("<nothing raised>"),
         2},
        {"text answer not a number",
         {{QStringLiteral("abc"), {}}, {0, {}}},
         false,
         QStringLiteral("<nothing raised>"),
         2},
        {"detail fails, header not tried",
         {{1, QStringLiteral("tabla bloqueada")}},
         false,
         QStringLiteral("Error al Borrar el Detalle del Log de Errores: tabla bloqueada"),
         1},
        {"detail fails, empty text",
         {{1, {}}},
         false,
         QStringLiteral("Error al Borrar el Detalle del Log de Errores: "),
         1},
        {"detail fails as double 1.0",
         {{rtl::Variant(1.0), QStringLiteral("d")}},
         false,
         QStringLiteral("Error al Borrar el Detalle del Log de Errores: d"),
         1},
        {"header fails",
         {{0, {}}, {1, QStringLiteral("sin permiso")}},
         false,
         QStringLiteral("Error al Borrar el Log de Errores: sin permiso"),
         2},
        {"process record fails",
         {{1, QStringLiteral("bloqueo")}},
         true,
         QStringLiteral("Error al Borrar el Registro del Proceso: bloqueo"),
         1},
        {"process record fails, empty text",
         {{1, {}}},
         true,
         QStringLiteral("Error al Borrar el Registro del Proceso: "),
         1},
        {"process record success", {{0, QStringLiteral("ignored")}}, true, QStringLiteral("<nothing raised>"), 1},
    };
    for (const Case& c : cases) {
        lib::GnLog log;
        FakeAppServer srv;
        srv.answers = c.answers;
        // messageOf gives the message of the exception, or "<nothing raised>" when the call
        // returns normally, so success and failure cases share one comparison.
        const QString msg = messageOf([&] {
            if (c.registro)
                log.LimpiarRegistroProc(srv, 1, 2, QStringLiteral("u"), QStringLiteral("p"));
            else
                log.LimpiarLogErrores(srv, 1, 2, QStringLiteral("u"), QStringLiteral("p"));
        });
        EXPECT_EQ(msg, c.message) << c.name;
        // The count shows where the work stopped: after a failed detail delete the header is not
        // tried, so one call is expected and not two.
        EXPECT_EQ(srv.calls.size(), c.calls) << c.name;
    }
}

TEST(LogCleanUp, CallFailuresReachTheCallerWithoutPrefix)
{
    lib::GnLog log;
    FakeAppServer srv;
    srv.failCall = true;
    // An exception from the call itself is passed on as it is. The "Error al Borrar" prefixes are
    // added only when the server answers with a failure result.
    EXPECT_EQ(messageOf([&] { log.LimpiarLogErrores(srv, 1, 2, QStringLiteral("u"), QStringLiteral("p")); }),
              QStringLiteral("Sin conexión con el servidor"));
    // The exception also ends the clean-up: the header delete is not attempted after the detail
    // call failed.
    EXPECT_EQ(srv.calls.size(), 1u);
    EXPECT_THROW(log.LimpiarRegistroProc(srv, 1, 2, QStringLiteral("u"), QStringLiteral("p")), rtl::ERemoteError);
}
