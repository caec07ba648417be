// The reference accounting service: checks, idempotent posting, and its HTTP front.
#include "accounting/receiver.h"
#include "../support/promtool.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <sys/resource.h>

using accounting::Ledger;

namespace {

// Checks the ledger through its receipts, its counters and, where those could hide leftovers, the
// rows of its database file. Most tests share a fixture that opens a fresh ledger in a temporary
// directory with two known accounts, so numbering starts at 1 in each of them. voucher() builds
// the documents and messagesOf() reduces a receipt to the texts the tables of cases compare. The
// last test starts the receiver as a process of its own and talks to it over HTTP, learning its
// port from a file.
QCoreApplication* ensureApp()
{
    // QCoreApplication keeps references to argc and argv, so they must live as long as the
    // application object; hence the statics.
    static int argc = 1;
    static char name[] = "accounting_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app;
}

// A document of `lines`; its totals say how many lines it has unless `totals` does.
QByteArray voucher(const QString& key, const QString& lines, const QString& totals, const QString& root = "Comprobante",
                   const QString& note = "Nomina")
{
    if (!totals.contains("lineas="))
        return voucher(key, lines, totals + QStringLiteral(" lineas=\"%1\"").arg(lines.count("<Linea ")), root, note);
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><%1 empresa=\"1\" fecha=\"2026-11-30\" "
                          "clave=\"%2\" nota=\"%3\">%4<Totales %5/></%1>")
        .arg(root, key, note, lines, totals)
        .toUtf8();
}

// The messages of a receipt: its <Mensaje> text first, then the `mensaje` of every line.
QStringList messagesOf(const QByteArray& receipt)
{
    // The first entry exists from the start, so the line messages begin at index 1 even when the
    // receipt has no text of its own.
    QStringList out{QString()};
    QXmlStreamReader xml(receipt);
    bool inMessage = false;
    while (!xml.atEnd()) {
        const auto t = xml.readNext();
        if (t == QXmlStreamReader::StartElement) {
            inMessage = xml.name() == QLatin1String("Mensaje");
            if (xml.name() == QLatin1String("Linea") && xml.attributes().hasAttribute(QLatin1String("mensaje")))
                out << xml.attributes().value(QLatin1String("mensaje")).toString();
        } else if (t == QXmlStreamReader::Characters && inMessage) {
            // Appended, because the reader may hand over one text in several pieces.
            out[0] += xml.text();
        } else if (t == QXmlStreamReader::EndElement) {
            inMessage = false;
        }
    }
    // A receipt that is not well formed adds an entry, so a comparison of the joined messages
    // fails instead of passing on the part that was read.
    if (xml.hasError())
        out << QStringLiteral("(receipt not well formed: %1)").arg(xml.errorString());
    return out;
}

// One amount is written 100.50 and the other 100.5: the pair balances only when amounts are
// compared as values, not as text.
const QString kBalanced = "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"100.50\"/>"
                          "<Linea n=\"2\" cuenta=\"250505\" naturaleza=\"C\" valor=\"100.5\"/>";
const QString kBalancedTotals = "debitos=\"100.50\" creditos=\"100.50\"";

class LedgerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the ledger is opened, as Qt's SQL drivers need an application object.
        ensureApp();
        ASSERT_TRUE(dir.isValid());
        ledger = std::make_unique<Ledger>(dir.filePath("ledger.db"));
        // The comment and the empty entry must not become accounts; KnownAccountsSurviveAReopen
        // counts 2 of these 4.
        ledger->addAccounts({"510506", "250505", "# comment", ""});
    }
    // Declared before the ledger, so it is destroyed after it: the database is closed by the time
    // the directory is removed.
    QTemporaryDir dir;
    std::unique_ptr<Ledger> ledger;
};

}  // namespace

namespace {

// The receiver's program, started on a free port with `args`; stopped when it goes.
class ReceiverProcess {
public:
    ReceiverProcess(const QTemporaryDir& dir, QStringList args)
    {
        const QString exe = qEnvironmentVariable("ORV_BUILD_DIR") + "/src/accounting/accounting-receiver";
        const QString portFile = dir.filePath("port");
        QFile::remove(portFile);
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(exe, args << "--port"
                               << "0"
                               << "--port-file" << portFile);
        if (!m_proc.waitForStarted(5000))
            return;
        // The port file appears once the receiver listens; it is written whole (renamed into place).
        while (port == 0 && m_proc.state() == QProcess::Running) {
            QFile pf(portFile);
            if (pf.open(QIODevice::ReadOnly))
                port = pf.readAll().toInt();
            else
                m_proc.waitForFinished(20);
        }
    }
    ~ReceiverProcess() { stop(); }
    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.terminate();
        if (!m_proc.waitForFinished(10000)) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }
    int port = 0;

private:
    QProcess m_proc;
};

// One value of an SQLite file, read on a connection of its own.
QVariant queryValue(const QString& file, const QString& sql)
{
    QVariant value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "query");
        db.setDatabaseName(file);
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(sql) && q.next()) << sql.toStdString();
        value = q.value(0);
    }
    QSqlDatabase::removeDatabase("query");
    return value;
}

int runTool(const QString& program, const QStringList& args, QString* output = nullptr);

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST_F(LedgerTest, AcceptsABalancedVoucherOnceAndAnswersTheDuplicateWithTheEarlierReceipt)
{
    const auto first = ledger->submit(voucher("k1", kBalanced, kBalancedTotals));
    ASSERT_TRUE(first.accepted) << first.receipt.constData();
    EXPECT_FALSE(first.duplicate);
    EXPECT_EQ(first.number, "C-000001");
    EXPECT_TRUE(first.receipt.contains("estado=\"aceptado\""));
    EXPECT_TRUE(first.receipt.contains("debitos=\"100.50\""));

    // The same bytes under the same key: the answer is marked as a duplicate but carries the first
    // number, and the count stays at 1.
    const auto again = ledger->submit(voucher("k1", kBalanced, kBalancedTotals));
    EXPECT_TRUE(again.duplicate);
    EXPECT_EQ(again.number, first.number);
    EXPECT_TRUE(again.receipt.contains("duplicado=\"true\""));
    EXPECT_EQ(ledger->postedDocuments(), 1);
    // The ledger keeps the receipt of the first answer, byte for byte, and not that of the repeat.
    EXPECT_EQ(ledger->receiptOf("C-000001"), first.receipt);

    // An invoice is accepted with an empty note, which a voucher is not, and its numbers run
    // apart: F-000001 although C-000001 is taken.
    const auto invoice = ledger->submit(voucher("k2", kBalanced, kBalancedTotals, "Factura", ""));
    ASSERT_TRUE(invoice.accepted) << invoice.receipt.constData();
    EXPECT_EQ(invoice.number, "F-000001");
}

TEST_F(LedgerTest, AReusedKeyWithAnotherDocumentIsAConflict)
{
    ASSERT_TRUE(ledger->submit(voucher("k9", kBalanced, kBalancedTotals)).accepted);
    // Same key, another note: not the document the key was given for.
    const auto other = ledger->submit(voucher("k9", kBalanced, kBalancedTotals, "Comprobante", "Otra nota"));
    EXPECT_EQ(other.httpStatus, 409);
    EXPECT_TRUE(other.conflict);
    EXPECT_FALSE(other.accepted);
    EXPECT_FALSE(other.duplicate);
    // The message names the key and the document that holds it, so the sender can find the earlier
    // posting.
    EXPECT_TRUE(other.receipt.contains("La clave k9 ya se usó para el comprobante C-000001 con otro documento"))
        << other.receipt.constData();
    // The refused document must not have replaced the first one or been added to it.
    EXPECT_EQ(ledger->postedDocuments(), 1);
    // The very same document is still answered as a duplicate.
    EXPECT_TRUE(ledger->submit(voucher("k9", kBalanced, kBalancedTotals)).duplicate);
}

// A document carries its key in the root or, from a sender that learns it only after the lines,
// in `Totales`: either place is the key (both only when they agree). A key at the end is looked
// up once it has been read, and a document refused under it posts nothing (its number stays free).
TEST_F(LedgerTest, TheKeyComesInTheRootOrInTheTotals)
{
    const auto keyed = [](const char* root, const char* totals, const QString& note = "Nomina") {
        QByteArray doc = voucher(root, kBalanced, kBalancedTotals, "Comprobante", note);
        if (!*root)
            doc.replace(" clave=\"\"", "");
        if (*totals)
            doc.replace("<Totales ", QByteArray("<Totales clave=\"") + totals + "\" ");
        return doc;
    };
    const char* const posted = "Comprobante contabilizado";
    struct Case {
        const char* name;
        QByteArray body;
        int status;
        const char* number;  // of an accepted document
        const char* message;
    } cases[] = {
        {"in the totals", keyed("", "t1"), 200, "C-000001", posted},
        {"the same document again", keyed("", "t1"), 200, "C-000001", posted},
        {"another document under it", keyed("", "t1", "Otra"), 409, "",
         "La clave t1 ya se usó para el comprobante C-000001 con otro documento"},
        {"in the root, used before at the end", keyed("t1", ""), 409, "",
         "La clave t1 ya se usó para el comprobante C-000001 con otro documento"},
        {"in both, the same", keyed("t2", "t2"), 200, "C-000002", posted},
        {"in both, different", keyed("t3", "t4"), 400, "",
         "La clave del documento aparece dos veces con valores distintos"},
        {"in neither", keyed("", ""), 200, "", "Falta la clave del documento"},
        {"the next one takes the next number", keyed("", "t5"), 200, "C-000003", posted},
    };
    QByteArray first;
    for (const auto& c : cases) {
        const auto out = ledger->submit(c.body);
        EXPECT_EQ(out.httpStatus, c.status) << c.name;
        EXPECT_EQ(out.accepted, *c.number != 0) << c.name << ": " << out.receipt.constData();
        EXPECT_EQ(out.number.toStdString(), c.number) << c.name;
        EXPECT_EQ(messagesOf(out.receipt).first().toStdString(), c.message) << c.name;
        if (first.isEmpty()) {
            first = out.receipt;
            EXPECT_TRUE(first.contains(" clave=\"t1\"")) << "the receipt names the key: " << first.constData();
        } else if (out.duplicate) {
            EXPECT_EQ(out.receipt, QByteArray(first).replace("duplicado=\"false\"", "duplicado=\"true\""));
        }
    }
    EXPECT_EQ(ledger->postedDocuments(), 3);
    EXPECT_EQ(queryValue(dir.filePath("ledger.db"), "SELECT group_concat(numero || ':' || clave, ' ') FROM "
                                                    "(SELECT * FROM documento ORDER BY numero)")
                  .toString()
                  .toStdString(),
              "C-000001:t1 C-000002:t2 C-000003:t5");
    EXPECT_EQ(queryValue(dir.filePath("ledger.db"), "SELECT COUNT(*) FROM linea").toInt(), 6);
}

TEST_F(LedgerTest, ReversesAnAcceptedDocumentOnceKeepingBoth)
{
    ASSERT_TRUE(ledger->submit(voucher("k1", kBalanced, kBalancedTotals)).accepted);
    const QByteArray request = "<Reversion motivo=\"Nota equivocada\" usuario=\"ADMIN\"/>";
    const auto rev = ledger->reverse("C-000001", request);
    ASSERT_TRUE(rev.accepted) << rev.receipt.constData();
    EXPECT_EQ(rev.number, "R-000001");
    EXPECT_TRUE(rev.receipt.contains("reversaDe=\"C-000001\"")) << rev.receipt.constData();
    // The reversal's lines are the original's with debit and credit swapped.
    EXPECT_TRUE(rev.receipt.contains("<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"C\" valor=\"100.50\""))
        << rev.receipt.constData();
    EXPECT_EQ(ledger->postedDocuments(), 2);
    EXPECT_FALSE(ledger->receiptOf("C-000001").isEmpty()) << "the original stays in the ledger";

    // Reversing twice gives back the first reversal and posts nothing: the count stays at 2, the
    // voucher and R-000001.
    const auto again = ledger->reverse("C-000001", request);
    EXPECT_TRUE(again.duplicate);
    EXPECT_EQ(again.number, "R-000001");
    EXPECT_EQ(ledger->postedDocuments(), 2);
    // The voucher numbering goes on where it was: the reversal has a sequence of its own.
    EXPECT_EQ(ledger->submit(voucher("k2", kBalanced, kBalancedTotals)).number, "C-000002");

    // `message`: the receipt's message, then each rejected line's, joined by "|".
    struct Case {
        const char* name;
        QString number;
        QByteArray body;
        // A request that is understood but refused by a rule answers 200 with a rejected receipt.
        // 400 is for a body that is not a usable request, 404 for an unknown number.
        int status;
        const char* message;
    } cases[] = {
        {"unknown", "C-000099", request, 404, "No existe el documento C-000099"},
        {"a reversal", "R-000001", request, 200, "El documento R-000001 es una reversión y no se puede reversar"},
        {"another company", "C-000002", "<Reversion motivo=\"a\" empresa=\"2\"/>", 200,
         "El documento C-000002 no es de la empresa 2"},
        {"no reason", "C-000002", "<Reversion motivo=\"  \"/>", 200, "Falta el motivo de la reversión"},
        {"not a request", "C-000002", "<Comprobante/>", 400, "La solicitud debe ser una Reversion"},
        {"doctype", "C-000002", "<!DOCTYPE x><Reversion motivo=\"a\"/>", 400,
         "El documento no puede declarar un tipo de documento (DOCTYPE)"},
        // The reader's message quotes a name with a control character, which XML cannot carry:
        // the receipt says U+FFFD in its place and stays well formed.
        {"control character in a name", "C-000002", "<Reversion motivo=\"a\" b\x01=\"1\" b\x01=\"2\"/>", 400,
         "XML mal formado: Attribute 'b\uFFFD' redefined."},
    };
    // C-000002 was posted just above and is not reversed, so the cases that name it reach the
    // check they are meant for.
    for (const auto& c : cases) {
        const auto o = ledger->reverse(c.number, c.body);
        EXPECT_FALSE(o.accepted) << c.name;
        EXPECT_EQ(o.httpStatus, c.status) << c.name;
        EXPECT_EQ(messagesOf(o.receipt).join(u'|').toStdString(), c.message) << c.name;
    }
    // C-000001, R-000001 and C-000002; the refused requests added nothing.
    EXPECT_EQ(ledger->postedDocuments(), 3);
}

TEST_F(LedgerTest, RejectsFaultyDocumentsWithAMessageAndPostsNothing)
{
    struct Case {
        const char* name;
        QByteArray body;
        const char* message;
        int status;
    } cases[] = {
        {"unbalanced",
         voucher("u",
                 "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"10\"/>"
                 "<Linea n=\"2\" cuenta=\"250505\" naturaleza=\"C\" valor=\"9.99\"/>",
                 "debitos=\"10\" creditos=\"9.99\""),
         "El documento no está balanceado: débitos 10.00, créditos 9.99", 200},
        {"unknown account",
         voucher("a",
                 "<Linea n=\"1\" cuenta=\"999999\" naturaleza=\"D\" valor=\"10\"/>"
                 "<Linea n=\"2\" cuenta=\"250505\" naturaleza=\"C\" valor=\"10\"/>",
                 "debitos=\"10\" creditos=\"10\""),
         "1 línea(s) rechazada(s)|Cuenta desconocida: 999999", 200},
        {"totals differ", voucher("t", kBalanced, "debitos=\"100\" creditos=\"100\""),
         "Los totales declarados (100.00, 100.00) no coinciden con las líneas", 200},
        {"amounts that are not plain decimal text",
         voucher("p",
                 "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"+1\"/>"
                 "<Linea n=\"2\" cuenta=\"510506\" naturaleza=\"D\" valor=\"1.\"/>"
                 "<Linea n=\"3\" cuenta=\"250505\" naturaleza=\"C\" valor=\"2 \"/>",
                 "debitos=\"2\" creditos=\"2\""),
         "3 línea(s) rechazada(s)|Valor inválido: '+1'|Valor inválido: '1.'|Valor inválido: '2 '", 200},
        {"totals without a line count", voucher("c", kBalanced, kBalancedTotals + " lineas=\"\""),
         "Faltan los totales del documento (débitos, créditos y líneas) o no son válidos", 200},
        {"totals with a blank before an amount", voucher("tb", kBalanced, "debitos=\" 100.50\" creditos=\"100.50\""),
         "Faltan los totales del documento (débitos, créditos y líneas) o no son válidos", 200},
        {"month 13", voucher("m13", kBalanced, kBalancedTotals).replace("2026-11-30", "2026-13-01"),
         "Fecha inválida: '2026-13-01' (se espera una fecha del calendario, aaaa-mm-dd)", 200},
        {"voucher without note", voucher("n", kBalanced, kBalancedTotals, "Comprobante", " "),
         "Falta la nota del comprobante", 200},
        {"bad amount",
         voucher("b", "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"1.234\"/>", kBalancedTotals),
         "1 línea(s) rechazada(s)|Valor inválido: '1.234'", 200},
        // The amount overflowed a signed accumulator before the range check and was posted.
        {"amount beyond the range",
         voucher("o", "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"-9999999999999999999\"/>",
                 kBalancedTotals),
         "1 línea(s) rechazada(s)|Valor inválido: '-9999999999999999999'", 200},
        {"sum beyond the range",
         voucher("s",
                 "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"92233720368547758.07\"/>"
                 "<Linea n=\"2\" cuenta=\"510506\" naturaleza=\"D\" valor=\"0.01\"/>"
                 "<Linea n=\"3\" cuenta=\"250505\" naturaleza=\"C\" valor=\"1\"/>",
                 "debitos=\"1\" creditos=\"1\""),
         "La suma de los valores excede el máximo de 92233720368547758.07", 200},
        {"repeated line number",
         voucher("r",
                 "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"1\"/>"
                 "<Linea n=\"1\" cuenta=\"250505\" naturaleza=\"C\" valor=\"1\"/>",
                 "debitos=\"1\" creditos=\"1\""),
         "1 línea(s) rechazada(s)|Número de línea inválido o repetido: 1", 200},
        {"malformed", QByteArray("<Comprobante empresa=\"1\"><Linea"),
         "XML mal formado en la línea 1: el documento termina dentro de una marca", 400},
        {"mismatched tag", QByteArray("<Comprobante>\n<Linea></Comprobante>"),
         "XML mal formado en la línea 2: la etiqueta de cierre no corresponde a la de apertura", 400},
        // In UTF-16 the bytes of "<!DOCTYPE" are not there to be found: the parser refuses it.
        {"doctype in UTF-16",
         [] {
             const QString text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE x [<!ENTITY a \"b\">]>"
                                  "<Comprobante nota=\"&a;\"/>";
             return QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
         }(),
         "El documento no puede declarar entidades", 400},
        {"undeclared entity", QByteArray("<Comprobante nota=\"&a;\"/>"),
         "XML mal formado en la línea 1: entidad no definida", 400},
        // Texts of the document come back escaped in the receipt, which stays well formed.
        {"markup in the texts",
         voucher("m&amp;&lt;",
                 "<Linea n=\"1\" cuenta=\"9&lt;&amp;&quot;9\" naturaleza=\"D\" valor=\"1\"/>"
                 "<Linea n=\"2\" cuenta=\"250505\" naturaleza=\"C\" valor=\"1&#10;\u00e9\"/>",
                 "debitos=\"1\" creditos=\"1\""),
         "2 línea(s) rechazada(s)|Cuenta desconocida: 9<&\"9|Valor inválido: '1\n\u00e9'", 200},
        {"doctype", QByteArray("<!DOCTYPE x [<!ENTITY a \"b\">]><Comprobante/>"),
         "El documento no puede declarar un tipo de documento (DOCTYPE)", 400},
        {"lower-case doctype as the last bytes", QByteArray("<Comprobante nota=\"¡Hola!\"/><!doctype"),
         "El documento no puede declarar un tipo de documento (DOCTYPE)", 400},
        {"other root", QByteArray("<Pedido/>"), "El documento debe ser un Comprobante o una Factura", 400},
    };
    for (const auto& c : cases) {
        const auto out = ledger->submit(c.body);
        EXPECT_FALSE(out.accepted) << c.name;
        EXPECT_EQ(out.httpStatus, c.status) << c.name;
        EXPECT_EQ(messagesOf(out.receipt).join(u'|').toStdString(), c.message) << c.name;
        EXPECT_TRUE(out.receipt.contains("estado=\"rechazado\"")) << c.name;
    }
    EXPECT_EQ(ledger->postedDocuments(), 0);
}

// A document of more lines than one statement of the ledger writes: every line is stored once
// with its own values (the reversal reads them back), and the postings outlive the ledger's close.
TEST_F(LedgerTest, StoresEveryLineOfALargeDocumentAndReversesIt)
{
    QString lines;
    const int pairs = 65;  // 130 lines: two statements of 64 and two lines more
    for (int i = 1; i <= pairs; ++i)
        lines += QStringLiteral("<Linea n=\"%1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"%3\"/>"
                                "<Linea n=\"%2\" cuenta=\"250505\" naturaleza=\"C\" valor=\"%3\"/>")
                     .arg(2 * i - 1)
                     .arg(2 * i)
                     .arg(i);
    // The sum of 1 to 65: 65 * 66 / 2 = 2145 on each side.
    const QString total = QString::number(pairs * (pairs + 1) / 2);
    const auto posted =
        ledger->submit(voucher("big", lines, QStringLiteral("debitos=\"%1\" creditos=\"%1\"").arg(total)));
    ASSERT_TRUE(posted.accepted) << posted.receipt.right(400).constData();
    const auto rev = ledger->reverse(posted.number, "<Reversion motivo=\"Prueba\" usuario=\"ADMIN\"/>");
    ASSERT_TRUE(rev.accepted) << rev.receipt.right(400).constData();
    // The first and last line of each statement: 1 and 64, 65 and 128, 129 and 130. A slip at a
    // batch border would show there.
    for (int i : {1, 64, 65, 128, 129, 130}) {
        const int amount = (i + 1) / 2;
        // Odd lines were debits, so the reversal must show them as C. The amounts went in without
        // decimals and come back with two.
        const QString line = QStringLiteral("<Linea n=\"%1\" cuenta=\"%2\" naturaleza=\"%3\" valor=\"%4.00\"")
                                 .arg(i)
                                 .arg(i % 2 ? "510506" : "250505")
                                 .arg(i % 2 ? "C" : "D")
                                 .arg(amount);
        EXPECT_TRUE(rev.receipt.contains(line.toUtf8())) << line.toStdString();
    }
    // The space after the name keeps longer names that begin with "Linea" out of the count.
    EXPECT_EQ(rev.receipt.count("<Linea "), 2 * pairs);
    EXPECT_TRUE(rev.receipt.contains(QStringLiteral("lineas=\"%1\"").arg(2 * pairs).toUtf8()));

    // Closed first, so what is read next comes from the file and not from the object that wrote
    // it.
    ledger.reset();
    ledger = std::make_unique<Ledger>(dir.filePath("ledger.db"));
    EXPECT_EQ(ledger->postedDocuments(), 2);
    // The stored receipt must be equal byte for byte after the reopen, not just be present.
    EXPECT_EQ(ledger->receiptOf(rev.number), rev.receipt);
}

// The lines of a large document are written while it is still being read: a fault found after
// thousands of them (a line, the totals, the markup at the end) must still leave nothing in the
// ledger, and the number it would have had goes to the next document.
TEST_F(LedgerTest, ALargeDocumentFailingLatePostsNothingAndKeepsTheNumberFree)
{
    const int pairs = 5000;  // 10 000 lines: several batches of the parser
    QString lines;
    for (int i = 1; i <= pairs; ++i)
        lines += QStringLiteral("<Linea n=\"%1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"1\"/>"
                                "<Linea n=\"%2\" cuenta=\"250505\" naturaleza=\"C\" valor=\"1\"/>")
                     .arg(2 * i - 1)
                     .arg(2 * i);
    // Each line is worth 1, so each side adds up to the number of pairs, 5000.
    const QString totals = QStringLiteral("debitos=\"%1\" creditos=\"%1\"").arg(pairs);
    QString lastBad = lines;
    lastBad.replace(QStringLiteral("n=\"9999\" cuenta=\"510506\""), QStringLiteral("n=\"9999\" cuenta=\"999999\""));
    QByteArray cut = voucher("cut", lines, totals);
    // The closing tag takes 14 of the 20 bytes; the other 6 reach into the creditos value, so the
    // document ends inside the Totales tag.
    cut.chop(20);
    struct Case {
        const char* name;
        QByteArray body;
        int status;
        const char* message;
    } cases[] = {
        {"unknown account in the last lines", voucher("late", lastBad, totals), 200, "1 línea(s) rechazada(s)"},
        {"totals differ", voucher("totals", lines, "debitos=\"1\" creditos=\"1\""), 200,
         "Los totales declarados (1.00, 1.00) no coinciden con las líneas"},
        {"document cut short", cut, 400, "XML mal formado en la línea 1: el documento termina dentro de una marca"},
    };
    for (const auto& c : cases) {
        const auto out = ledger->submit(c.body);
        EXPECT_FALSE(out.accepted) << c.name;
        EXPECT_EQ(out.httpStatus, c.status) << c.name;
        // Only the receipt's own message is compared; the rejected line adds one of its own after
        // it.
        EXPECT_EQ(messagesOf(out.receipt).first().toStdString(), c.message) << c.name;
    }
    // Reads the file over a second connection, so rows left behind show up even if the ledger
    // itself does not count them.
    const auto count = [&](const char* sql) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "count");
        db.setDatabaseName(dir.filePath("ledger.db"));
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(sql) && q.next()) << sql;
        const int n = q.value(0).toInt();
        // The query and the handle must let go of the connection before removeDatabase, or Qt
        // warns that it is still in use. The name has to be free again because each call adds it
        // anew.
        q = QSqlQuery();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("count");
        return n;
    };
    EXPECT_EQ(ledger->postedDocuments(), 0);
    // No document is counted, and no line written ahead of a failure may remain either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM linea"), 0);

    const auto posted = ledger->submit(voucher("good", lines, totals));
    ASSERT_TRUE(posted.accepted) << posted.receipt.right(300).constData();
    // Three failed documents came before, and this one still gets the first number.
    EXPECT_EQ(posted.number, "C-000001");
    EXPECT_EQ(posted.receipt.count("estado=\"aceptada\""), 2 * pairs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM linea WHERE numero = 'C-000001'"), 2 * pairs);
    // The same document again is its duplicate, another one under its key a conflict.
    EXPECT_TRUE(ledger->submit(voucher("good", lines, totals)).duplicate);
    // This body also has an unknown account, yet the answer is 409 and not a rejected line: the
    // key is already bound to another document.
    EXPECT_EQ(ledger->submit(voucher("good", lastBad, totals)).httpStatus, 409);
    // Still the 10 000 lines of the accepted document; neither the duplicate nor the conflict left
    // rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM linea"), 2 * pairs);
}

namespace {

// A document handed over in pieces of `size` bytes, as a sender's would arrive; `cut` drops
// everything after that many bytes and reports the document cut short.
class Pieces : public accounting::DocumentSource {
public:
    Pieces(QByteArray body, qsizetype size, qsizetype cut = -1) : m_body(std::move(body)), m_size(size), m_cut(cut) {}
    bool next(QByteArray& piece) override
    {
        const qsizetype end = m_cut >= 0 ? m_cut : m_body.size();
        if (m_at >= end)
            return false;
        const qsizetype n = std::min(m_size, end - m_at);
        piece = m_body.mid(m_at, n);
        m_at += n;
        return true;
    }
    bool whole() const override { return m_cut < 0; }

private:
    QByteArray m_body;
    // The position only moves forward, so one object serves one submission.
    qsizetype m_size, m_cut, m_at = 0;
};

}  // namespace

// A document read while it arrives is checked and posted as a whole one is, wherever its
// pieces break (a declaration of a document type split between two of them is still refused),
// and one cut short is never posted.
TEST_F(LedgerTest, ADocumentReadAsItArrivesIsPostedOnlyWhole)
{
    QString lines;
    // Odd lines are debits and even ones credits, each of 1, which gives the 1500 on both sides
    // declared below.
    for (int i = 1; i <= 3000; ++i)
        lines += QStringLiteral("<Linea n=\"%1\" cuenta=\"%2\" naturaleza=\"%3\" valor=\"1\"/>")
                     .arg(i)
                     .arg(i % 2 ? "510506" : "250505")
                     .arg(i % 2 ? "D" : "C");
    const QByteArray large = voucher("large", lines, "debitos=\"1500\" creditos=\"1500\"");
    QByteArray doctype = voucher("dt", kBalanced, kBalancedTotals);
    // Put after the XML declaration and before the root, the place where XML allows a document
    // type.
    doctype.insert(doctype.indexOf("<Comprobante"), "<!DOCTYPE Comprobante>");
    // Used as the size of the pieces, so the first piece ends exactly there and neither piece
    // holds the whole word.
    const qsizetype split = doctype.indexOf("<!DOCTYPE") + 4;  // "<!DO" | "CTYPE"
    struct Case {
        const char* name;
        QByteArray body;
        // The pieces of 4093 bytes do not line up with the lines, so their borders fall at
        // changing places inside the markup. The large document cut 10 bytes early has delivered
        // all its lines and lacks only the end of its closing tag.
        qsizetype piece, cut;
        int status;
        const char* message;
    } cases[] = {
        {"a byte at a time", voucher("bytes", kBalanced, kBalancedTotals), 1, -1, 200, "Comprobante contabilizado"},
        {"large, in odd pieces", large, 4093, -1, 200, "Comprobante contabilizado"},
        {"doctype split between pieces", doctype, split, -1, 400,
         "El documento no puede declarar un tipo de documento (DOCTYPE)"},
        {"cut short", voucher("cut", kBalanced, kBalancedTotals), 16, 100, 400, "El documento no llegó completo"},
        {"large, cut short", large, 4093, large.size() - 10, 400, "El documento no llegó completo"},
    };
    int posted = 0;
    for (const auto& c : cases) {
        // A new source for each case, since a source can be read only once.
        Pieces pieces(c.body, c.piece, c.cut);
        const auto out = ledger->submit(pieces);
        EXPECT_EQ(out.httpStatus, c.status) << c.name;
        EXPECT_EQ(messagesOf(out.receipt).first().toStdString(), c.message) << c.name;
        if (out.accepted) {
            ++posted;
            // Sent again in one piece, the document must count as the same one. A byte lost or
            // doubled between pieces would make it a conflict instead.
            EXPECT_EQ(ledger->submit(c.body).duplicate, true) << c.name << ": the stored document is the one sent";
        }
    }
    EXPECT_EQ(ledger->postedDocuments(), posted);
    // The fixed number keeps the comparison above from passing when nothing was accepted: the two
    // whole documents must be in.
    EXPECT_EQ(posted, 2);
}

// The chart names an account with each of its sub-accounts, or an account alone (under any
// sub-account, the form of the accounts files made before); it survives a reopen.
TEST_F(LedgerTest, TheChartChecksSubAccounts)
{
    ledger->addAccounts({"510530-01", "510530-02", " 237005-A_1.x "});
    const auto line = [](int n, const char* account, const char* sub, const char* nature) {
        return QStringLiteral("<Linea n=\"%1\" cuenta=\"%2\" subcuenta=\"%3\" naturaleza=\"%4\" valor=\"5\"/>")
            .arg(n)
            .arg(account, sub, nature);
    };
    const QString totals = "debitos=\"5\" creditos=\"5\"";
    struct Case {
        const char* name;
        QString lines;
        const char* message;  // empty: accepted
    } cases[] = {
        {"listed sub-accounts", line(1, "510530", "02", "D") + line(2, "237005", "A_1.x", "C"), ""},
        {"an account alone takes any sub-account", line(1, "510506", "77", "D") + line(2, "250505", "", "C"), ""},
        {"another sub-account", line(1, "510530", "09", "D") + line(2, "250505", "01", "C"),
         "1 línea(s) rechazada(s)|Subcuenta desconocida: 510530-09"},
        {"no sub-account", line(1, "510530", "", "D") + line(2, "250505", "01", "C"),
         "1 línea(s) rechazada(s)|Falta la subcuenta de la cuenta 510530"},
        // An account alone takes any sub-account a journal can name, and no other.
        {"a sub-account that is not a code", line(1, "510506", "0 1", "D") + line(2, "250505", "1;2", "C"),
         "2 línea(s) rechazada(s)|Subcuenta no válida: '0 1'|Subcuenta no válida: '1;2'"},
    };
    int key = 0;
    for (const auto& c : cases) {
        const auto out = ledger->submit(voucher(QString::number(++key), c.lines, totals));
        EXPECT_EQ(out.accepted, !*c.message) << c.name << ": " << out.receipt.constData();
        if (*c.message) {
            EXPECT_EQ(messagesOf(out.receipt).join(u'|').toStdString(), c.message) << c.name;
        }
    }

    // A code a ledger cannot name refuses the whole file, naming its line.
    for (const QStringList& file :
         {QStringList{"110505", "5105 06"}, QStringList{"#", "1105:05"}, QStringList{"110505-"}, QStringList{"-01"}}) {
        try {
            ledger->addAccounts(file);
            ADD_FAILURE() << file.join(',').toStdString() << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(
                QStringLiteral("línea %1: Código de cuenta no válido").arg(file.size())))
                << e.what();
        }
    }
    EXPECT_EQ(ledger->accountCount(), 5);
    ledger.reset();
    ledger = std::make_unique<Ledger>(dir.filePath("ledger.db"));
    EXPECT_EQ(ledger->accountCount(), 5);
}

// A ledger made before the chart had sub-accounts and the lines kept them is brought up to date
// in place: its accounts stay known under any sub-account, its documents stay reversible, and the
// lines posted after it keep sub-account, third party and cost centre.
TEST(LedgerUpgrade, AnOlderLedgerIsUpgradedInPlace)
{
    ensureApp();
    QTemporaryDir dir;
    const QString file = dir.filePath("old.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "old");
        db.setDatabaseName(file);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const char* sql :
             {"CREATE TABLE documento (numero TEXT PRIMARY KEY, tipo TEXT NOT NULL, empresa TEXT NOT NULL,"
              " fecha TEXT NOT NULL, clave TEXT NOT NULL UNIQUE, debitos INTEGER NOT NULL, creditos INTEGER NOT NULL,"
              " lineas INTEGER NOT NULL, recibido TEXT NOT NULL, documento BLOB NOT NULL, recibo BLOB NOT NULL)",
              "CREATE TABLE linea (numero TEXT NOT NULL, n INTEGER NOT NULL, cuenta TEXT NOT NULL,"
              " naturaleza TEXT NOT NULL, valor INTEGER NOT NULL, PRIMARY KEY (numero, n))",
              "CREATE TABLE cuenta (codigo TEXT PRIMARY KEY)",
              "CREATE TABLE secuencia (tipo TEXT PRIMARY KEY, ultimo INTEGER NOT NULL)",
              "INSERT INTO cuenta VALUES ('510506'), ('250505')", "INSERT INTO secuencia VALUES ('C', 1)",
              "INSERT INTO documento VALUES ('C-000001', 'C', '1', '2026-10-31', 'old', 700, 700, 2, 't', 'x', "
              "'<Recibo duplicado=\"false\"/>')",
              "INSERT INTO linea VALUES ('C-000001', 1, '510506', 'D', 700), ('C-000001', 2, '250505', 'C', 700)"})
            ASSERT_TRUE(q.exec(sql)) << sql << ": " << q.lastError().text().toStdString();
    }
    // The old posting holds a document as a sender sent it.
    const QByteArray oldDocument = voucher("old",
                                           "<Linea n=\"1\" cuenta=\"510506\" naturaleza=\"D\" valor=\"7\"/>"
                                           "<Linea n=\"2\" cuenta=\"250505\" naturaleza=\"C\" valor=\"7\"/>",
                                           "debitos=\"7\" creditos=\"7\"");
    {
        QSqlDatabase db = QSqlDatabase::database("old");
        QSqlQuery q(db);
        q.prepare("UPDATE documento SET documento = ?");
        q.addBindValue(oldDocument);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase("old");

    Ledger ledger(file);
    EXPECT_EQ(ledger.accountCount(), 2);
    // Its key still promises that document: compared with the stored one, it is answered as a
    // duplicate, and another document under the key is a conflict.
    const auto again = ledger.submit(oldDocument);
    EXPECT_TRUE(again.duplicate) << again.receipt.constData();
    EXPECT_EQ(again.receipt, "<Recibo duplicado=\"true\"/>");
    QByteArray other = oldDocument;
    EXPECT_EQ(ledger.submit(other.replace("Nomina", "Otra")).httpStatus, 409);
    const auto rev = ledger.reverse("C-000001", "<Reversion motivo=\"Prueba\"/>");
    EXPECT_TRUE(rev.accepted) << rev.receipt.constData();
    const auto posted = ledger.submit(voucher(
        "new",
        "<Linea n=\"1\" cuenta=\"510506\" subcuenta=\"01\" tercero=\"79123456\" centroCosto=\"ADM\" naturaleza=\"D\" "
        "valor=\"1\"/><Linea n=\"2\" cuenta=\"250505\" subcuenta=\"02\" naturaleza=\"C\" valor=\"1\"/>",
        "debitos=\"1\" creditos=\"1\""));
    ASSERT_TRUE(posted.accepted) << posted.receipt.constData();
    EXPECT_EQ(posted.number, "C-000002");
    EXPECT_EQ(queryValue(file, "SELECT group_concat(numero || n || cuenta || '/' || subcuenta || '/' || tercero || '/' "
                               "|| centro, ' ') FROM (SELECT * FROM linea ORDER BY numero, n)")
                  .toString()
                  .toStdString(),
              "C-0000011510506/// C-0000012250505/// C-0000021510506/01/79123456/ADM C-0000022250505/02// "
              "R-0000011510506/// R-0000012250505///");
}

namespace {

// The chart of the process tests: the two accounts of the vouchers they send.
QString writeTwoAccounts(const QTemporaryDir& dir)
{
    QFile accounts(dir.filePath("accounts.txt"));
    if (!accounts.open(QIODevice::WriteOnly) || accounts.write("510506\n250505\n") < 0)
        ADD_FAILURE() << "cannot write " << accounts.fileName().toStdString();
    return accounts.fileName();
}

// Whether the receiver's metrics come to count one refused document within 20 s (a body it
// answered after its sender had gone).
bool oneDocumentRefused(httplib::Client& cli)
{
    for (QDeadlineTimer until(20000); !until.hasExpired(); QThread::msleep(10)) {
        auto m = cli.Get("/metrics");
        if (m && m->body.find("route=\"documents\",outcome=\"rechazado\"} 1\n") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

TEST(ReceiverProcess, ServesDocumentsAndChecksTheKey)
{
    ensureApp();
    QTemporaryDir dir;
    const QString accounts = writeTwoAccounts(dir);
    QFile key(dir.filePath("key"));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("s3cret\n");
    key.close();

    ReceiverProcess receiver(dir,
                             {"--ledger", dir.filePath("l.db"), "--accounts", accounts, "--key-file", key.fileName()});
    ASSERT_GT(receiver.port, 0);

    httplib::Client cli("127.0.0.1", receiver.port);
    const auto body = voucher("http-1", kBalanced, kBalancedTotals);
    auto noKey = cli.Post("/documents", body.toStdString(), "application/xml");
    ASSERT_TRUE(noKey);
    EXPECT_EQ(noKey->status, 401);

    httplib::Headers h{{"X-Api-Key", "s3cret"}};
    auto ok = cli.Post("/documents", h, body.toStdString(), "application/xml");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_NE(ok->body.find("numero=\"C-000001\""), std::string::npos) << ok->body;
    auto stored = cli.Get("/documents/C-000001", h);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, ok->body);
    auto bad = cli.Post("/documents", h, "<nope", "application/xml");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    // Health and metrics answer without the key; the metrics count each request by the outcome its
    // receipt states (the malformed document's receipt says rechazado).
    for (const char* path : {"/health", "/health/live"}) {
        auto health = cli.Get(path);
        ASSERT_TRUE(health) << path;
        EXPECT_EQ(health->status, 200) << path;
        EXPECT_EQ(health->body, "ok\n") << path;
    }
    auto metrics = cli.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line :
         {"orv_receiver_request_duration_seconds_count{route=\"documents\",outcome=\"aceptado\"} 1\n",
          "orv_receiver_request_duration_seconds_count{route=\"documents\",outcome=\"rechazado\"} 1\n",
          "orv_receiver_request_duration_seconds_count{route=\"receipt\",outcome=\"aceptado\"} 1\n",
          "orv_receiver_ledger_up 1\n"})
        EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
    if (const auto verdict = orvtest::promtoolCheck(metrics->body)) {
        EXPECT_EQ(verdict->first, 0) << verdict->second << metrics->body;
    }
}

// A chunked body (the form of a document sent while its lines are read, its key in `Totales`)
// is read like any other; one whose sender closes before the last chunk posts nothing and takes
// no number.
TEST(ReceiverProcess, AChunkedDocumentCutShortPostsNothing)
{
    ensureApp();
    QTemporaryDir dir;
    const QString accounts = writeTwoAccounts(dir);
    const QString ledger = dir.filePath("l.db");
    ReceiverProcess receiver(dir, {"--ledger", ledger, "--accounts", accounts});
    ASSERT_GT(receiver.port, 0);
    QByteArray body = voucher("", kBalanced, kBalancedTotals);
    body.replace(" clave=\"\"", "").replace("<Totales ", "<Totales clave=\"chunked\" ");
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(receiver.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const QByteArray part = body.left(body.size() - 20);  // all but the end, no last chunk
        const QByteArray cut = "POST /documents HTTP/1.1\r\nHost: x\r\nContent-Type: application/xml\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n"
                               + QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
        EXPECT_EQ(::send(fd, cut.constData(), size_t(cut.size()), MSG_NOSIGNAL), cut.size());
        ::close(fd);
    }
    httplib::Client cli("127.0.0.1", receiver.port);
    // Once the receiver has answered the cut body (to nobody), its metrics count it refused.
    const bool counted = oneDocumentRefused(cli);
    EXPECT_TRUE(counted) << "the cut body was never answered";
    auto whole = cli.Post(
        "/documents",
        [&](size_t offset, httplib::DataSink& sink) {
            // Two chunks: the document's lines, then its totals with the key.
            const qsizetype split = body.indexOf("<Totales");
            if (offset == 0)
                sink.write(body.constData(), size_t(split));
            else {
                sink.write(body.constData() + split, size_t(body.size() - split));
                sink.done();
            }
            return true;
        },
        "application/xml");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_NE(whole->body.find("numero=\"C-000001\""), std::string::npos) << whole->body;
    EXPECT_NE(whole->body.find("clave=\"chunked\""), std::string::npos) << whole->body;
    receiver.stop();
    EXPECT_EQ(queryValue(ledger, "SELECT COUNT(*) FROM documento").toInt(), 1);
    EXPECT_EQ(queryValue(ledger, "SELECT COUNT(*) FROM linea").toInt(), 2);
}

// A large document sent chunked, its key in `Totales`: its body and its receipt pass through
// files on their way into the ledger and to the sender, and both arrive whole; the answer is the
// stored receipt, and the same document again gets it back marked as a duplicate. Before it, a
// sender that went quiet mid-body lost the ledger after the idle bound (--body-idle-seconds):
// nothing of it is posted, and the next document takes its number.
TEST(ReceiverProcess, ALargeDocumentStreamsThroughAndAnIdleSenderLetsTheLedgerGo)
{
    ensureApp();
    QTemporaryDir dir;
    const QString accounts = writeTwoAccounts(dir);
    const QString ledger = dir.filePath("l.db");
    ReceiverProcess receiver(dir, {"--ledger", ledger, "--accounts", accounts, "--body-idle-seconds", "1"});
    ASSERT_GT(receiver.port, 0);
    const auto document = [](const char* key, int pairs) {
        QString lines;
        for (int i = 1; i <= 2 * pairs; ++i)
            lines += QStringLiteral("<Linea n=\"%1\" cuenta=\"%2\" naturaleza=\"%3\" valor=\"1.25\" tercero=\"%4\"/>")
                         .arg(i)
                         .arg(i % 2 ? "510506" : "250505", i % 2 ? "D" : "C")
                         .arg(80000000 + i);
        const QString total =
            QStringLiteral("%1.%2").arg(pairs * 125 / 100).arg(pairs * 125 % 100, 2, 10, QLatin1Char('0'));
        QByteArray body = voucher("", lines, QStringLiteral("debitos=\"%1\" creditos=\"%1\"").arg(total));
        body.replace(" clave=\"\"", "").replace("<Totales ", QByteArray("<Totales clave=\"") + key + "\" ");
        return body;
    };
    const int pairs = 12000;  // a receipt of about 2 MB, a body of about 2.5 MB
    const QByteArray body = document("large", pairs);
    httplib::Client cli("127.0.0.1", receiver.port);
    cli.set_read_timeout(60, 0);
    {
        // A sender that sends a head and some lines, then nothing: once it has been quiet for
        // the idle bound its body is cut short (its refusal is counted), though it keeps its
        // connection open, and the ledger it held is free again.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(receiver.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const QByteArray part = document("idle", 10).left(400);
        const QByteArray start = "POST /documents HTTP/1.1\r\nHost: x\r\nContent-Type: application/xml\r\n"
                                 "Content-Length: 100000\r\n\r\n"
                                 + part;
        EXPECT_EQ(::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL), start.size());
        const bool cut = oneDocumentRefused(cli);
        ASSERT_TRUE(cut) << "the quiet sender was never cut short";
        auto posted = cli.Post(
            "/documents",
            [&](size_t offset, httplib::DataSink& sink) {
                const size_t n = std::min<size_t>(256 << 10, size_t(body.size()) - offset);
                sink.write(body.constData() + offset, n);
                if (offset + n == size_t(body.size()))
                    sink.done();
                return true;
            },
            "application/xml");
        ::close(fd);
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, 200);
        const QByteArray receipt = QByteArray::fromStdString(posted->body);
        EXPECT_TRUE(receipt.contains("numero=\"C-000001\" estado=\"aceptado\"")) << receipt.left(300).constData();
        EXPECT_EQ(receipt.count("estado=\"aceptada\""), 2 * pairs);
        EXPECT_EQ(messagesOf(receipt).join(u'|').toStdString(), "Comprobante contabilizado");
        auto stored = cli.Get("/documents/C-000001");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->body == posted->body) << "the answer is the stored receipt";
        // The very same document again: the stored receipt, marked, read back in pieces.
        auto again = cli.Post("/documents", body.toStdString(), "application/xml");
        ASSERT_TRUE(again);
        EXPECT_TRUE(QByteArray::fromStdString(again->body)
                    == QByteArray::fromStdString(stored->body).replace("duplicado=\"false\"", "duplicado=\"true\""));
    }
    receiver.stop();
    EXPECT_TRUE(queryValue(ledger, "SELECT documento FROM documento WHERE numero = 'C-000001'").toByteArray() == body)
        << "the stored document is the one sent";
    EXPECT_EQ(queryValue(ledger, "SELECT COUNT(*) FROM documento").toInt(), 1);
    EXPECT_EQ(queryValue(ledger, "SELECT COUNT(*) FROM linea").toInt(), 2 * pairs);
}

// The table of refused documents every service of the contract runs (tests/accounting/refusals,
// see its README): each refused with its status and message, and the ledger holds the documents
// posted first and nothing else.
TEST(AccountingRefusals, EveryCaseIsRefusedAndNothingReachesTheLedger)
{
    ensureApp();
    const QString fixture = qEnvironmentVariable("ORV_SOURCE_DIR") + "/tests/accounting/refusals";
    const QByteArray manifest = readAll(fixture + "/manifest.tsv");
    ASSERT_FALSE(manifest.isEmpty()) << fixture.toStdString();
    QTemporaryDir dir;
    const QString ledger = dir.filePath("ledger.db");
    const QString journal = dir.filePath("books.journal");
    // The receiver's settings come from its settings file.
    QFile settings(dir.filePath("receiver.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral("[Receiver]\nLedger=%1\nAccounts=%2\nJournal=%3\n")
                       .arg(ledger, fixture + "/chart.txt", journal)
                       .toUtf8());
    settings.close();
    ReceiverProcess receiver(dir, {"--config", settings.fileName()});
    ASSERT_GT(receiver.port, 0);
    httplib::Client cli("127.0.0.1", receiver.port);
    const auto post = [&](const QString& name) {
        const QByteArray body = readAll(fixture + "/" + name + ".xml");
        EXPECT_FALSE(body.isEmpty()) << name.toStdString();
        return cli.Post("/documents", body.toStdString(), "application/xml");
    };
    int firsts = 0, cases = 0;
    for (const QByteArray& row : manifest.split('\n')) {
        if (row.trimmed().isEmpty() || row.startsWith('#'))
            continue;
        const QList<QByteArray> f = row.split('\t');
        ASSERT_EQ(f.size(), 4) << row.constData();
        const QString name = QString::fromUtf8(f[0]);
        if (f[3] != "-") {
            const auto first = post(QString::fromUtf8(f[3]));
            ASSERT_TRUE(first);
            EXPECT_NE(first->body.find("estado=\"aceptado\""), std::string::npos) << first->body;
            ++firsts;
        }
        const auto out = post(name);
        ASSERT_TRUE(out) << name.toStdString();
        ++cases;
        EXPECT_EQ(out->status, f[1].toInt()) << name.toStdString();
        const QByteArray receipt = QByteArray::fromStdString(out->body);
        EXPECT_TRUE(receipt.contains("estado=\"rechazado\"") && receipt.contains("numero=\"\""))
            << name.toStdString() << ": " << out->body;
        EXPECT_TRUE(messagesOf(receipt).join(u'|').contains(QString::fromUtf8(f[2])))
            << name.toStdString() << ": " << out->body;
    }
    EXPECT_GE(cases, 1);
    receiver.stop();
    EXPECT_EQ(queryValue(ledger, "SELECT COUNT(*) FROM documento").toInt(), firsts);
    EXPECT_EQ(queryValue(ledger, "SELECT COUNT(*) FROM linea").toInt(), 2 * firsts);
    const QByteArray books = readAll(journal);
    EXPECT_EQ(books.count("\n2026-"), firsts) << books.constData();

    // The journal written again from the ledger alone is the one the receiver kept.
    QString out;
    const QString again = dir.filePath("again.journal");
    EXPECT_EQ(runTool(qEnvironmentVariable("ORV_BUILD_DIR") + "/src/accounting/accounting-receiver",
                      {"--ledger", ledger, "--write-journal", again}, &out),
              0)
        << out.toStdString();
    EXPECT_EQ(out, QStringLiteral("Diario %1 escrito desde el libro: %2 transacción(es)\n").arg(again).arg(firsts));
    EXPECT_EQ(readAll(again), books);
}

namespace {

// Runs `program` with `args` to its end: its exit code (-1 when it did not run), its output.
int runTool(const QString& program, const QStringList& args, QString* output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// An amount as a report prints it ("COP -1250000.5", "0") in cents.
qint64 reportCents(QString text)
{
    text.remove(QStringLiteral("COP")).remove(u' ').remove(u'"');
    const bool negative = text.startsWith(u'-');
    if (negative)
        text.remove(0, 1);
    const qsizetype point = text.indexOf(u'.');
    const QString whole = point < 0 ? text : text.left(point);
    const QString cents = point < 0 ? QStringLiteral("00") : (text.mid(point + 1) + QStringLiteral("00")).left(2);
    const qint64 value = whole.toLongLong() * 100 + cents.toLongLong();
    return negative ? -value : value;
}

using Balances = std::map<QString, qint64>;

// The balance of every account with one, as hledger (`ledger` false) or ledger reports the
// postings of `journal` that `query` selects.
Balances toolBalances(const QString& journal, bool ledger, const QStringList& query = {})
{
    QString out;
    const int rc =
        ledger
            ? runTool("ledger",
                      QStringList{"-f", journal, "bal", "--flat", "--no-total", "--balance-format",
                                  "%(account)\t%(quantity(scrub(display_total)))\n"}
                          + query,
                      &out)
            : runTool("hledger", QStringList{"-f", journal, "bal", "--flat", "--no-total", "-O", "csv"} + query, &out);
    EXPECT_EQ(rc, 0) << out.toStdString();
    Balances b;
    for (const QString& row : out.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList f = ledger ? row.split(u'\t') : row.split(QStringLiteral("\",\""));
        if (f.size() != 2 || f[0] == QLatin1String("\"account"))
            continue;
        if (const qint64 cents = reportCents(f[1]); cents != 0)
            b[QString(f[0]).remove(u'"')] = cents;
    }
    return b;
}

// The receiver's balance of every account with one, from its ledger's lines.
Balances ledgerBalances(const QString& file)
{
    Balances b;
    const QString rows = queryValue(file, "SELECT group_concat(a || '=' || v, ' ') FROM (SELECT cuenta || CASE "
                                          "subcuenta WHEN '' THEN '' ELSE ':' || subcuenta END AS a, SUM(CASE "
                                          "naturaleza WHEN 'D' THEN valor ELSE -valor END) AS v FROM linea GROUP BY a)")
                             .toString();
    for (const QString& pair : rows.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList f = pair.split(u'=');
        if (f.value(1).toLongLong() != 0)
            b[f[0]] = f.value(1).toLongLong();
    }
    return b;
}

// A ledger that keeps its journal, with a chart of listed sub-accounts and one account alone.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        ASSERT_TRUE(dir.isValid());
        open();
    }
    void open(bool keepJournal = true)
    {
        ledger.reset();
        ledger = std::make_unique<Ledger>(ledgerFile());
        ledger->addAccounts({"510506-01", "510506-02", "250505-01", "110505"});
        if (keepJournal)
            ledger->openJournal(journalFile());
    }
    QString ledgerFile() const { return dir.filePath("ledger.db"); }
    QString journalFile() const { return dir.filePath("books.journal"); }
    // A voucher of the demo's shape: third parties, cost centres with blanks, a note that
    // carries what a journal reads as markup (a ';', a line end).
    QByteArray demoVoucher(const QString& key, int pairs = 3)
    {
        QString lines;
        qint64 cents = 0;
        for (int i = 1; i <= pairs; ++i) {
            const QString amount = QStringLiteral("%1.%2").arg(1000 + i).arg(i % 100, 2, 10, QLatin1Char('0'));
            cents += (1000 + i) * 100 + i % 100;
            lines += QStringLiteral("<Linea n=\"%1\" cuenta=\"510506\" subcuenta=\"%2\" centroCosto=\"1001 "
                                    "ADMINISTRACION\" tercero=\"%3\" naturaleza=\"D\" valor=\"%4\"/>"
                                    "<Linea n=\"%5\" cuenta=\"%6\" subcuenta=\"%7\" centroCosto=\"\" tercero=\"%3\" "
                                    "naturaleza=\"C\" valor=\"%4\"/>")
                         .arg(2 * i - 1)
                         .arg(i % 2 ? "01" : "02")
                         .arg(79000000 + i)
                         .arg(amount)
                         .arg(2 * i)
                         .arg(i == pairs ? "110505" : "250505", i == pairs ? "07" : "01");
        }
        const QString total = QStringLiteral("%1.%2").arg(cents / 100).arg(cents % 100, 2, 10, QLatin1Char('0'));
        return voucher(key, lines, QStringLiteral("debitos=\"%1\" creditos=\"%1\"").arg(total), "Comprobante",
                       "Nómina; noviembre&#10;2026");
    }
    void expectCheckersPass(const QString& journal)
    {
        QString out;
        EXPECT_EQ(runTool("hledger", {"-f", journal, "check", "--strict"}, &out), 0) << out.toStdString();
        EXPECT_EQ(runTool("ledger", {"-f", journal, "--pedantic", "bal"}, &out), 0) << out.toStdString();
    }
    QTemporaryDir dir;
    std::unique_ptr<Ledger> ledger;
};

}  // namespace

// Postings and reversals reach the journal as they are committed: both checkers take it, their
// balances are the receiver's, a reversal brings its document's accounts back to 0, and the
// journal written again from the ledger is the very same text.
TEST_F(JournalTest, TheJournalHoldsEveryPostingAndReversal)
{
    // Large enough that its transaction's text passes through a file on its way to the journal.
    const auto posted = ledger->submit(demoVoucher("demo", 6000));
    ASSERT_TRUE(posted.accepted) << posted.receipt.constData();
    ASSERT_TRUE(ledger
                    ->submit(voucher("inv", kBalanced, kBalancedTotals, "Factura", "")
                                 .replace("cuenta=\"510506\"", "cuenta=\"510506\" subcuenta=\"02\"")
                                 .replace("cuenta=\"250505\"", "cuenta=\"250505\" subcuenta=\"01\""))
                    .accepted);
    const Balances beforeReversal = ledgerBalances(ledgerFile());
    const auto reversal = ledger->reverse(posted.number, "<Reversion motivo=\"Nota equivocada\" usuario=\"ADMIN\"/>");
    ASSERT_TRUE(reversal.accepted) << reversal.receipt.constData();

    const QString journal = journalFile();
    expectCheckersPass(journal);
    EXPECT_EQ(toolBalances(journal, false), ledgerBalances(ledgerFile()));
    EXPECT_EQ(toolBalances(journal, true), ledgerBalances(ledgerFile()));
    EXPECT_NE(ledgerBalances(ledgerFile()), beforeReversal);
    // The voucher and its reversal together leave nothing on any account (each alone does).
    EXPECT_EQ(toolBalances(journal, false, {"code:C-000001"}).size(), 4);
    EXPECT_EQ(toolBalances(journal, true, {"--limit", "code=~/^C-000001$/"}).size(), 4);
    EXPECT_EQ(toolBalances(journal, false, {"code:C-000001", "code:R-000001"}), Balances{});
    EXPECT_EQ(toolBalances(journal, true, {"--limit", "code=~/^[CR]-000001$/"}), Balances{});

    const QString text = QString::fromUtf8(readAll(journal));
    for (const char* expected :
         {"\naccount 110505:07\n\n2026-11-30 (C-000001) Nómina, noviembre 2026\n    ; clave: demo\n    ; empresa: 1\n",
          "    510506:01  COP 1001.01  ; tercero: 79000001\n    ; centro: 1001 ADMINISTRACION\n",
          "    250505:01  COP -1001.01  ; tercero: 79000001\n", "2026-11-30 (F-000001) Factura F-000001\n",
          "2026-11-30 (R-000001) Reversión de C-000001: Nota equivocada\n    ; clave: reversion-C-000001\n    ; "
          "empresa: 1\n    ; reversa: C-000001\n    510506:01  COP -1001.01  ; tercero: 79000001\n"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << text.left(3000).toStdString();
    EXPECT_EQ(text.count("account 110505:07"), 1) << "an account is declared once";

    const QString again = dir.filePath("again.journal");
    EXPECT_EQ(ledger->writeJournal(again), 3);
    EXPECT_EQ(readAll(again), readAll(journal));
}

// A journal that cannot take a transaction (here: a file size limit, as a full disk does) keeps
// none of it, and the document is refused as not posted (HTTP 503) and posted later once the
// journal can be written again.
TEST_F(JournalTest, ADocumentTheJournalCannotTakeIsNotPosted)
{
    ASSERT_TRUE(ledger->submit(demoVoucher("first")).accepted);
    const QByteArray before = readAll(journalFile());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = rlim_t(before.size() + 60);  // room for part of a transaction only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto refused = ledger->submit(demoVoucher("second"));
    const auto reversal = ledger->reverse("C-000001", "<Reversion motivo=\"Prueba\"/>");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    for (const auto* o : {&refused, &reversal}) {
        EXPECT_FALSE(o->accepted);
        EXPECT_EQ(o->httpStatus, 503);
        const QString message = messagesOf(o->receipt).first();
        EXPECT_TRUE(message.startsWith("No fue posible escribir el diario " + journalFile() + ": "))
            << message.toStdString();
        EXPECT_TRUE(message.endsWith("El documento no se asentó: envíelo de nuevo cuando el diario de los libros se "
                                     "pueda escribir"))
            << message.toStdString();
    }
    EXPECT_EQ(readAll(journalFile()), before);
    EXPECT_EQ(ledger->postedDocuments(), 1);

    const auto later = ledger->submit(demoVoucher("second"));
    ASSERT_TRUE(later.accepted) << later.receipt.constData();
    EXPECT_EQ(later.number, "C-000002");
    ASSERT_TRUE(ledger->reverse("C-000001", "<Reversion motivo=\"Prueba\"/>").accepted);
    expectCheckersPass(journalFile());
    EXPECT_EQ(toolBalances(journalFile(), false), ledgerBalances(ledgerFile()));
}

// Opening a journal brings it in step with the ledger, or says why it cannot and how to.
TEST_F(JournalTest, OpeningBringsTheJournalInStepWithTheLedger)
{
    ASSERT_TRUE(ledger->submit(demoVoucher("one")).accepted);
    const QByteArray inStep = readAll(journalFile());
    const auto write = [](const QString& file, const QByteArray& text, bool append) {
        QFile f(file);
        EXPECT_TRUE(f.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    // What the ledger would open the journal with: the note it answers, or the refusal.
    const auto reopen = [&](bool keep = true) -> std::string {
        ledger.reset();
        ledger = std::make_unique<Ledger>(ledgerFile());
        try {
            return keep ? ledger->openJournal(journalFile()).toStdString() : std::string();
        } catch (const std::runtime_error& e) {
            return std::string("refused: ") + e.what();
        }
    };
    const std::string path = journalFile().toStdString();

    // A stop after the journal took a transaction and before the ledger committed it.
    const QByteArray tail = "\n2026-11-30 (C-000002) Nómina\n    510506:01  COP 1";
    write(journalFile(), tail, true);
    EXPECT_EQ(reopen(), "Diario " + path + ": se quitaron " + std::to_string(tail.size())
                            + " bytes del final, de una transacción que el libro no guardó");
    EXPECT_EQ(readAll(journalFile()), inStep);

    // A journal cut short is not the ledger's; written again, it is.
    write(journalFile(), inStep.left(inStep.size() - 10), false);
    EXPECT_EQ(reopen(), "refused: El diario " + path + " tiene " + std::to_string(inStep.size() - 10)
                            + " bytes y el libro registró " + std::to_string(inStep.size())
                            + ": no corresponde al libro; regenérelo con --write-journal " + path);
    EXPECT_EQ(ledger->writeJournal(journalFile()), 1);
    EXPECT_EQ(readAll(journalFile()), inStep);
    EXPECT_EQ(reopen(), "Diario " + path + " al día con el libro");

    // Documents posted while the journal was not kept go in when it is opened again.
    reopen(false);
    ledger->addAccounts({"510506-01", "510506-02", "250505-01", "110505"});
    ASSERT_TRUE(ledger->submit(demoVoucher("two")).accepted);
    ASSERT_TRUE(ledger->reverse("C-000001", "<Reversion motivo=\"Prueba\"/>").accepted);
    EXPECT_EQ(reopen(), "Diario " + path + ": se añadieron 2 documento(s) asentado(s) sin él");
    ASSERT_TRUE(ledger->submit(demoVoucher("three")).accepted);
    expectCheckersPass(journalFile());
    EXPECT_EQ(ledger->writeJournal(dir.filePath("whole.journal")), 4);
    EXPECT_EQ(readAll(dir.filePath("whole.journal")), readAll(journalFile()));

    // A journal kept by a running receiver is not written again under it; a file this ledger
    // never wrote is not taken for its journal.
    Ledger other(ledgerFile());
    EXPECT_THROW(
        {
            try {
                other.writeJournal(journalFile());
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "El diario " + path + " está en uso por otro proceso (un receptor en marcha)");
                throw;
            }
        },
        std::runtime_error);
    write(dir.filePath("mine.journal"), "; mis propias cuentas\n", false);
    try {
        other.openJournal(dir.filePath("mine.journal"));
        ADD_FAILURE() << "a journal this ledger did not write was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("ya existe y no se escribió desde este libro")) << e.what();
    }
    EXPECT_EQ(readAll(dir.filePath("mine.journal")), "; mis propias cuentas\n");
}
