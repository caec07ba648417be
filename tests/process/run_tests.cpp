// The run and the worker thread against the application server's own code run in this process,
// with the two process methods replaced by a recorder: the input arrays as the server received
// them, the failure branch of a result 0 with an error text, the success branch with its saved
// and formatted response, and the thread's connection choices.

#include "process_fixture.h"

#include "host/session.h"
#include "library/gnlibre.h"
#include "library/log/gnlog.h"
#include "data/clientdataset.h"
#include "library/report/gnreport.h"
#include "process/radiogroup.h"
#include "process/thliquidador.h"
#include "rpc/connection.h"
#include "rtl/spool.h"
#include "rtl/errors.h"
#include "rtl/paths.h"
#include "rtl/text.h"
#include "server/appserver.h"
#include "server/httpserver.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <ctime>
#include <QDir>
#include <QProcess>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace proctest;
using rtl::Variant;

namespace {

// A value the test thread sets and the server's threads read, behind the recorder's lock.
template <typename T>
class Guarded {
public:
    // The mutex is kept by reference, so it must be built before this object and outlive it.
    // Several values can share one mutex, which keeps them under the same lock as the recorder's
    // other fields.
    explicit Guarded(std::mutex& m, T v = T()) : m_lock(m), m_value(std::move(v)) {}
    Guarded& operator=(T v)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_value = std::move(v);
        return *this;
    }
    // Returns a copy made under the lock, so the caller can go on using it after another thread
    // assigns a new value. The mutex is not recursive: calling this, or the conversion below,
    // while already holding the lock would deadlock.
    T get() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_value;
    }
    operator T() const { return get(); }

private:
    std::mutex& m_lock;
    T m_value;
};

// The server with the process methods answering what the test sets, recording what they got.
// Every field the server's threads touch is read and written under `lock`.
class RecordingServer {
public:
    // Brings up an application server on the test database and swaps in its own process methods.
    // The lambdas capture this, so the object must stay at one address; the fixture holds it
    // through a unique_ptr.
    RecordingServer()
    {
        server::ServerSettings s;
        s.address = QStringLiteral("127.0.0.1");
        // Port 0 lets the system choose a free port; the number really used comes back from bind()
        // below.
        s.port = 0;
        s.dbDriver = QStringLiteral("SQLite");
        s.dbParams[QStringLiteral("DATABASE")] = env().dbFile;
        s.publicKeyToken = QStringLiteral("a3b8c1f0e92f7b64");
        app = std::make_unique<server::AppServer>(s);
        // Makes one handler per method name. Both handlers share the same settings and recording
        // lists, so only the recorded name tells which of the two was called.
        auto method = [this](const char* name) {
            return [this, name](rpc::CallContext&, std::vector<Variant>& a) {
                // The delay and the hold stand for a long run: the form's thread is busy meanwhile.
                if (const int ms = delayMs.get(); ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                {
                    std::unique_lock<std::mutex> g(lock);
                    // The predicate is checked before waiting, so a call that is not held passes
                    // straight through. After a minute the call goes on even if nobody released
                    // it, which keeps a failed test from hanging for good.
                    m_released.wait_for(g, std::chrono::minutes(1), [this] { return !m_held; });
                }
                // These reads take the lock themselves, so they must come before the lock_guard
                // below and after the scope of the wait has given the mutex back.
                const QString answer = response.get(), error = errorText.get();
                const int code = result.get();
                std::lock_guard<std::mutex> g(lock);
                kinds << QString::fromLatin1(name);
                // Recording happens after the delay and the hold, so an entry in the lists proves
                // that the call got past its waiting part and was about to answer.
                inputs.push_back(a[0]);
                // The arguments work as in and out slots: 0 is the input array, 1 receives the
                // response as the first of two elements, and 2 receives the error text. The return
                // value is the result code.
                a[1] = Variant::array({Variant(answer), Variant(QString())});
                a[2] = Variant(error);
                return Variant::fromI4(code);
            };
        };
        app->installRunEngine({method("procesar"), method("ProcFactura"), {}});
        http = std::make_unique<server::HttpServer>(*app);
        // Set before the server's thread starts, so the assignment cannot race with a request
        // being logged.
        http->logLine = [this](const QString& line) {
            std::lock_guard<std::mutex> g(lock);
            const qsizetype i = line.indexOf(QStringLiteral("method="));
            // Skips the 7 characters of "method=", keeps the text up to the next space and drops
            // the quotes: method="procesar" followed by a space gives procesar. Lines without the
            // marker are ignored.
            if (i >= 0)
                methods << line.mid(i + 7).section(u' ', 0, 0).remove(u'"');
        };
        // Binding comes before the thread starts, so the port is already known when the
        // constructor returns and the fixture can sign in to it.
        port = http->bind();
        thread = std::thread([this] { http->run(); });
    }
    // The order matters: a handler still held is let go first, then the server is told to stop,
    // then its thread is joined. Without the release a held call could delay the end by up to a
    // minute, and destroying a thread that was not joined would terminate the program.
    ~RecordingServer()
    {
        release();
        http->stop();
        thread.join();
    }
    QStringList calledMethods()
    {
        std::lock_guard<std::mutex> g(lock);
        return methods;
    }
    std::vector<Variant> recordedInputs()
    {
        std::lock_guard<std::mutex> g(lock);
        return inputs;
    }
    QStringList recordedKinds()
    {
        std::lock_guard<std::mutex> g(lock);
        return kinds;
    }
    // While held, the process methods wait (a minute at most) until release(): the run lasts
    // for as long as the test needs, whatever the machine's load.
    void hold()
    {
        std::lock_guard<std::mutex> g(lock);
        m_held = true;
    }
    // The flag changes under the lock, so a waiting handler cannot miss it between its check and
    // its sleep. The notification follows once the lock is free, so the woken handler does not
    // block on it at once.
    void release()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            m_held = false;
        }
        m_released.notify_all();
    }
    // Clears the inputs and kinds but leaves the list of called methods, which therefore covers
    // every request logged since the server started.
    void clearRecorded()
    {
        std::lock_guard<std::mutex> g(lock);
        inputs.clear();
        kinds.clear();
    }

    // Declared ahead of the guarded values because members are built in declaration order and each
    // of them binds to this mutex.
    mutable std::mutex lock;
    // Result 0 with an empty error text is the success case, so a test that sets nothing gets a
    // successful run with the receipt below.
    Guarded<int> result{lock, 0};
    Guarded<int> delayMs{lock, 0};
    Guarded<QString> errorText{lock};
    Guarded<QString> response{lock,
                              QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Recibo numero=\"C-000001\" "
                                             "estado=\"aceptado\"><Totales debitos=\"10.00\" creditos=\"10.00\"/>"
                                             "<Mensaje>Comprobante contabilizado: año 2026</Mensaje></Recibo>")};
    // The HTTP server refers to the application server, so it is declared after it and destroyed
    // before it.
    std::unique_ptr<server::AppServer> app;
    std::unique_ptr<server::HttpServer> http;
    std::thread thread;
    int port = 0;

private:
    std::vector<Variant> inputs;
    QStringList kinds, methods;
    bool m_held = false;
    std::condition_variable m_released;
};

// Fixture for runs started from the form. A click on the accept button returns only when the run
// is over, because the form waits in an event loop of its own; the tests can therefore check the
// recorder and the dialogs right after the click.
class Run : public FormTest {
protected:
    // Does not call the base set-up: the sign-in has to go to the recorder's port. The query
    // leaves the grid filled, so each test starts ready to run, and the recorded dialogs are
    // cleared so that later counts cover the run alone.
    void SetUp() override
    {
        ensureApp();
        // The first call of env() builds the shared database that the recorder opens next, so this
        // check has to come before the recorder is created.
        ASSERT_GT(env().server->port(), 0);
        rec = std::make_unique<RecordingServer>();
        host::DialogService::setMode(host::DialogMode::Record);
        host::DialogService::clearRecorded();
        host::resetSession();
        rtl::setFormatSettings(rtl::FormatSettings::spanishColombia());
        signIn(rec->port);
        createModules();
        query(QString::fromLatin1(kDemoDate));
        ASSERT_TRUE(recordedTexts().isEmpty()) << recordedTexts().join(" | ").toStdString();
        host::DialogService::clearRecorded();
    }
    // The base tear-down goes first, while the server that the modules were signed in to is still
    // running.
    void TearDown() override
    {
        FormTest::TearDown();
        rec.reset();
    }
    std::unique_ptr<RecordingServer> rec;
};

// Checks the input array of the accounting run position by position: session, an empty text, the
// statement, the date, the note, the row count and the XML flag.
TEST_F(Run, ContableSendsSevenElements)
{
    // Rows and statement are read before the click because a successful run empties the grid, so
    // afterwards there would be nothing left to compare with.
    const int rows = entries->CdsNmIxtal->recordCount();
    const QString statement = rtl::joinLinesCrLf(entries->CdsNmIxtal->sql());
    // The spaces and the tab around the note check trimming: the server must receive only "Nómina
    // noviembre".
    form->EdtZnote->setText(QStringLiteral("  Nómina noviembre\t"));
    form->chkGenXML->setChecked(true);
    form->BitBtnAcepta->click();
    const std::vector<Variant> inputs = rec->recordedInputs();
    ASSERT_EQ(inputs.size(), 1u) << recordedTexts().join(" | ").toStdString();
    EXPECT_EQ(rec->recordedKinds(), QStringList{"procesar"});
    const Variant& in = inputs[0];
    ASSERT_EQ(in.size(), 7u);
    EXPECT_EQ(in[0].toI4(), gInSessionID);
    EXPECT_EQ(in[1].toText(), "");
    EXPECT_EQ(in[2].toText(), statement);
    EXPECT_EQ(rtl::splitLines(in[2].toText()).size(), 18);
    // The statement travels with CRLF line ends, including one after its last line.
    EXPECT_TRUE(in[2].toText().endsWith(QStringLiteral("B.NOM_IPRO,c.NOM_CUEN\r\n")));
    EXPECT_EQ(in[3].type(), rtl::VarType::Date);
    EXPECT_EQ(in[3].toDate(), rtl::encodeDate(2026, 11, 30));
    EXPECT_EQ(in[4].toText(), "Nómina noviembre");
    EXPECT_EQ(in[5].toI4(), rows);
    EXPECT_EQ(in[6].type(), rtl::VarType::Boolean);
    EXPECT_TRUE(in[6].toBool());
    // The thread logged in first; the protocol "DCOM" needs no Set_Appserver.
    const QStringList m = rec->calledMethods();
    EXPECT_TRUE(m.contains("ProgramLogin"));
    EXPECT_FALSE(m.contains("Set_Appserver"));
}

// With the second option selected the array has no note, so the row count moves from position 5 to
// 4 and the XML flag from 6 to 5. The note is cleared to show that this kind runs without one.
TEST_F(Run, FacturaSendsSixElementsWithoutTheNote)
{
    const int rows = entries->CdsNmIxtal->recordCount();
    form->rdgProceso->setItemIndex(1);
    form->EdtZnote->clear();
    form->BitBtnAcepta->click();
    const std::vector<Variant> inputs = rec->recordedInputs();
    ASSERT_EQ(inputs.size(), 1u) << recordedTexts().join(" | ").toStdString();
    EXPECT_EQ(rec->recordedKinds(), QStringList{"ProcFactura"});
    const Variant& in = inputs[0];
    ASSERT_EQ(in.size(), 6u);
    EXPECT_EQ(in[0].toI4(), gInSessionID);
    EXPECT_EQ(in[1].toText(), "");
    EXPECT_EQ(in[3].toDate(), rtl::encodeDate(2026, 11, 30));
    EXPECT_EQ(in[4].toI4(), rows);
    EXPECT_FALSE(in[5].toBool());
}

// The error text alone makes the run a failure, although the result code is 0. The recorder still
// sends its default receipt, so the empty file name and the empty response box show that a failed
// run ignores the response.
TEST_F(Run, ResultZeroWithAnErrorTextTakesTheFailureBranch)
{
    rec->result = 0;
    rec->errorText = QStringLiteral("El servicio contable rechazó el comprobante");
    form->EdtZnote->setText(QStringLiteral("nota"));
    form->BitBtnAcepta->click();
    const auto calls = host::DialogService::recorded();
    // A run records two dialogs; the last one is the outcome message, which is why the checks look
    // at index 1.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].icon, host::MsgIcon::Error);
    EXPECT_TRUE(calls[1].text.endsWith("Proceso Terminado con Errores. Ver Detalle."));
    EXPECT_FALSE(calls[1].text.contains(rec->errorText.get()))
        << "the thread's error decides the branch; it is not shown";
    EXPECT_TRUE(form->lastResponseFile().isEmpty());
    EXPECT_TRUE(form->rceResponse->toPlainText().isEmpty());
    EXPECT_TRUE(form->BitBtnErrores->isEnabled());
}

TEST_F(Run, SuccessSavesTheResponseAndShowsItFormatted)
{
    form->EdtZnote->setText(QStringLiteral("nota"));
    form->BitBtnAcepta->click();
    const auto calls = host::DialogService::recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].icon, host::MsgIcon::Information) << calls[1].text.toStdString();
    EXPECT_TRUE(calls[1].text.startsWith("Tiempo Total: "));
    const QString file = form->lastResponseFile();
    ASSERT_FALSE(file.isEmpty());
    EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(env().root).filePath("ridi/nm/wrk/ADMIN/Temp"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file holds the response as UTF-8 with one CRLF added at the end; the indentation checked
    // below exists only in the box on the form.
    EXPECT_EQ(QString::fromUtf8(f.readAll()), rec->response.get() + QStringLiteral("\r\n"));
    const QString shown = form->rceResponse->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("\n  <Totales debitos=\"10.00\" creditos=\"10.00\"/>")))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("año 2026")));
    EXPECT_TRUE(shown.startsWith(
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Recibo numero=\"C-000001\" estado=\"aceptado\">")))
        << shown.toStdString();
    EXPECT_EQ(form->PgeProceso->currentWidget(), form->TabSheet1);
    // A successful run empties the grid, which is why the date has to be queried again before the
    // second run.
    EXPECT_EQ(form->grbGrilla->title(), "Nro.Reg(0)");
    EXPECT_TRUE(form->BitBtnAcepta->isEnabled());

    // A second run in the same second keeps the first file and writes the next name.
    query(QString::fromLatin1(kDemoDate));
    form->BitBtnAcepta->click();
    const QString second = form->lastResponseFile();
    EXPECT_NE(second, file);
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_TRUE(QFile::exists(second));
}

// A receipt of two megabytes and more (the worker thread's call decodes it while it arrives, a
// megabyte at a time) reaches the form whole: the saved file, the summary and the lines counted.
TEST_F(Run, ALargeReceiptArrivesWhole)
{
    QString receipt = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Recibo numero=\"C-000007\" "
                                     "estado=\"aceptado\" duplicado=\"false\"><Totales debitos=\"30000.00\" "
                                     "creditos=\"30000.00\" lineas=\"30000\"/><Lineas>\n");
    // A line takes about 71 bytes in UTF-8, so 30000 of them make some 2.12 million, just over the
    // 2097152 checked below. The characters of two and four bytes and the backslash show whether
    // decoding in pieces damages text where a piece ends.
    for (int i = 1; i <= 30000; ++i)
        receipt += QStringLiteral("<Linea n=\"%1\" cuenta=\"Año \\ 😀 \u00e9\" naturaleza=\"%2\" valor=\"1.00\"/>\n")
                       .arg(i)
                       .arg(i % 2 ? u'D' : u'C');
    receipt += QStringLiteral("</Lineas></Recibo>");
    ASSERT_GT(receipt.toUtf8().size(), 2 << 20);
    rec->response = receipt;
    form->EdtZnote->setText(QStringLiteral("nota"));
    form->BitBtnAcepta->click();
    // The line count is grouped with a space, while the amounts use the dots and decimal comma of
    // the Spanish format: 30000.00 becomes 30.000,00.
    EXPECT_EQ(form->LblResultado->text(),
              QStringLiteral("Comprobante C-000007 aceptado: 30 000 líneas, débitos = créditos = 30.000,00"));
    QFile f(form->lastResponseFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString saved = QString::fromUtf8(f.readAll());
    // Each LF of the receipt is saved as CRLF, and one more CRLF closes the file.
    EXPECT_EQ(saved, QString(receipt).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    // The 6 extra lines of the formatted text are the XML declaration, the opening and closing
    // Recibo tags, the Totales element and the opening and closing Lineas tags.
    EXPECT_EQ(form->lastResponseLines(), 30000 + 6);
    EXPECT_TRUE(form->rceResponse->toPlainText().contains(QStringLiteral("cuenta=\"Año \\ 😀 é\"")));
}

TEST_F(Run, TheResponsePageSaysInOneLineWhatTheRunDid)
{
    const QString head = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    struct Case {
        const char* name;
        int kind;
        QString response;
        int result;
        QString error;
        QString line;
    };
    // The cases cover the forms of the summary line: a voucher, an invoice with its feminine
    // wording, a posting already sent, where the number replaces the totals, and a refusal that
    // repeats the server's error text after "No enviado: ".
    const Case cases[] = {
        {"new voucher", 0,
         head
             + "<Recibo numero=\"C-000003\" estado=\"aceptado\" duplicado=\"false\"><Totales debitos=\"15074964802.64\""
               " creditos=\"15074964802.64\" lineas=\"19707\"/></Recibo>",
         0, QString(), "Comprobante C-000003 aceptado: 19 707 líneas, débitos = créditos = 15.074.964.802,64"},
        {"invoice", 1,
         head
             + "<Recibo numero=\"F-000002\" estado=\"aceptado\"><Totales debitos=\"10.00\" creditos=\"10.00\" "
               "lineas=\"2\"/></Recibo>",
         0, QString(), "Factura F-000002 aceptada: 2 líneas, débitos = créditos = 10,00"},
        {"the same posting again", 0,
         head
             + "<Recibo numero=\"C-000001\" estado=\"aceptado\" duplicado=\"true\"><Totales debitos=\"1.00\" "
               "creditos=\"1.00\"/></Recibo>",
         0, QString(), "Ya enviado: C-000001 (sin cambios)"},
        {"refused", 0, QString(), 1,
         "Ya existe el comprobante C-000001 del 30/11/2026, enviado el 01/12/2026 10:00 por ADMIN",
         "No enviado: Ya existe el comprobante C-000001 del 30/11/2026, enviado el 01/12/2026 10:00 por ADMIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec->response = QString(c.response);
        rec->result = c.result;
        rec->errorText = c.error;
        // Queried again in each round because a successful run leaves the grid empty. The
        // recorder's settings also have to be in place before the click, as the handler reads them
        // during the call.
        query(QString::fromLatin1(kDemoDate));
        form->rdgProceso->setItemIndex(c.kind);
        form->EdtZnote->setText(QStringLiteral("nota"));
        form->BitBtnAcepta->click();
        EXPECT_EQ(form->LblResultado->text(), c.line);
        EXPECT_EQ(form->PgeProceso->currentWidget(), form->TabSheet1);
        // Both sides must agree: the box is empty exactly when the case sends no response, as in
        // the refused one.
        EXPECT_EQ(form->rceResponse->toPlainText().isEmpty(), c.response.isEmpty())
            << "the answer stays below the line";
    }
}

// What "Ver Detalle" shows first: the reason of a failed run, wherever it failed.
TEST_F(Run, EveryFailureIsInTheErrorReport)
{
    // The thread's sign-in is refused by naming a company other than the session's (the session
    // already proves the password, so ProgramLogin does not check it again).
    struct Case {
        const char* name;
        QString error;
        bool wrongCompany;
        QString expected;
    };
    // The last case sets no error text, since its run fails before any process method is called.
    // Only the start of its message is compared; what follows is the server's own wording.
    const Case cases[] = {
        {"no accounting service", "Método no disponible: procesar", false,
         "No enviado: Método no disponible: procesar"},
        {"refused by the engine", "La empresa 1 no es la de la sesión", false,
         "No enviado: La empresa 1 no es la de la sesión"},
        {"sign-in of the thread refused", QString(), true, "No enviado: Error al iniciar sesión: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec->result = c.error.isEmpty() ? 0 : 1;
        rec->errorText = c.error;
        query(QString::fromLatin1(kDemoDate));
        form->EdtZnote->setText(QStringLiteral("nota"));
        const QString company = gStCodiEmpr;
        // The wrong company is in place only during the click, when the worker takes its copy of
        // the session. It is put back at once so that the next round's query uses the right one.
        if (c.wrongCompany)
            gStCodiEmpr = QStringLiteral("99");
        form->BitBtnAcepta->click();
        gStCodiEmpr = company;
        data::ClientDataSet* list = form->libLog().CdsRptErrores;
        ASSERT_NE(list, nullptr);
        ASSERT_GE(list->recordCount(), 1);
        // The reason of the failure has to be the first row of the report, ahead of anything else
        // the log holds.
        EXPECT_TRUE(list->cell(0, 0).toText().startsWith(c.expected)) << list->cell(0, 0).toText().toStdString();
        EXPECT_TRUE(form->BitBtnErrores->isEnabled());
    }
}

// Cancelar and the window's close during a run ask first and never drop the run: the outcome is
// shown, and a confirmed close happens after it.
TEST_F(Run, CancelAndCloseDuringARunAskFirstAndWaitForTheOutcome)
{
    // The run's call is held until the cancel and the close have been asked for.
    rec->hold();
    form->EdtZnote->setText(QStringLiteral("nota"));
    bool asked = false, closeRefused = false;
    // The hook can be called many times while the form waits, so the flag lets the questions be
    // asked once only.
    form->onRunWait = [&] {
        if (asked)
            return;
        asked = true;
        host::DialogService::setRecordedAnswer(false);
        form->BitBtnCancela->click();  // answered "No": nothing is asked of the server
        host::DialogService::setRecordedAnswer(true);
        form->BitBtnCancela->click();
        // Must come before the release: while the call is held the run cannot end, so a refused
        // close can only be due to the run in progress.
        closeRefused = !form->requestClose();
        rec->release();
    };
    // The form has to be visible first, or the final check that it is hidden would pass without
    // any close.
    form->show();
    form->BitBtnAcepta->click();
    // The lambda refers to local variables of this test, so it is removed before they go out of
    // scope.
    form->onRunWait = nullptr;
    host::DialogService::setRecordedAnswer(true);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(closeRefused) << "the window stays until the outcome is shown";
    const QString all = recordedTexts().join(" | ");
    // The question appears twice, once for the click answered No and once for the click answered
    // Yes. The second does not undo the posting: the label says that the cancellation came after
    // sending had begun.
    EXPECT_EQ(all.count(QStringLiteral("¿Cancelar el proceso en curso?")), 2) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("La ventana se cerrará cuando se muestre el resultado.")))
        << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("Proceso Terminado Exitosamente."))) << "the outcome is shown";
    EXPECT_TRUE(form->LblResultado->text().startsWith(
        QStringLiteral("La cancelación llegó cuando el envío ya había comenzado: ")))
        << form->LblResultado->text().toStdString();
    EXPECT_TRUE(form->requestClose()) << "no run: the window may close";
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible()) << "closed once the outcome was shown";
}

TEST_F(Run, EndMessageShowsProcessedThenTotal)
{
    // The process record as the server left it: 7 records reached of 9.
    queryDb(QStringLiteral(
                "INSERT INTO GN_RGPRO (RMT_IPRO, COD_EMPR, COD_EMPL, NOM_EMPL, NRO_REGI, COD_USUA, COD_PROG, "
                "RES_RGPR, DES_RGPR, FEC_RGPR, NUM_RGPR) VALUES (%1, 1, 1, 'X', 7, 'ADMIN', 'ONmIxtal', 'A', '', "
                "'2026-11-30T10:00:00.000', 9)")
                .arg(gInSessionID));
    form->EdtZnote->setText(QStringLiteral("nota"));
    form->BitBtnAcepta->click();
    const auto calls = host::DialogService::recorded();
    ASSERT_EQ(calls.size(), 2u);
    // The message separates its lines with a bare carriage return, so index 1 is the second line.
    // value() gives an empty text instead of failing when there is no such line.
    EXPECT_EQ(calls[1].text.split(u'\r').value(1), "Registros procesados: 7 de 9");
    EXPECT_TRUE(queryDb(QStringLiteral("SELECT * FROM GN_RGPRO WHERE RMT_IPRO = %1").arg(gInSessionID)).empty())
        << "the clean-up deleted the process record";
}

// The run itself succeeds and only the formatting fails, so a third dialog follows the two of a
// normal run. The file is kept and the clean-up still empties the grid and enables the button
// again.
TEST_F(Run, ResponseThatIsNotXmlIsSavedButNotShown)
{
    rec->response = QStringLiteral("esto no es XML <");
    form->EdtZnote->setText(QStringLiteral("nota"));
    form->BitBtnAcepta->click();
    const auto calls = host::DialogService::recorded();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].icon, host::MsgIcon::Error);
    EXPECT_TRUE(calls[2].text.startsWith("XML mal formado")) << calls[2].text.toStdString();
    EXPECT_TRUE(form->rceResponse->toPlainText().isEmpty());
    const QStringList saved =
        QDir(QDir(env().root).filePath("ridi/nm/wrk/ADMIN/Temp")).entryList({"ONmIxtalResponse*.xml"});
    EXPECT_FALSE(saved.isEmpty());
    EXPECT_TRUE(form->BitBtnAcepta->isEnabled()) << "the clean-up ran";
    EXPECT_EQ(form->grbGrilla->title(), "Nro.Reg(0)");
}

// ---- the thread on its own -----------------------------------------------------------------

class Thread : public Run {
protected:
    // Runs a thread with the given kind to its end.
    std::unique_ptr<process::TThLiquidador> runThread(int kind)
    {
        auto t = std::make_unique<process::TThLiquidador>(true);
        // The session number alone is enough as input, because the recorder stores the array
        // without looking into it. Input and kind are set before start(), as the worker reads them
        // while it runs.
        t->SetDataIn(Variant::array({Variant::fromI4(gInSessionID)}));
        t->SetIndicador(kind);
        t->start();
        // An EXPECT because ASSERT cannot be used in a function that returns a value. The limit of
        // 60 seconds turns a stuck worker into a failed check.
        EXPECT_TRUE(t->wait(60000));
        return t;
    }
};

TEST_F(Thread, KindSelectsTheMethodAndResultsAreKept)
{
    struct Case {
        int kind;
        const char* method;
    };
    // Kind 0 selects procesar, and both 1 and 7 select ProcFactura, so a value outside the two
    // options falls to the invoice method. Result 3 without an error text must come back
    // unchanged.
    for (const Case c : {Case{0, "procesar"}, Case{1, "ProcFactura"}, Case{7, "ProcFactura"}}) {
        SCOPED_TRACE(c.kind);
        rec->clearRecorded();
        rec->result = 3;
        rec->errorText = QString();
        auto t = runThread(c.kind);
        EXPECT_EQ(rec->recordedKinds(), QStringList{c.method});
        EXPECT_EQ(t->Resultado(), 3);
        EXPECT_TRUE(t->Error().isEmpty());
        // The response arrived as UTF-8 into the thread's spool; DataOut gives it back as text.
        EXPECT_EQ(t->Respuesta().whole(), rec->response.get().toUtf8());
        ASSERT_TRUE(t->DataOut().isArray());
        EXPECT_EQ(t->DataOut()[0].toText(), rec->response.get());
    }
}

// Goes through three failures at different stages: an error text from the process method, a
// refused login, and a login that cannot even be built. In each one the reason ends up in Error()
// behind the same prefix.
TEST_F(Thread, ErrorsEndUpPrefixedInError)
{
    rec->result = 0;
    rec->errorText = QStringLiteral("sin servicio");
    auto t = runThread(0);
    EXPECT_EQ(t->Error(), "Error en la ejecución del hilo de Liquidación: sin servicio");
    EXPECT_EQ(t->Resultado(), 0);

    // A refused login (a program the server does not know): no process call, Resultado 0,
    // DataOut unassigned.
    rec->clearRecorded();
    const QString program = gStNombProg;
    // Changed before the worker is created, because the worker copies the session at that moment.
    // The right name returns straight after the run.
    gStNombProg = QStringLiteral("NOPROG");
    t = runThread(0);
    gStNombProg = program;
    EXPECT_EQ(t->Error(),
              "Error en la ejecución del hilo de Liquidación: Error al iniciar sesión: Programa no registrado: NOPROG");
    EXPECT_TRUE(t->DataOut().isEmpty());
    EXPECT_TRUE(rec->recordedInputs().empty());

    // A company code that is not an integer fails while the login data is built.
    gStPassUsua = QString::fromLatin1(kPassword);
    // Not put back here: the set-up of each test resets the session and signs in again.
    gStCodiEmpr = QStringLiteral("uno");
    t = runThread(0);
    EXPECT_TRUE(t->Error().startsWith("Error en la ejecución del hilo de Liquidación: ")) << t->Error().toStdString();
    // Only checks that some reason follows the prefix, without fixing its wording.
    EXPECT_GT(t->Error().size(), QStringLiteral("Error en la ejecución del hilo de Liquidación: ").size());
}

TEST_F(Thread, SignsInWithTheSessionCopiedWhenItWasCreated)
{
    // The window's thread may change the globals while the worker runs: the worker signs in with
    // the copy it was given, not with what the globals hold when it starts.
    rec->result = 0;
    rec->errorText = QString();
    auto t = std::make_unique<process::TThLiquidador>(true);
    t->SetDataIn(Variant::array({Variant::fromI4(gInSessionID)}));
    const QString program = gStNombProg;
    // The change falls between creation and start, the only window that tells the copy from the
    // globals. A worker that read the globals on starting would sign in as NOPROG and be refused,
    // as in the test above.
    gStNombProg = QStringLiteral("NOPROG");
    t->start();
    ASSERT_TRUE(t->wait(60000));
    gStNombProg = program;
    EXPECT_TRUE(t->Error().isEmpty()) << t->Error().toStdString();
    EXPECT_EQ(t->Session().programCode, program);
}

TEST_F(Thread, ProtocolOtherThanDcomTakesTheAlternativeConnection)
{
    // "dcom" in lower case is not "DCOM": the local machine with the alternative identity, and
    // Set_Appserver before the login.
    gStProtocolo = QStringLiteral("dcom");
    // The recorder listens on a port chosen at run time, so the alternative connection has to be
    // told which one. The variable is removed after the run to keep it from reaching later tests.
    qputenv("ORV_SERVER_PORT", QByteArray::number(rec->port));
    gStParSrv = QStringLiteral("nadie.invalid:1");  // not used by the alternative connection
    auto t = runThread(0);
    qunsetenv("ORV_SERVER_PORT");
    EXPECT_TRUE(t->Error().isEmpty()) << t->Error().toStdString();
    const QStringList m = rec->calledMethods();
    // The list is never cleared, so the last login is taken as the worker's; an earlier one could
    // stand before Set_Appserver and break the comparison. indexOf gives -1 when the call is
    // missing, which the next check catches.
    const qsizetype set = m.indexOf("Set_Appserver"), login = m.lastIndexOf("ProgramLogin");
    ASSERT_GE(set, 0) << m.join(",").toStdString();
    EXPECT_LT(set, login);
    EXPECT_EQ(gStProtocolo, "dcom");
}

}  // namespace

namespace {

// Rows the server logged for a session, as the run engine writes them.
void insertServerLog(int session, const QString& text)
{
    queryDb(
        QStringLiteral("INSERT INTO GN_DLOGE (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, COD_USUA, COD_PROG, "
                       "FEC_PROC, RMT_THRD, TXT_ERRO) VALUES ('ADMIN', '2026-11-30T10:00:00.000', 'A', 1, %1, 'ADMIN', "
                       "'ONmIxtal', '2026-11-30T00:00:00.000', 0, '%2')")
            .arg(session)
            .arg(QString(text).replace(u'\'', QStringLiteral("''"))));
}

// Fails a run, adds messages from the server and the client, exports the report as PDF and reads
// the text back to check the content and the order of the messages.
TEST_F(Run, ErrorsButtonExportsTheReportOfTheFailedRun)
{
    rec->result = 1;
    rec->errorText = QStringLiteral("Proceso con errores");
    form->EdtZnote->setText(QStringLiteral("nota"));
    form->BitBtnAcepta->click();
    ASSERT_TRUE(form->BitBtnErrores->isEnabled());
    insertServerLog(gInSessionID,
                    QStringLiteral("<b>101:</b>  Cuenta desconocida: 519595-01 (valor 1250,00)\r\n"
                                   "<b>105:</b>  El cliente consultó 41 registros y el servidor leyó 40"));
    library->GrabarLogCli(rtl::Variant(7), QStringLiteral("Conexión lenta con el servidor de aplicaciones"));
    lib::GnReport& report = *library;  // the module carries the report
    const QString pdf = QDir(env().root).filePath(QStringLiteral("rpt-run.pdf"));
    report.setSalidaReporte(lib::GnReport::Salida::Pdf, pdf);
    library->gStTituloRpt = QStringLiteral(" ");
    library->gStRptDefinicion = QStringLiteral("Interfaz Varensa: errores del envío");
    host::DialogService::clearRecorded();
    form->BitBtnErrores->click();
    ASSERT_EQ(report.ultimoArchivoReporte(), pdf) << recordedTexts().join(" | ").toStdString();
    QProcess p;
    // The final dash makes pdftotext write to its standard output, which is read below.
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString text = QString::fromUtf8(p.readAllStandardOutput());
    const qsizetype client = text.indexOf(QStringLiteral("7: Conexión lenta"));
    const qsizetype first = text.indexOf(QStringLiteral("101: Cuenta desconocida"));
    const qsizetype second = text.indexOf(QStringLiteral("105: El cliente consultó 41"));
    // A missing text gives -1, so this check supports the next two: once the client's line is
    // found, a greater position proves that the others are present and come later. The expected
    // texts carry no <b> marks, as the report turns them into formatting.
    EXPECT_GE(client, 0) << text.toStdString();
    EXPECT_GT(first, client);
    EXPECT_GT(second, first);
    EXPECT_TRUE(text.contains(QStringLiteral("Confecciones Andinas S.A.S.")));
    if (const QByteArray out = qgetenv("ORV_SCREENSHOT_DIR"); !out.isEmpty())
        QProcess::execute(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("80"), QStringLiteral("-f"),
                                                       QStringLiteral("1"), QStringLiteral("-l"), QStringLiteral("1"),
                                                       QStringLiteral("-png"), QStringLiteral("-singlefile"), pdf,
                                                       QString::fromUtf8(out) + QStringLiteral("/error-report")});
}

}  // namespace

namespace {

// Pictures of the form during a run (progress page) and after it (response page), written when
// ORV_SCREENSHOT_DIR is set.
TEST_F(Run, Screenshots)
{
    const QString out = qEnvironmentVariable("ORV_SCREENSHOT_DIR");
    if (out.isEmpty())
        GTEST_SKIP() << "ORV_SCREENSHOT_DIR not set";
    rec->delayMs = 2500;
    rec->response = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Recibo numero=\"C-000001\" estado=\"aceptado\" duplicado=\"false\" "
        "tipo=\"Contable\" empresa=\"1\" fecha=\"2026-11-30\" clave=\"5f0c9e1d\" recibido=\"2026-11-30T10:15:00\">"
        "<Totales debitos=\"44167784.29\" creditos=\"44167784.29\" lineas=\"41\"/><Lineas>"
        "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"1250000.00\" estado=\"aceptada\"/>"
        "<Linea n=\"2\" cuenta=\"250505\" naturaleza=\"C\" valor=\"1250000.00\" estado=\"aceptada\"/></Lineas>"
        "<Mensaje>Comprobante contabilizado</Mensaje></Recibo>");
    // The recorder writes no progress, so the row is put in by hand: 17 records reached out of the
    // number of rows in the grid.
    queryDb(QStringLiteral(
                "INSERT INTO GN_RGPRO (RMT_IPRO, COD_EMPR, COD_EMPL, NOM_EMPL, NRO_REGI, COD_USUA, COD_PROG, RES_RGPR, "
                "DES_RGPR, FEC_RGPR, NUM_RGPR) VALUES (%1, 1, 52345678, 'GOMEZ RUIZ ANA MARIA', 17, 'ADMIN', "
                "'ONmIxtal', 'A', 'Revisando movimientos', '2026-11-30T10:00:00.000', %2)")
                .arg(gInSessionID)
                .arg(entries->CdsNmIxtal->recordCount()));
    form->resize(760, 560);
    form->show();
    form->EdtZnote->setText(QStringLiteral("Nómina noviembre"));
    bool shot = false;
    form->onRunWait = [&] {
        if (shot)
            return;
        shot = true;
        // The refresh button brings the progress row onto the page, and the pending events are
        // handled before the picture is taken.
        form->BitBtnActualizar->click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(form->grab().save(out + QStringLiteral("/run-progress.png")));
    };
    form->BitBtnAcepta->click();
    EXPECT_TRUE(shot);
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->grab().save(out + QStringLiteral("/run-response.png")));
}

}  // namespace

namespace {

TEST_F(Run, FormReleasedDuringARunWaitsForTheThread)
{
    rec->delayMs = 800;
    form->EdtZnote->setText(QStringLiteral("nota"));
    // A QPointer becomes null by itself when its object is deleted, so it can be checked after the
    // click, when the plain pointer could no longer tell.
    QPointer<process::TFrmNmIxtal> watched = form;
    // The host unloads while the run waits: the form goes from inside the run's own wait loop.
    form->onRunStarted = [this] {
        // The deletion comes 50 ms into a call that lasts at least 800, so it runs from the form's
        // wait loop while the worker is still busy.
        QTimer::singleShot(50, qApp, [this] {
            delete form;
            // Cleared so that the rest of the test and the tear-down do not touch the deleted
            // form.
            form = nullptr;
        });
    };
    watched->BitBtnAcepta->click();
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(process::FrmNmIxtal, nullptr);
    // The recorder notes the input only after its delay, so one entry here means that the
    // destructor waited for the call instead of abandoning it.
    EXPECT_EQ(rec->recordedInputs().size(), 1u) << "the thread finished its call before the form went";
}

TEST_F(Run, WaitingForTheThreadSleeps)
{
    // A busy wait would burn a whole core for the length of the call; the event-loop wait uses
    // a small fraction of it.
    rec->delayMs = 1500;
    form->EdtZnote->setText(QStringLiteral("nota"));
    std::clock_t cpu0 = 0;
    QElapsedTimer wall;
    // Both clocks start once the run has begun, which leaves the preparation before it out of the
    // measurement.
    form->onRunStarted = [&] {
        cpu0 = std::clock();
        wall.start();
    };
    double cpuMs = 0, wallMs = 0;
    form->BitBtnAcepta->click();
    cpuMs = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    wallMs = static_cast<double>(wall.elapsed());
    // Slightly less than the 1500 ms delay, since the clocks may start a little after the call
    // does. It makes sure that there was a real wait to measure.
    ASSERT_GE(wallMs, 1400);
    // The process's CPU time includes the in-process server's threads; both stay far below one
    // core for the whole wait.
    EXPECT_LT(cpuMs, 0.5 * wallMs) << "cpu " << cpuMs << " ms over " << wallMs << " ms";
}

}  // namespace
