// The process form against the real application server and accounting receiver: creation,
// date messages, query captions and totals, the note check, a run and its report, the company
// change, the refresh before any run.

#include "process_fixture.h"

#include "data/clientdataset.h"
#include "host/components.h"
#include "host/fonts.h"
#include "host/grid.h"
#include "host/session.h"
#include "library/gnlibre.h"
#include "process/radiogroup.h"
#include "process/xmlformat.h"
#include "progress/estproc.h"
#include "progress/gauge.h"
#include "rpc/connection.h"
#include "rtl/spool.h"
#include "rtl/text.h"
#include "rtl/errors.h"

#include <QCheckBox>
#include <functional>
#include <string_view>
#include <QCoreApplication>
#include <QFontInfo>
#include <QHeaderView>
#include <QMenuBar>
#include <QScrollArea>
#include <QStatusBar>
#include <QScrollBar>
#include <QTabBar>
#include <QComboBox>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>

#include <sys/stat.h>

using namespace proctest;

namespace {

// Drives the form through its own widgets and hooks against a live server and database, then
// checks what a user would see: captions, recorded dialogs, files, rows and session records. The
// tests that run the process follow one order: query a date, clear the recorded dialogs, click the
// accept button, then read the dialogs back, since the recorded dialogs pile up from one step to
// the next. The ResponseFormat tests use no form; they call the XML formatter directly and compare
// one way of reading an answer with another. The umask and the host's company belong to the whole
// process, so tests that set them by hand put them back.
class Form : public FormTest {
protected:
    // Looks the index up from the page widget at each call, so the answer does not depend on the
    // order of the tabs. It reports whether the tab can be seen, not whether it is the current
    // page.
    bool progressTabVisible() const
    {
        return form->PgeProceso->isTabVisible(form->PgeProceso->indexOf(form->TbsProgreso));
    }
    // True when the server has a run engine behind procesar (it answers something other than
    // "not available" to an empty call).
    bool serverRuns()
    {
        // An empty argument array is enough, because only the way the call fails matters here. The
        // three arguments are passed by address, so they must be named variables.
        rtl::Variant in = rtl::Variant::arrayOf(0), out, err{QString()};
        try {
            form->DCOMCnction->appServer().call(QStringLiteral("procesar"), {&in, &out, &err});
        } catch (const rtl::Exception& e) {
            // Only an error with "no disponible" in its text means there is no engine. Another
            // error shows that the method was reached and rejected the empty call, so it counts as
            // yes, like a call that returns.
            return !e.message().contains(QStringLiteral("no disponible"));
        }
        return true;
    }
};

TEST_F(Form, CreationShowsTheDataViewWithTheDesignCaptions)
{
    EXPECT_EQ(form->windowTitle(), "Interfaz Varensa");
    EXPECT_EQ(form->objectName(), "FrmNmIxtal");
    EXPECT_EQ(gStNombProg, "ONmIxtal");
    EXPECT_FALSE(progressTabVisible());
    EXPECT_EQ(form->PgeProceso->currentWidget(), form->TbsRegistros);
    EXPECT_FALSE(form->BitBtnErrores->isEnabled());
    EXPECT_TRUE(form->OsDBQbe1->isEnabled());
    // The design caption has a blank after the point, while the caption written after a query or a
    // close is "Nro.Reg(n)" without one. The blank therefore shows that no dataset event has
    // rewritten the title yet.
    EXPECT_EQ(form->grbGrilla->title(), "Nro. Reg(0)");
    EXPECT_EQ(form->rdgProceso->ItemIndex(), 0);
    EXPECT_FALSE(form->chkGenXML->isChecked());
    EXPECT_EQ(form->LblItemActual->text(), "0 de 0");
    // The height is compared with itself, so this fixes only the position (202, 366) and the width
    // 342.
    EXPECT_EQ(form->PnlAceptaCancela->geometry(), QRect(202, 366, 342, form->PnlAceptaCancela->height()));
    EXPECT_EQ(form->PgeProceso->geometry(), QRect(3, 58, 734, 301));
    EXPECT_TRUE(form->DCOMCnction->connected());
    EXPECT_TRUE(static_cast<bool>(host::batchRunner())) << "the form offers its batch run";

    // Resizing centres the refresh button on the progress page.
    form->TbsProgreso->resize(701, 270);
    // Calls the handler directly, so the check does not wait for a resize event to be delivered to
    // the form.
    form->FormResize(form);
    // Integer division: (701 - 94) / 2 = 607 / 2 = 303, so the odd pixel is left over on the
    // right. The 94 is the button's width, which the next test fixes.
    EXPECT_EQ(form->BitBtnActualizar->x(), (701 - 94) / 2);
}

TEST_F(Form, ComponentsSitWhereTheDesignPutsThem)
{
    // One row of the table: `name` serves both as the object name to expect and as the label in a
    // failure's trace. The geometry is relative to the widget's parent, so rows with different
    // parents cannot be compared with one another.
    struct Case {
        const char* name;
        QWidget* w;
        QRect geometry;
    };
    const Case cases[] = {
        {"PgeProceso", form->PgeProceso, {3, 58, 734, 301}},
        {"GroupBox1", form->GroupBox1, {3, 3, 118, 49}},
        {"EdtFecha", form->EdtFecha, {8, 16, 73, 21}},
        {"OsFecha", form->OsFecha, {80, 11, 28, 28}},
        {"rdgProceso", form->rdgProceso, {127, 3, 185, 49}},
        {"GroupBox7", form->GroupBox7, {76, 50, 556, 106}},
        {"GgePorProc", form->GgePorProc, {17, 67, 528, 14}},
        {"BitBtnErrores", form->BitBtnErrores, {232, 9, 89, 28}},
        {"rdgzNote", form->rdgzNote, {318, 3, 185, 49}},
        {"EdtZnote", form->EdtZnote, {8, 16, 169, 21}},
        // The response page holds the one-line result and the reversal button above the answer.
        {"LblResultado", form->LblResultado, {4, 4, 620, 20}},
        {"BitBtnReversar", form->BitBtnReversar, {630, 1, 94, 26}},
        {"rceResponse", form->rceResponse, {0, 28, 726, 242}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.w->objectName(), c.name);
        EXPECT_EQ(c.w->geometry(), c.geometry);
    }
    EXPECT_EQ(form->BitBtnActualizar->size(), QSize(94, 29));
    // Only the size and the y are fixed. The x is worked out by FormResize from the width of the
    // page, so it has no design value to compare.
    EXPECT_EQ(form->BitBtnActualizar->y(), 178);
    EXPECT_EQ(form->Label7->pos(), QPoint(17, 24));
    EXPECT_EQ(form->Label8->pos(), QPoint(17, 44));
    EXPECT_EQ(form->chkGenXML->pos(), QPoint(509, 21));
    EXPECT_EQ(form->OsDBQbe1->x(), 125);
    EXPECT_EQ(form->BitBtnAyuda->y(), 48);
    EXPECT_EQ(form->BitBtnCancela->pos(), QPoint(176, 47));
    // QRect::right() is x + width - 1, one less than the edge itself. The gauge's design geometry
    // gives the same figure: 17 + 528 - 1 = 544.
    EXPECT_EQ(form->LblItemActual->geometry().right(), 544) << "right-aligned at the box's right margin";
    EXPECT_EQ(form->PgeProceso->tabText(form->PgeProceso->indexOf(form->TbsProgreso)), "Estadísticas del Proceso");
    EXPECT_EQ(form->PgeProceso->tabText(form->PgeProceso->indexOf(form->TabSheet1)), "Resultado del Servicio");
    EXPECT_EQ(form->rdgProceso->items(), (QStringList{"Contable", "Factura"}));
    EXPECT_TRUE(form->rceResponse->isReadOnly());
}

TEST_F(Form, ReleasedFormWithdrawsItsBatchRun)
{
    // Without this the last check would also pass for a form that had never registered a batch
    // run.
    ASSERT_TRUE(static_cast<bool>(host::batchRunner()));
    delete form;
    // Leaves no dangling pointer for the code that runs after the test; deleting a null pointer
    // later does nothing.
    form = nullptr;
    EXPECT_FALSE(static_cast<bool>(host::batchRunner()));
}

TEST_F(Form, DateMessages)
{
    struct Case {
        const char* name;
        QString text;
        QString message;
    };
    // Only a really empty text gets the "seleccione" message. One blank counts as typed text, goes
    // on to the date conversion and fails there, as does 31/02/2026, which has the right shape but
    // names a day that does not exist.
    const Case cases[] = {
        {"empty", QString(), QStringLiteral("Por favor seleccione la fecha de proceso")},
        {"one blank", QStringLiteral(" "), QStringLiteral("Formato o fecha no válida por favor verifique,")},
        {"not a date", QStringLiteral("31/02/2026"), QStringLiteral("Formato o fecha no válida por favor verifique,")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the single dialog asserted below belongs to this one.
        host::DialogService::clearRecorded();
        // A marker value. If the handler stored a zero or a half-made result before the conversion
        // succeeded, 42 would be gone.
        form->gDtFecProc = 42;
        query(c.text);
        const QStringList texts = recordedTexts();
        ASSERT_EQ(texts.size(), 1);
        EXPECT_TRUE(texts[0].startsWith(c.message)) << texts[0].toStdString();
        // Only the conversion messages end in a comma; the "empty" case has nothing to append and
        // skips this check.
        if (c.message.endsWith(u',')) {
            EXPECT_GT(texts[0].size(), c.message.size()) << "the conversion's own message follows the comma";
        }
        EXPECT_EQ(form->gDtFecProc, 42) << "the date keeps its previous value";
        EXPECT_FALSE(entries->CdsNmIxtal->active()) << "the query did not run";
    }

    // The picker copies a chosen date and leaves a typed one when none is chosen.
    form->EdtFecha->setText(QStringLiteral("01/12/2026"));
    // The hook stands in for the calendar dialog. An empty optional means that no date was chosen,
    // and then the typed 01/12/2026 must stay; the second hook replaces this one and its
    // 2026-11-30 is written day first, as 30/11/2026.
    form->OsFecha->setPicker([](host::TOsFecha*) { return std::optional<QDate>(); });
    form->OsFecha->click();
    EXPECT_EQ(form->EdtFecha->text(), "01/12/2026");
    form->OsFecha->setPicker([](host::TOsFecha*) { return std::optional<QDate>(QDate(2026, 11, 30)); });
    form->OsFecha->click();
    EXPECT_EQ(form->EdtFecha->text(), "30/11/2026");
}

TEST_F(Form, QueryCaptionsCountTheGroupsAndTotalsBalance)
{
    // The expected number comes straight from the database and not from the form, so the caption
    // and the grid are compared with an independent count.
    const int groups = groupCount(kCompany, QStringLiteral("2026-11-30"));
    // With zero groups the caption would be the same as that of an empty dataset, and the checks
    // below would prove nothing.
    ASSERT_GT(groups, 0);
    query(QString::fromLatin1(kDemoDate));
    // Stops here when the query raised a dialog, and prints its text; the checks that follow all
    // need an open dataset.
    ASSERT_TRUE(recordedTexts().isEmpty()) << recordedTexts().join(" | ").toStdString();
    EXPECT_EQ(form->grbGrilla->title(), QStringLiteral("Nro.Reg(%1)").arg(groups));
    EXPECT_EQ(form->DBGFrm->model()->rowCount(), groups);
    EXPECT_EQ(form->DBGFrm->model()->headerData(0, Qt::Horizontal).toString(), "Fecha");
    EXPECT_EQ(form->gDtFecProc, rtl::encodeDate(2026, 11, 30));
    EXPECT_TRUE(form->PnlEstado->text().contains(QStringLiteral("Débitos: "))) << form->PnlEstado->text().toStdString();
    EXPECT_FALSE(form->PnlEstado->text().contains(QStringLiteral("no cuadran")));

    // A second query sends the base lines and one set of grouping lines, not two.
    query(QString::fromLatin1(kDemoDate));
    // The grouping lines must replace those of the query before. If they were appended again, the
    // list would grow past 18 lines and the command text would hold GROUP BY twice.
    EXPECT_EQ(entries->CdsNmIxtal->sql().size(), 18);
    EXPECT_EQ(entries->CdsNmIxtal->lastRequest().commandText.count(QStringLiteral("GROUP BY")), 1);
    EXPECT_EQ(entries->CdsNmIxtal->lastRequest().params[0].name, "PSMCOD_EMPR");
    EXPECT_EQ(entries->CdsNmIxtal->lastRequest().params[0].value.toI4(), kCompany);

    // A date without entries opens an empty dataset.
    query(QStringLiteral("01/01/2020"));
    // An empty result still leaves the dataset open, which tells "no rows" from "the query did not
    // run"; the latter is what the date messages test checks with active().
    EXPECT_TRUE(entries->CdsNmIxtal->active());
    EXPECT_EQ(form->grbGrilla->title(), "Nro.Reg(0)");

    // Loads rows again first. After the empty date the title already reads 0, so closing at that
    // point would not show that the close itself resets it.
    query(QString::fromLatin1(kDemoDate));
    entries->CdsNmIxtal->close();
    EXPECT_EQ(form->grbGrilla->title(), "Nro.Reg(0)");
}

TEST_F(Form, ContableWithABlankNoteIsRefusedBeforeAnythingIsSent)
{
    // The query comes first so that the blank note is the only thing left to refuse. The selector
    // stays on index 0, Contable, as the form is created; the test of a failing run uses Factura,
    // which needs no note.
    query(QString::fromLatin1(kDemoDate));
    host::DialogService::clearRecorded();
    // Three blanks and not an empty text: a note made only of blanks must count as missing.
    form->EdtZnote->setText(QStringLiteral("   "));
    form->BitBtnAcepta->click();
    EXPECT_EQ(recordedTexts(), QStringList{"Por favor asigne la nota para enviar en el comprobante"});
    // No run is active, progress::gEstTimer is still null and the dataset is open, so a refusal
    // leaves nothing to clean up and the user can correct the note and accept again.
    EXPECT_FALSE(form->runActive());
    EXPECT_EQ(progress::gEstTimer, nullptr);
    EXPECT_TRUE(entries->CdsNmIxtal->active()) << "the dataset stays open";
}

TEST_F(Form, RefreshBeforeAnyRunDoesNothing)
{
    // click() works on a button whose page is hidden; only a disabled button ignores it. The
    // handler is therefore really called here, with no run behind it.
    form->BitBtnActualizar->click();
    EXPECT_TRUE(recordedTexts().isEmpty());
    EXPECT_EQ(progress::gEstTimer, nullptr);
    EXPECT_EQ(form->LblNomEmpl->text(), "Último Empleado");
    // The label still shows its own name, the text it has before a run writes to it.
    EXPECT_EQ(form->LblEllapsed->text(), "LblEllapsed");
}

TEST_F(Form, CompanyChangeHidesTheProgressTabAndSetsTheLibrarySession)
{
    // Index 1 is selected below and companies()[1] is read, so two companies are needed.
    ASSERT_GE(form->cmbEmpresa->count(), 2);
    // The progress tab starts hidden, so it is shown by hand first. Otherwise the check after the
    // change would pass without the change doing anything.
    form->MostrarProgreso(true);
    ASSERT_TRUE(progressTabVisible());
    // The form reacts inside this call, so the lines after it already see the new company. The
    // argument is a position in the selector, not a company code.
    form->cmbEmpresa->setCurrentIndex(1);
    EXPECT_FALSE(progressTabVisible());
    EXPECT_EQ(host::appTag(), form->companies()[1].code);
    EXPECT_EQ(library->gSmCodigoEmpresa, form->companies()[1].code);
    EXPECT_EQ(library->gStCodUsua, "ADMIN");
    EXPECT_EQ(library->gStCodProg, "ONmIxtal");
}

// A run the server does not complete: the failure message, and the form back to idle.
TEST_F(Form, RunThatFailsReportsErrorsAndCleansUp)
{
    // Must come before the company is altered below: the query needs the session's own company,
    // and only the run is meant to fail.
    query(QString::fromLatin1(kDemoDate));
    host::DialogService::clearRecorded();
    // Factura needs no note; a wrong count makes the run fail on the server whatever it runs.
    form->rdgProceso->setItemIndex(1);
    bool sawDisabled = false, sawProgressTab = false;
    int waits = 0;
    // The form calls this hook while it waits for the thread. The flags are joined with "or", so
    // one sighting on any turn is enough and a later turn cannot clear it.
    form->onRunWait = [&] {
        ++waits;
        sawDisabled = sawDisabled || !form->BitBtnAcepta->isEnabled();
        sawProgressTab =
            sawProgressTab || (progressTabVisible() && form->PgeProceso->currentWidget() == form->TbsProgreso);
    };
    // The thread fails when its login is refused (a company other than the session's).
    const QString company = gStCodiEmpr;
    // Puts the company back however the test ends, including an ASSERT that returns early; later
    // tests would otherwise start with company 99.
    const auto restore = qScopeGuard([&] { gStCodiEmpr = company; });
    gStCodiEmpr = QStringLiteral("99");
    // The wait takes place inside this click, which returns once the run is over. The flags show
    // the state during the run and the checks after this line the state at its end.
    form->BitBtnAcepta->click();
    // However soon the refusal comes, the form's wait looks at itself at least once first.
    EXPECT_GE(waits, 1);
    EXPECT_TRUE(sawDisabled) << "the accept button is disabled while the thread works";
    EXPECT_TRUE(sawProgressTab) << "the progress page is shown while the thread works";
    EXPECT_TRUE(form->BitBtnAcepta->isEnabled());
    EXPECT_TRUE(form->BitBtnErrores->isEnabled());
    EXPECT_FALSE(progressTabVisible());
    EXPECT_FALSE(form->runActive());
    EXPECT_EQ(form->grbGrilla->title(), "Nro.Reg(0)");
    const auto calls = host::DialogService::recorded();
    // The order is fixed: first the notice that the progress can be followed, then the result. A
    // third dialog would mean that the failure was reported twice or somewhere else.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].icon, host::MsgIcon::Information);
    EXPECT_EQ(calls[0].caption, "Interfaz Varensa");
    EXPECT_EQ(calls[0].text, "Podrá consultar el estado del proceso en la pestaña \"Estadísticas del Proceso\".\r"
                             "Una vez terminado el proceso se indicará la finalización del mismo.");
    EXPECT_EQ(calls[1].icon, host::MsgIcon::Error);
    // The message separates its lines with a lone CR, without LF. A failed run gives three lines,
    // a successful one four.
    const QStringList lines = calls[1].text.split(u'\r');
    ASSERT_EQ(lines.size(), 3);
    // The failure text has a blank before the colon, "Tiempo Total : ", and the success text has
    // none. The two prefixes are not interchangeable in these tests.
    EXPECT_TRUE(lines[0].startsWith("Tiempo Total : ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("S.")) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "Registros procesados: 0 de 0");
    EXPECT_EQ(lines[2], "Proceso Terminado con Errores. Ver Detalle.");
    EXPECT_TRUE(form->lastResponseFile().isEmpty());
}

// What "Ver Detalle" shows first, for failures met before the engine runs, through the real
// server: the reason heads the client's error list (CdsRptErrores), so the report is never empty.
TEST_F(Form, FailuresBeforeTheRunReachTheErrorReportWithTheirReason)
{
    // A server on the same database without an accounting service: no run engine behind procesar.
    const QString d = env().dir->path();
    // Port 0 lets the system pick a free port, and the server writes the one it got to the port
    // file, from which Child learns it. The object lives until the end of the test, so this server
    // is still up for the last case.
    Child noService(env().buildDir + QStringLiteral("/src/server/onmixtal-server"),
                    {"--database", env().dbFile, "--port", "0", "--port-file", d + "/no-service.port"},
                    d + "/no-service.port");
    ASSERT_GT(noService.port(), 0);
    struct Case {
        const char* name;
        std::function<void()> before;  // what happened between the sign-in and Aceptar
        QString reason;
    };
    // Each case fails at a different stage: the check of the session's company, the thread's own
    // sign-in, and the call of procesar. The change in `before` is made after the query, so that
    // the query works and only the run meets the problem.
    const Case cases[] = {
        {"the host's company changed after the sign-in", [] { gStCodiEmpr = QStringLiteral("2"); },
         "Error al iniciar sesión: La empresa 2 no es la de la sesión (1)"},
        // Without the host's session the thread signs in on its own, with the user's password.
        {"the thread's sign-in refused",
         [] {
             host::setSessionToken(QString());
             gStPassUsua = QStringLiteral("otra-clave");
         },
         "Usuario o contraseña incorrectos"},
        {"no accounting service", [] {}, "Método no disponible: procesar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh sign-in. The form goes first because it is built on the
        // modules; the session is then reset and signed in before createModules() makes all three
        // again, so that they pick up the new session and port.
        delete form;
        delete library;
        delete entries;
        host::resetSession();
        // The server is chosen by the name of the case, so renaming that case means changing the
        // text here too. Comparing through string_view compares the characters; two const char*
        // would compare addresses.
        signIn(std::string_view(c.name) == "no accounting service" ? noService.port() : env().server->port());
        createModules();
        query(QString::fromLatin1(kDemoDate));
        ASSERT_GT(form->DBGFrm->model()->rowCount(), 0);
        form->EdtZnote->setText(QStringLiteral("Nómina"));
        const QString company = gStCodiEmpr;
        c.before();
        host::DialogService::clearRecorded();
        form->BitBtnAcepta->click();
        // Restored at once, before the assertions, because an ASSERT that fails returns from the
        // test and would leave the altered company behind.
        gStCodiEmpr = company;
        const QStringList texts = recordedTexts();
        ASSERT_FALSE(texts.isEmpty());
        EXPECT_TRUE(texts.last().endsWith(QStringLiteral("Proceso Terminado con Errores. Ver Detalle.")))
            << texts.join(" | ").toStdString();
        EXPECT_TRUE(form->BitBtnErrores->isEnabled());
        data::ClientDataSet* list = form->libLog().CdsRptErrores;
        ASSERT_NE(list, nullptr);
        // Cell (0, 0) is read below, so there must be at least one row.
        ASSERT_GE(list->recordCount(), 1);
        // Gathers every row only for the failure message. The checks themselves look at row 0,
        // because the reason must head the list and not just appear somewhere in it.
        QString all;
        for (int i = 0; i < list->recordCount(); ++i)
            all += list->cell(i, 0).toText() + " | ";
        EXPECT_TRUE(list->cell(0, 0).toText().startsWith(QStringLiteral("No enviado: "))) << all.toStdString();
        EXPECT_TRUE(list->cell(0, 0).toText().contains(c.reason)) << all.toStdString();
    }
}

TEST_F(Form, SuccessfulRunShowsAndKeepsTheServiceResponse)
{
    // GTEST_SKIP returns from the test, so without an engine nothing below is run or counted as a
    // failure.
    if (!serverRuns())
        GTEST_SKIP() << "the application server has no run engine behind procesar";
    query(QString::fromLatin1(kDemoDate));
    const int groups = groupCount(kCompany, QStringLiteral("2026-11-30"));
    host::DialogService::clearRecorded();
    // Blanks around a real note are no obstacle; only a note that is all blanks is refused.
    form->EdtZnote->setText(QStringLiteral("  Nómina noviembre "));
    form->chkGenXML->setChecked(true);
    form->BitBtnAcepta->click();
    const auto calls = host::DialogService::recorded();
    ASSERT_EQ(calls.size(), 2u) << recordedTexts().join(" | ").toStdString();
    EXPECT_EQ(calls[1].icon, host::MsgIcon::Information) << calls[1].text.toStdString();
    const QStringList lines = calls[1].text.split(u'\r');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith("Tiempo Total: "));
    // QString::arg replaces every place that holds the same marker, so one argument fills both
    // numbers: 12 groups would give "12 de 12".
    EXPECT_EQ(lines[1], QStringLiteral("Registros procesados: %1 de %1").arg(groups));
    EXPECT_EQ(lines[2], "Proceso Terminado Exitosamente.");
    EXPECT_EQ(lines[3], "No Obstante por favor verifique el estado del envío de información al servicio");

    const QString file = form->lastResponseFile();
    ASSERT_FALSE(file.isEmpty());
    // The folder carries the code of the signed-in user, here ADMIN. It is the same path that
    // carpetaRespuestas("ADMIN") gives in the next test.
    EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(env().root).filePath("ridi/nm/wrk/ADMIN/Temp"));
    EXPECT_TRUE(QFileInfo(file).fileName().startsWith("ONmIxtalResponse"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // A response file must start directly with its text, without a byte order mark; the CSV
    // export, in contrast, must have one.
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_TRUE(bytes.endsWith("\r\n"));
    EXPECT_TRUE(bytes.contains("Recibo"));
    EXPECT_TRUE(form->rceResponse->toPlainText().contains(QStringLiteral("<Recibo")));
    // The line break and the two-blank indent before Totales show that the page holds the
    // formatted text, whatever layout the service sent.
    EXPECT_TRUE(form->rceResponse->toPlainText().contains(QStringLiteral("\n  <Totales")));
    EXPECT_EQ(form->PgeProceso->currentWidget(), form->TabSheet1);
    EXPECT_EQ(form->grbGrilla->title(), "Nro.Reg(0)");
    EXPECT_TRUE(form->BitBtnErrores->isEnabled());
    // The process record of the run is gone.
    EXPECT_TRUE(queryDb(QStringLiteral("SELECT * FROM GN_RGPRO WHERE RMT_IPRO = %1").arg(gInSessionID)).empty());
}

// The permission bits of a file made under the usual umask 022 (-1 when missing).
int fileMode(const QString& path)
{
    // The word `struct` is needed, because a function of the same name hides the type.
    struct stat st {};
    // stat() also returns the file type in st_mode; the mask 0777 keeps only the permission bits,
    // so a regular file with mode 0100600 compares equal to 0600.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(Form, ResponseFilesKeepEveryResponse)
{
    // Under umask 022 a file created in the ordinary way gets 0644, so a result of 0600 must come
    // from the code that writes the file and not from a strict setting of the machine. The umask
    // is shared by the whole process, hence the guard.
    const mode_t umaskBefore = ::umask(022);
    const auto restoreUmask = qScopeGuard([&] { ::umask(umaskBefore); });
    QTemporaryDir dir;
    // One fixed time for all saves. It makes the file name predictable, 20261130140509, and makes
    // the second save clash with the first, which is what brings out the suffix "_1".
    const rtl::TDateTime when = rtl::encodeDateTime(2026, 11, 30, 14, 5, 9, 0);
    // The response as the worker thread holds it: its UTF-8 in a spool, here one that goes to its
    // file after 16 bytes, so that the copy reads it back a piece at a time.
    const auto save = [&](const QByteArray& utf8) {
        rtl::Spool response(dir.path(), 16);
        response.append(utf8.constData(), utf8.size());
        return process::TFrmNmIxtal::GuardarRespuesta(dir.path(), response, when);
    };
    // The breaks in turn: LF is one; CR LF followed by CR is two; CR followed by CR LF is two, not
    // three; the final LF is one and gets no second break after it. The other answer, "<c/>", ends
    // without a break and has one added.
    const QString a = save(QStringLiteral("<a>\n<b>año</b>\r\n\r<c/>\r\r\n</a>\n").toUtf8());
    const QString b = save("<c/>");
    EXPECT_EQ(QFileInfo(a).fileName(), "ONmIxtalResponse20261130140509.xml");
    EXPECT_EQ(fileMode(a), 0600) << "an answer holds payroll amounts: the user's alone";
    EXPECT_EQ(QFileInfo(b).fileName(), "ONmIxtalResponse20261130140509_1.xml");
    QFile fa(a), fb(b);
    ASSERT_TRUE(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
    // Every break (LF, CR LF, a lone CR) becomes CR LF; a last break ends the file.
    EXPECT_EQ(fa.readAll(), QByteArray("<a>\r\n<b>a\xC3\xB1o</b>\r\n\r\n<c/>\r\n\r\n</a>\r\n"));
    EXPECT_EQ(fb.readAll(), QByteArray("<c/>\r\n"));
    // Read a piece (64 KiB) at a time: a CR LF whose CR ends a piece stays one break, and a long
    // line is copied whole.
    struct Long {
        const char* name;
        QByteArray text, saved;
    };
    QByteArray line;
    // One fragment takes 15 bytes in UTF-8 (two for the ñ, four for the emoji), so 20000 of them
    // reach the 300000. That is more than four pieces of 65536 bytes without a single break.
    while (line.size() < 300000)
        line += QStringLiteral("<L n=\"ñ\"/>😀").toUtf8();
    // After 65535 letters the CR is byte 65536, the last of the first piece, and the LF is the
    // first byte of the next. Treating each piece on its own would turn that one break into two.
    const Long longs[] = {
        {"CR LF across two pieces", QByteArray(65535, 'x') + "\r\ny", QByteArray(65535, 'x') + "\r\ny\r\n"},
        {"one long line", line, line + "\r\n"},
    };
    for (const Long& l : longs) {
        SCOPED_TRACE(l.name);
        QFile f(save(l.text));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), l.saved);
    }

    EXPECT_EQ(process::TFrmNmIxtal::carpetaRespuestas("ADMIN"), QDir(env().root).filePath("ridi/nm/wrk/ADMIN/Temp"));
    // The user code becomes part of the path. An empty code, a step up, or a code with a separator
    // would lead to a folder other than the user's own, so each must raise an error and not return
    // a path.
    for (const char* bad : {"", "..", "../ADMIN", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(process::TFrmNmIxtal::carpetaRespuestas(QString::fromLatin1(bad)), rtl::Exception);
    }
}

TEST_F(Form, FormatearArchivoXML)
{
    QTemporaryDir dir;
    // Every call writes a file of its own, r1.xml, r2.xml and so on, numbered by the static
    // counter. The QFile is closed when the lambda returns, so the content is on disk before the
    // form opens the path.
    auto file = [&](const QByteArray& content) {
        static int n = 0;
        const QString path = dir.filePath(QStringLiteral("r%1.xml").arg(++n));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    };
    // Beside the two-blank indent this fixes what must survive formatting: the attributes keep
    // their order (z before a), &amp; stays escaped, an element with text stays on one line, and
    // an empty one keeps its short form.
    EXPECT_EQ(form->FormatearArchivoXML(file("<R z=\"1\" a=\"2\"><L n=\"1\">x &amp; y</L><L n=\"2\"/></R>")),
              "<R z=\"1\" a=\"2\">\n  <L n=\"1\">x &amp; y</L>\n  <L n=\"2\"/>\n</R>\n");
    struct Bad {
        const char* name;
        QByteArray content;
        const char* message;
    };
    const Bad bad[] = {
        {"not well-formed", "<R><L></R>", "XML mal formado en la línea 1"},
        {"document type", "<!DOCTYPE R [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><R>&e;</R>",
         "El documento XML no puede declarar un tipo de documento (DOCTYPE)"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        try {
            form->FormatearArchivoXML(file(b.content));
            // Reached only when no error was raised. The try block is used in place of
            // EXPECT_THROW because the message is checked as well as the type.
            ADD_FAILURE() << "no error";
        } catch (const rtl::EXmlError& e) {
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(b.message))) << e.message().toStdString();
        }
    }
    // A file that cannot be opened is an input error and not an XML error, so a caller can tell
    // the two apart.
    EXPECT_THROW(form->FormatearArchivoXML(dir.filePath("missing.xml")), rtl::EInOutError);
}

}  // namespace

namespace {

// Lays the shown form out at a size as the host's workspace would make it.
void sizeTo(process::TFrmNmIxtal* form, int w, int h)
{
    // The new size only starts the work. Laying out one widget can post a new layout request for
    // its children, so the requests are delivered for five rounds before a test measures anything.
    form->CambiarTamano(w, h);
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// Distance from a widget's right (bottom) edge to its parent's.
int rightGap(const QWidget* w)
{
    // Adds x and width and does not use QRect::right(), which is one less; a gap of 0 therefore
    // means that the edges touch.
    return w->parentWidget()->width() - (w->x() + w->width());
}
int bottomGap(const QWidget* w)
{
    return w->parentWidget()->height() - (w->y() + w->height());
}

}  // namespace

// Compares gaps to the parent's edge and not coordinates: an anchored edge keeps its gap at any
// size. The gaps are measured at 751 x 532, checked again at 1280 x 900, and once more after the
// return to the first size.
TEST_F(Form, AnchoredComponentsFollowTheWorkspace)
{
    form->show();
    form->MostrarProgreso(true);  // the progress page is laid out only when it can be seen
    sizeTo(form, 751, 532);
    // With a scroll bar showing, the viewport would be smaller than the form and the gaps taken as
    // the design's would be wrong.
    ASSERT_FALSE(form->ScbForma->horizontalScrollBar()->isVisible()) << "the design size needs no scrolling";
    struct Edge {
        const char* name;
        QWidget* w;
        int right, bottom;
    };
    std::vector<Edge> design;
    // PgeProceso must stay first in this list, because design[0] is read below as the page
    // control's gaps.
    for (auto [name, w] :
         std::initializer_list<std::pair<const char*, QWidget*>>{{"PgeProceso", form->PgeProceso},
                                                                 {"GroupBox7", form->GroupBox7},
                                                                 {"GgePorProc", form->GgePorProc},
                                                                 {"LblItemActual", form->LblItemActual}})
        design.push_back({name, w, rightGap(w), bottomGap(w)});
    const int pageWidth = form->PgeProceso->width();
    const int gaugeWidth = form->GgePorProc->width();
    const int labelWidth = form->LblItemActual->width();
    const int panelBottom = bottomGap(form->PnlAceptaCancela);
    // The centre is kept as a fraction of the content's width, so it can be compared between
    // sizes. Dividing by 2.0 keeps the half pixel of an odd width.
    const double panelCentre =
        (form->PnlAceptaCancela->x() + form->PnlAceptaCancela->width() / 2.0) / form->PnlForma->width();

    sizeTo(form, 1280, 900);
    EXPECT_EQ(form->PnlForma->width(), form->ScbForma->viewport()->width()) << "the content fills the workspace";
    for (const Edge& e : design) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(rightGap(e.w), e.right);
    }
    // All the extra width goes to the page control: 1280 - 751 = 529, so a page 734 wide comes to
    // 1263.
    EXPECT_EQ(form->PgeProceso->width(), pageWidth + 1280 - 751);
    EXPECT_EQ(bottomGap(form->PgeProceso), design[0].bottom) << "the page control takes the extra height";
    EXPECT_EQ(bottomGap(form->PnlAceptaCancela), panelBottom) << "the buttons stay at the bottom";
    EXPECT_NEAR((form->PnlAceptaCancela->x() + form->PnlAceptaCancela->width() / 2.0) / form->PnlForma->width(),
                panelCentre, 0.002)
        << "and centred";
    EXPECT_GT(form->GgePorProc->width(), gaugeWidth);
    EXPECT_EQ(form->LblItemActual->width(), labelWidth) << "anchored right only: it moves, it does not grow";
    EXPECT_EQ(form->BitBtnActualizar->x(), (form->TbsProgreso->width() - form->BitBtnActualizar->width()) / 2);
    // The grid and the answer fill their pages.
    form->PgeProceso->setCurrentWidget(form->TbsRegistros);
    // Laid out again although the size is the same: a page that was hidden until now gets its
    // final layout only once it is the current one. The same holds for the response page below.
    sizeTo(form, 1280, 900);
    EXPECT_GE(form->DBGFrm->width(), form->TbsRegistros->width() - 12);
    EXPECT_GE(form->DBGFrm->height(), form->TbsRegistros->height() - 30);
    form->PgeProceso->setCurrentWidget(form->TabSheet1);
    sizeTo(form, 1280, 900);
    EXPECT_EQ(form->rceResponse->width(), form->TabSheet1->width());
    // 28 is the y of the answer in the design, below the result line and the reversal button; it
    // stays fixed, and the answer takes the height that is left.
    EXPECT_EQ(form->rceResponse->height(), form->TabSheet1->height() - 28) << "below the one-line result";

    // Back at the design size every anchored control is where the design put it.
    sizeTo(form, 751, 532);
    // The round trip shows that growing and shrinking leaves no drift: a layout that rounded from
    // the current size at each step could pass the checks above and fail here.
    for (const Edge& e : design) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(rightGap(e.w), e.right);
    }
    EXPECT_EQ(form->PgeProceso->width(), pageWidth);
}

TEST_F(Form, EveryCaptionFitsItsControlWithTheDesignFonts)
{
    // The widths measured below depend on the fonts, so with another family the rest of the test
    // would say nothing about the design. QFontInfo reports the font really in use, not the one
    // asked for.
    ASSERT_EQ(host::designFamily(QStringLiteral("Tahoma")), "Tahoma");
    EXPECT_EQ(QFontInfo(form->font()).family(), "Tahoma") << "Wine's Tahoma is installed (fonts-wine)";
    EXPECT_EQ(QFontInfo(form->Label7->font()).family(), "Liberation Sans") << "Arial's stand-in (fonts-liberation2)";
    query(QString::fromLatin1(kDemoDate));
    form->show();
    form->MostrarProgreso(true);
    sizeTo(form, 751, 532);
    ASSERT_GT(form->DBGFrm->model()->rowCount(), 0);
    // Every caption that does not fit is collected here and reported in one failure at the end,
    // with the width it needs and the width it has.
    QStringList cut;
    auto check = [&](const QWidget* w, const QString& text, int need) {
        if (!text.isEmpty() && need > w->width())
            cut << QStringLiteral("%1 \"%2\": %3 > %4").arg(w->objectName(), text).arg(need).arg(w->width());
    };
    for (const QWidget* w : form->findChildren<QWidget*>()) {
        // The order of the casts matters. A QPushButton is also a QAbstractButton, and in the
        // later branch it would be measured by its size hint, which includes the style's minimum
        // width. Labels that wrap or show a picture are left out, because the width of one line of
        // text is not their measure.
        if (const auto* l = qobject_cast<const QLabel*>(w); l && !l->wordWrap() && l->pixmap().isNull())
            check(l, l->text(), l->fontMetrics().horizontalAdvance(l->text()) + 2 * l->margin() + 2 * l->frameWidth());
        else if (const auto* pb = qobject_cast<const QPushButton*>(w); pb && !pb->text().isEmpty())
            // Text, icon and the frame's margins (not the style's minimum width of a button).
            check(pb, pb->text(),
                  pb->fontMetrics().horizontalAdvance(QString(pb->text()).remove(u'&'))
                      + (pb->icon().isNull() ? 0 : pb->iconSize().width() + 4) + 12);
        else if (const auto* b = qobject_cast<const QAbstractButton*>(w); b && !b->text().isEmpty())
            check(b, b->text(), b->sizeHint().width());
        else if (const auto* g = qobject_cast<const QGroupBox*>(w); g && !g->title().isEmpty())
            check(g, g->title(), g->fontMetrics().horizontalAdvance(g->title()) + 16);
    }
    // The date as the regional format writes it fits the date edit.
    check(form->EdtFecha, QString::fromLatin1(kDemoDate),
          form->EdtFecha->fontMetrics().horizontalAdvance(QString::fromLatin1(kDemoDate)) + 8);
    EXPECT_LE(form->PgeProceso->tabBar()->sizeHint().width(), form->PgeProceso->width()) << "tab captions";
    const QHeaderView* header = form->DBGFrm->horizontalHeader();
    // check() compares against the width of the whole grid, which is no measure for one column. A
    // column narrower than its title therefore passes the grid's width plus 1, which is always
    // reported, and any other column passes 0, which never is.
    for (int i = 0; i < header->count(); ++i)
        check(form->DBGFrm, form->DBGFrm->model()->headerData(i, Qt::Horizontal).toString() + " (título)",
              header->sectionSize(i) < header->sectionSizeHint(i) ? form->DBGFrm->width() + 1 : 0);
    EXPECT_TRUE(cut.isEmpty()) << cut.join("\n").toStdString();
}

namespace {

// A user of its own with access to exactly `companies`, signed in for the first of them.
void signInAs(const QString& user, const QStringList& companies)
{
    // An ASSERT in this helper returns from the helper only, not from the test that called it. The
    // test then goes on with the sign-in it had and fails at its own checks.
    const QString serverExe = env().buildDir + QStringLiteral("/src/server/onmixtal-server");
    QString out;
    // The same user is added once for each company, and each call must end with exit code 0.
    for (const QString& c : companies)
        ASSERT_EQ(runProgram(serverExe,
                             {"--database", env().dbFile, "--add-user", user, "--company", c, "--password-file",
                              env().dir->path() + "/password"},
                             &out),
                  0)
            << out.toStdString();
    // A connection used only to sign in. Its session id and token are handed to the host before
    // close(), and the form created afterwards works with them.
    rpc::SDCOMConnection c;
    c.setComputerName(QStringLiteral("127.0.0.1:%1").arg(env().server->port()));
    c.setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    c.setServerName(QString::fromLatin1(rpc::kServerName));
    c.setUser(user);
    c.setPassword(QString::fromLatin1(kPassword));
    c.setCompany(companies.first().toInt());
    c.connect();
    host::HostLogin login;
    login.userCode = user;
    login.password = QString::fromLatin1(kPassword);
    login.userType = QStringLiteral("U");
    login.company = companies.first().toInt();
    login.sessionId = c.sessionId();
    host::setHostLogin(login);
    host::setSessionToken(c.sessionToken());
    c.close();
}

QList<int> selectorCodes(const process::TFrmNmIxtal* form)
{
    // Reads the code stored with each item and not its caption, in the order of the selector.
    QList<int> codes;
    for (int i = 0; i < form->cmbEmpresa->count(); ++i)
        codes << form->cmbEmpresa->itemData(i).toInt();
    return codes;
}

}  // namespace

TEST_F(Form, SelectorListsOnlyTheUsersCompanies)
{
    // ADMIN has companies 1 and 2 in this database; company 3 exists but is not his.
    ASSERT_FALSE(queryDb(QStringLiteral("SELECT COD_EMPR FROM GN_EMPRE WHERE COD_EMPR = 3")).empty());
    // The order is compared too. The list is in parentheses because the macro would otherwise
    // split it at its comma.
    EXPECT_EQ(selectorCodes(form), (QList<int>{1, 2}));
}

TEST_F(Form, SwitchingCompanySignsInAgainAndClearsTheFormerCompany)
{
    // Only the form is rebuilt; `entries` and `library` stay. It must go before the new sign-in
    // and be made after it, so that its selector is filled for the new user. The constructor alone
    // is not enough: runCreate() has to follow it.
    delete form;
    form = nullptr;
    signInAs(QStringLiteral("CONTA13"), {"1", "3"});
    form = new process::TFrmNmIxtal(entries);
    form->runCreate();
    ASSERT_EQ(selectorCodes(form), (QList<int>{1, 3}));
    // Kept because the change of company replaces gInSessionID; the former session is looked up by
    // this number afterwards.
    const int32_t firstSession = gInSessionID;

    query(QString::fromLatin1(kDemoDate));
    ASSERT_EQ(form->DBGFrm->model()->rowCount(), groupCount(1, QStringLiteral("2026-11-30")));
    ASSERT_TRUE(form->PnlEstado->text().contains(QStringLiteral("Débitos")));

    host::DialogService::clearRecorded();
    // Position 1 is company 3 here, since the selector holds {1, 3}.
    form->cmbEmpresa->setCurrentIndex(1);
    EXPECT_TRUE(recordedTexts().isEmpty()) << recordedTexts().join(" | ").toStdString();
    EXPECT_EQ(host::appTag(), 3);
    EXPECT_EQ(gStCodiEmpr, "3");
    EXPECT_NE(gInSessionID, firstSession) << "a session of its own for the new company";
    const auto former = queryDb(QStringLiteral("SELECT EST_SESI FROM GN_SESIO WHERE RMT_SESI = %1").arg(firstSession));
    // Read from the database and not from the client, so it proves that the server ended the
    // session. The state is trimmed so that blanks around it do not matter.
    ASSERT_EQ(former.size(), 1u);
    EXPECT_EQ(rtl::trim(former[0][0].toText()), QStringLiteral("C"))
        << "the former company's session is ended on the server";
    EXPECT_EQ(form->DBGFrm->model()->rowCount(), 0) << "the former company's rows are gone";
    EXPECT_FALSE(form->PnlEstado->text().contains(QStringLiteral("Débitos")));
    EXPECT_EQ(library->gSmCodigoEmpresa, 3);

    query(QString::fromLatin1(kDemoDate));
    EXPECT_TRUE(recordedTexts().isEmpty()) << recordedTexts().join(" | ").toStdString();
    const int groups3 = groupCount(3, QStringLiteral("2026-11-30"));
    // The former company's rows were just cleared to 0, so a new company without groups would look
    // the same as a query that brought nothing.
    ASSERT_GT(groups3, 0);
    EXPECT_EQ(form->DBGFrm->model()->rowCount(), groups3);

    // Only the part with a run is left out; the checks on the change of company have already been
    // made at this point.
    if (!serverRuns())
        GTEST_SKIP() << "the application server has no run engine behind procesar";
    host::DialogService::clearRecorded();
    form->EdtZnote->setText(QStringLiteral("Nómina empresa 3"));
    form->BitBtnAcepta->click();
    const QStringList texts = recordedTexts();
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_TRUE(texts.last().contains(QStringLiteral("Registros procesados: %1 de %1").arg(groups3)))
        << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.last().contains(QStringLiteral("Proceso Terminado Exitosamente.")))
        << texts.join(" | ").toStdString();
    // Both must be filled first, or finding them empty after the change back would prove nothing.
    ASSERT_FALSE(form->LblResultado->text().isEmpty());
    ASSERT_FALSE(form->lastReceipt().isEmpty());
    // Back to the first company: the other company's result line and receipt go with it.
    form->cmbEmpresa->setCurrentIndex(0);
    EXPECT_EQ(host::appTag(), 1);
    EXPECT_EQ(form->LblResultado->text(), QString());
    EXPECT_EQ(form->lastReceipt(), QString()) << "no receipt of company 3 offered for a reversal in company 1";
}

namespace {

// A long answer keeps only its first lines but is read, checked and counted to its end.
TEST(ResponseFormat, LongAnswersKeepTheirFirstLinesAndAreCheckedWhole)
{
    // The declaration names ISO-8859-1 although the text is already decoded. The ñ must come out
    // unchanged, so the declared encoding is copied and not applied.
    const QString doc = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><L n=\"1\">año</L><L n=\"2\"/><L n=\"3\"/></R>");
    const process::FormattedXml whole = process::formatResponse(doc);
    EXPECT_FALSE(whole.cut);
    // The declaration, <R>, three <L> elements and </R> make six lines.
    EXPECT_EQ(whole.lines, 6);
    EXPECT_EQ(whole.text, QStringLiteral("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<R>\n  <L n=\"1\">año</L>\n "
                                         " <L n=\"2\"/>\n  <L n=\"3\"/>\n</R>\n"));
    const process::FormattedXml head = process::formatResponse(doc, 3);
    // Three lines are kept, the declaration, <R> and the first <L>, while the count is still six.
    // section() leaves out the separator after its last field, so the line break is added back.
    EXPECT_TRUE(head.cut);
    EXPECT_EQ(head.lines, 6);
    EXPECT_EQ(head.text, whole.text.section(u'\n', 0, 2) + u'\n');
    // An error after the kept lines is still found, also far past them.
    EXPECT_THROW(process::formatResponse(QStringLiteral("<R><L/><L/><L/><L></R>"), 2), rtl::EXmlError);
    const QString longer = QStringLiteral("<R>") + QStringLiteral("<L n=\"1\"/>").repeated(5000);
    for (const QString& tail : {QStringLiteral("<L></R>"), QStringLiteral("<L a=\"1\" a=\"2\"/></R>"),
                                QStringLiteral("&e;</R>"), QStringLiteral("</R><R/>"), QString()}) {
        try {
            process::formatResponse(longer + tail, 3);
            ADD_FAILURE() << "not refused: " << tail.toStdString();
        } catch (const rtl::EXmlError& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("XML mal formado en la línea 1, columna")))
                << e.message().toStdString();
        }
    }
}

// Past the kept lines the rest is only counted: wherever the cut falls, the count is that of the
// whole formatted answer and the kept text its first lines.
TEST(ResponseFormat, TheCountPastTheKeptLinesIsThatOfTheWholeAnswer)
{
    // The formatter moves its text on in pieces of some 4 KB: the fragments are repeated so that
    // the cut falls inside each kind of token many times over.
    const QString fragments[] = {
        QStringLiteral("<Linea n=\"1\"/><Linea n=\"2\">texto</Linea><Mensaje></Mensaje>"),
        QStringLiteral("<A>  con blancos  </A>\n\t<B>\u00a0</B><![CDATA[<x> y ]]><!-- nota --><?pi datos?>"
                       "<C><!-- a --><D/></C><E>x<F/>y<G></G></E><?p?><H><![CDATA[z]]><I/></H>"),
        QStringLiteral("<S><T><U/></T></S><V>a<W>b</W></V><X><!-- c --></X><Y><?q?></Y>"),
    };
    std::vector<QString> docs;
    for (const QString& fragment : fragments)
        docs.push_back(QStringLiteral("<?xml version=\"1.0\"?><!-- antes --><R>") + fragment.repeated(150)
                       + QStringLiteral("</R><!-- después -->"));
    docs.push_back(QStringLiteral("<R/>"));
    for (const QString& doc : docs) {
        SCOPED_TRACE(doc.toStdString());
        const process::FormattedXml whole = process::formatResponse(doc);
        ASSERT_FALSE(whole.cut);
        // Steps of 11 lines (1, 12, 23 and so on) move the cut through the answer without trying
        // every line.
        for (qint64 keep = 1; keep <= whole.lines; keep += 11) {
            // A text is checked and counted past the cut by a second reader, bytes by the first.
            for (const process::FormattedXml& head :
                 {process::formatResponse(doc, keep), process::formatResponse(doc.toUtf8(), keep)}) {
                EXPECT_EQ(head.lines, whole.lines) << "keeping " << keep;
                // An answer that was not cut must be complete. section() counts fields from 0 and
                // includes the last one, so keeping `keep` lines means fields 0 to keep - 1.
                EXPECT_EQ(head.text, head.cut ? whole.text.section(u'\n', 0, int(keep) - 1) + u'\n' : whole.text)
                    << "keeping " << keep;
            }
        }
    }
}

// The answer as the worker thread holds it: its UTF-8 in a spool, here one that keeps 64 bytes in
// memory and the rest in its file.
std::unique_ptr<rtl::Spool> spooled(const QString& doc)
{
    auto s = std::make_unique<rtl::Spool>(QDir::tempPath(), 64);
    const QByteArray bytes = doc.toUtf8();
    s->append(bytes.constData(), bytes.size());
    return s;
}

// The answer reaches the reader a piece at a time: wherever the pieces end (inside a name, a
// text, an entity, a surrogate pair, a character's UTF-8 from a spool), the formatted text, its
// line count and any error are those of the answer read whole.
TEST(ResponseFormat, PiecesGiveTheSameTextCountAndErrorsAsTheWholeAnswer)
{
    // The first three answers are well formed and the others are not, down to an empty one. The
    // test need not know which is which, because it compares each with its own reading in one
    // piece.
    const QString docs[] = {
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Recibo numero=\"C-1\"><Totales lineas=\"2\"/>"
                       "<Lineas><Linea n=\"1\" cuenta=\"Año &amp; ñ\"/><Linea n=\"2\">texto largo de línea "
                       "con &lt;marcas&gt; y 😀 emoji</Linea></Lineas></Recibo>"),
        QStringLiteral("<R>\n  <A>  con blancos  </A>\n\t<B>\u00a0</B><![CDATA[<x> y ]]><!-- nota --><?pi datos?></R>"),
        QStringLiteral("<R><T>uno</T><T>😀😀😀😀</T></R>\n"),
        QStringLiteral("<R><L/><L/><L/><L></R>"),
        QStringLiteral("<R><L a=\"1\"/><L a=\"2\"></R>"),
        QStringLiteral("<!DOCTYPE R [<!ENTITY e \"x\">]><R>&e;</R>"),
        QStringLiteral("<R><L/></R><extra/>"),
        QString(),
    };
    // Turns a result or an error into one text, so that a single comparison covers both, and one
    // reading that fails where another succeeds shows up as a difference.
    auto outcome = [](const QString& doc, qint64 maxLines, qsizetype piece, bool spool = false) {
        try {
            // The temporary spool lives until the end of the whole expression, so it outlasts the
            // call that reads from it.
            const process::FormattedXml f = spool ? process::formatResponse(*spooled(doc), maxLines, piece)
                                                  : process::formatResponse(doc, maxLines, piece);
            // The flag is written as 0 or 1, so the first document, eight lines and not cut,
            // starts with "8 0". The answer is added after the markers are filled, so a percent
            // sign in it cannot be taken for one.
            return QStringLiteral("%1 %2\n").arg(f.lines).arg(f.cut) + f.text;
        } catch (const rtl::Exception& e) {
            return QStringLiteral("error: ") + e.message();
        }
    };
    for (const QString& doc : docs) {
        SCOPED_TRACE(doc.toStdString());
        // -1 sets no limit; 2 forces a cut, so the part that is only counted is read in pieces as
        // well.
        for (const qint64 maxLines : {qint64(-1), qint64(2)}) {
            // 1 << 20 is 1048576, more than any of these documents, so this reading takes the
            // whole answer in one piece and serves as the reference.
            const QString whole = outcome(doc, maxLines, 1 << 20);
            for (const qsizetype piece : {2, 3, 5, 7, 16, 1 << 20})
                for (const bool spool : {false, true})
                    EXPECT_EQ(outcome(doc, maxLines, piece, spool), whole)
                        << "pieces of " << piece << ", spool " << spool;
        }
    }
    // Read whole, the first document comes out as before the reading in pieces.
    EXPECT_EQ(
        outcome(docs[0], -1, 1 << 20),
        QStringLiteral("8 0\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Recibo numero=\"C-1\">\n"
                       "  <Totales lineas=\"2\"/>\n  <Lineas>\n    <Linea n=\"1\" cuenta=\"Año &amp; ñ\"/>\n"
                       "    <Linea n=\"2\">texto largo de línea con &lt;marcas&gt; y 😀 emoji</Linea>\n  </Lineas>\n"
                       "</Recibo>\n"));
}

// A long answer is checked and counted in parts read at once, cut at start tags: wherever the
// cuts fall (inside a comment, a CDATA section, an instruction or a text that looks like a tag,
// between elements of any depth) the count, or the error, is that of one reading of the whole,
// read from the text or from its UTF-8 in a spool.
TEST(ResponseFormat, PartsReadAtOnceGiveTheCountAndErrorsOfOneReading)
{
    const QString linea = QStringLiteral("<Linea n=\"7\" cuenta=\"Año\" valor=\"1.50\"/>");
    const QString fragments[] = {
        linea,
        QStringLiteral("\n    ") + linea,
        linea + QStringLiteral("<!-- <Linea n=\"x\"/> -->"),
        linea + QStringLiteral("<![CDATA[<Linea n=\"y\"/>]]>"),
        linea + QStringLiteral("<?pi <Linea n=\"z\"/>?>"),
        QStringLiteral("<Linea n=\"1\">texto &lt;Linea&gt;</Linea>suelto"),
        QStringLiteral("<A><B><C/></B>texto<D/></A><E/>"),
    };
    // 400 copies between a head and a tail of other elements, so that both the start and the end
    // of the answer differ from its repeated middle.
    std::vector<QString> docs;
    for (const QString& fragment : fragments)
        docs.push_back(QStringLiteral("<?xml version=\"1.0\"?><Recibo n=\"1\"><Totales/><Lineas>")
                       + fragment.repeated(400) + QStringLiteral("</Lineas><Mensaje>ok</Mensaje></Recibo>\n"));
    // 300 sound elements come before each fault, so the fault lies at the end of the answer and
    // its position must be reported as if the answer had been read from the start by one reader.
    const QString body = QStringLiteral("<R><Lineas>") + linea.repeated(300);
    for (const QString& fault :
         {QStringLiteral("<Linea></Lineas></R>"), QStringLiteral("<Linea a=\"1\" a=\"2\"/></Lineas></R>"),
          QStringLiteral("&e;</Lineas></R>"), QStringLiteral("</Lineas></R><R/>"), QStringLiteral("</Lineas>"),
          QStringLiteral("<Linea n=\"\x01\"/></Lineas></R>")})
        docs.push_back(body + fault);
    // This one is well formed: the same element occurs inside Lineas and, after it, directly under
    // the root. Start tags that look alike therefore stand at two depths, and the indentation and
    // count must follow the real one.
    docs.push_back(body + QStringLiteral("</Lineas><Mal/>") + linea.repeated(300) + QStringLiteral("</R>"));
    docs.push_back(QStringLiteral("<!DOCTYPE R><R><Lineas>") + linea.repeated(300) + QStringLiteral("</Lineas></R>"));
    auto outcome = [](const QString& doc, int parts, bool spool = false) {
        try {
            const process::FormattedXml f = spool ? process::formatResponse(*spooled(doc), 3, 1 << 16, parts)
                                                  : process::formatResponse(doc, 3, 1 << 16, parts);
            return QStringLiteral("%1 %2\n").arg(f.lines).arg(f.cut) + f.text;
        } catch (const rtl::Exception& e) {
            return QStringLiteral("error: ") + e.message();
        }
    };
    for (const QString& doc : docs) {
        SCOPED_TRACE(doc.left(200).toStdString());
        // The reading in one part is the reference. The value 1 appears again in the list below
        // because there it is also read from a spool.
        const QString one = outcome(doc, 1);
        for (const int parts : {1, 2, 3, 4, 7})
            for (const bool spool : {false, true})
                EXPECT_EQ(outcome(doc, parts, spool), one) << parts << " parts, spool " << spool;
    }
}

}  // namespace

// The window's reversal: a posting through the real server and receiver, then the button.
TEST_F(Form, ReversalButtonAsksWhyAndReversesTheLastPosting)
{
    query(QString::fromLatin1(kDemoDate));
    form->EdtZnote->setText(QStringLiteral("Nómina"));
    form->BitBtnAcepta->click();
    const QString receipt = form->lastReceipt();
    // The number is needed for everything below. A posting's receipt starts with "C-", the
    // reversal's with "R-".
    ASSERT_TRUE(receipt.startsWith(QStringLiteral("C-"))) << recordedTexts().join(" | ").toStdString();
    // Kept as it stands, to show that a cancelled question leaves the result line untouched.
    const QString posted = form->LblResultado->text();
    EXPECT_TRUE(posted.startsWith(QStringLiteral("Comprobante %1 aceptado: ").arg(receipt))) << posted.toStdString();

    // Cancelling the question changes nothing.
    form->onAskReversal = [](QString&, QString&) { return false; };
    form->BitBtnReversar->click();
    EXPECT_EQ(form->LblResultado->text(), posted);

    QString offered;
    // The form passes both texts by reference: the number arrives filled in and can be read or
    // changed, and the reason is written here. Returning true confirms the reversal, false cancels
    // it.
    form->onAskReversal = [&offered](QString& numero, QString& motivo) {
        offered = numero;
        motivo = QStringLiteral("Nota equivocada");
        return true;
    };
    form->BitBtnReversar->click();
    EXPECT_EQ(offered, receipt) << "the last posting is offered";
    EXPECT_TRUE(form->LblResultado->text().startsWith(QStringLiteral("%1 reversado con R-").arg(receipt)))
        << form->LblResultado->text().toStdString();
    EXPECT_TRUE(form->rceResponse->toPlainText().contains(QStringLiteral("reversaDe=\"%1\"").arg(receipt)));
    // Once reversed, the receipt is no longer kept, so it is not offered a second time. That is
    // why the next hook has to fill in the number itself.
    EXPECT_TRUE(form->lastReceipt().isEmpty());

    // A blank reason is refused before anything is sent.
    form->onAskReversal = [&receipt](QString& numero, QString& motivo) {
        numero = receipt;
        motivo = QStringLiteral("   ");
        return true;
    };
    host::DialogService::clearRecorded();
    form->BitBtnReversar->click();
    EXPECT_TRUE(recordedTexts().join(" | ").contains(QStringLiteral("Indique el motivo de la reversión")))
        << recordedTexts().join(" | ").toStdString();
}

TEST_F(Form, ExportWritesRowsAndTotalsWithTheRegionalSeparators)
{
    const mode_t umaskBefore = ::umask(022);
    const auto restoreUmask = qScopeGuard([&] { ::umask(umaskBefore); });
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("movimientos.csv"));
    // Calls the export directly, without the file dialog. With no query there are no rows to
    // write, and that must be an error and not an empty file.
    EXPECT_THROW(form->ExportarCsv(file), rtl::Exception) << "nothing queried yet";
    query(QString::fromLatin1(kDemoDate));
    const int groups = form->DBGFrm->model()->rowCount();
    ASSERT_GT(groups, 0);
    QString suggested;
    // The hook stands in for the file dialog: it receives the suggested name and returns the path
    // to write.
    form->elegirArchivoCsv = [&](const QString& s) {
        suggested = s;
        return file;
    };
    host::DialogService::clearRecorded();
    form->BitBtnExportar->click();
    EXPECT_TRUE(suggested.endsWith(".csv")) << suggested.toStdString();
    EXPECT_EQ(recordedTexts(), QStringList{QStringLiteral("Movimientos exportados a ") + file});
    EXPECT_EQ(fileMode(file), 0600) << "the export holds payroll amounts and third parties";

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << "spreadsheets read the accents";
    // The three bytes of the mark are dropped before decoding, or they would become part of the
    // first title. Skipping empty parts removes the one after the last line break.
    const QStringList lines = QString::fromUtf8(bytes.mid(3)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // One line of titles, one for each row, then the debits, the credits and the difference.
    ASSERT_EQ(lines.size(), 1 + groups + 3);
    const QStringList titles = lines[0].split(u';');
    ASSERT_EQ(titles.size(), form->DBGFrm->model()->columnCount());
    EXPECT_EQ(titles[0], form->DBGFrm->model()->headerData(0, Qt::Horizontal).toString());
    // The amount's column is found in the file by the caption the grid gives it. The same number
    // is later used to read the dataset, so the file, the grid and the dataset must share one
    // column order.
    const int val = static_cast<int>(
        titles.indexOf(form->DBGFrm->model()
                           ->headerData(entries->CdsNmIxtal->fieldIndex(QStringLiteral("VAL_TRAN")), Qt::Horizontal)
                           .toString()));
    const int nat = entries->CdsNmIxtal->fieldIndex(QStringLiteral("NAT_TRAN"));
    // indexOf() gives -1 for a missing title, which would then be used as an index below.
    ASSERT_GE(val, 0);
    // Reading the rows back gives the grid's amounts and the totals of the status panel.
    int64_t debitos = 0, creditos = 0;
    // A comma and exactly two decimals, with no thousands separator. This is what lets the amounts
    // be read by removing the comma: "1234,50" becomes 123450 cents.
    const QRegularExpression amount(QStringLiteral("^-?\\d+,\\d\\d$"));
    for (int r = 1; r <= groups; ++r) {
        const QStringList cells = lines[r].split(u';');
        ASSERT_EQ(cells.size(), titles.size()) << lines[r].toStdString();
        ASSERT_TRUE(amount.match(cells[val]).hasMatch()) << cells[val].toStdString();
        const int64_t cents = QString(cells[val]).remove(u',').toLongLong();
        // Both sides are whole cents, so the comparison and the sums below are exact and do not
        // suffer from decimal rounding.
        EXPECT_EQ(cents, std::llround(entries->CdsNmIxtal->cell(r - 1, val).toExtended() * 100.0L));
        (cells[nat].trimmed() == "D" ? debitos : creditos) += cents;
    }
    // Takes what follows the first semicolon of a total line. The amount must stand there alone,
    // because toLongLong() gives 0 for a text with anything else in it.
    auto cents = [](const QString& v) { return QString(v).remove(u',').toLongLong(); };
    EXPECT_EQ(lines[groups + 1].section(u';', 0, 0), QStringLiteral("Débitos"));
    EXPECT_EQ(cents(lines[groups + 1].section(u';', 1)), debitos);
    EXPECT_EQ(cents(lines[groups + 2].section(u';', 1)), creditos);
    // The demo entries balance, which is also why the status panel shows no "no cuadran" for this
    // date.
    EXPECT_EQ(lines[groups + 3], QStringLiteral("Diferencia;0,00"));
}
