// Checking, posting and receipts of the reference accounting service.
#include "accounting/receiver.h"

#include "rtl/money.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <optional>
#include <stdexcept>
#include <vector>

namespace accounting {

namespace {

struct Line {
    int n = 0;
    QString account, nature, amountText, message;
    rtl::Money amount;
};

struct Document {
    QString root;  // "Comprobante" or "Factura"
    QString company, date, key, note, taxNumber;
    std::vector<Line> lines;
    bool hasTotals = false;
    QString totalDebitsText, totalCreditsText;
    QString parseError;
};

constexpr int kMaxLines = 2'000'000;

// Whether a body declares a document type (entities could be declared in it); the refusal goes
// to `refusal` then.
bool declaresDocumentType(const QByteArray& body, QString& refusal)
{
    if (!body.contains("<!DOCTYPE") && !body.contains("<!doctype"))
        return false;
    refusal = QStringLiteral("El documento no puede declarar un tipo de documento (DOCTYPE)");
    return true;
}

Document parse(const QByteArray& body)
{
    Document d;
    if (declaresDocumentType(body, d.parseError))
        return d;
    QXmlStreamReader xml(body);
    int depth = 0;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            d.parseError = QStringLiteral("El documento no puede declarar entidades");
            return d;
        }
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const auto attrs = xml.attributes();
            if (depth == 1) {
                d.root = xml.name().toString();
                d.company = attrs.value(QStringLiteral("empresa")).toString();
                d.date = attrs.value(QStringLiteral("fecha")).toString();
                d.key = attrs.value(QStringLiteral("clave")).toString();
                d.note = attrs.value(QStringLiteral("nota")).toString();
                d.taxNumber = attrs.value(QStringLiteral("nit")).toString();
            } else if (depth == 2 && xml.name() == QLatin1String("Linea")) {
                if (d.lines.size() >= size_t(kMaxLines)) {
                    d.parseError = QStringLiteral("El documento excede %1 líneas").arg(kMaxLines);
                    return d;
                }
                Line l;
                l.n = attrs.value(QStringLiteral("n")).toInt();
                l.account = attrs.value(QStringLiteral("cuenta")).toString();
                l.nature = attrs.value(QStringLiteral("naturaleza")).toString();
                l.amountText = attrs.value(QStringLiteral("valor")).toString();
                d.lines.push_back(std::move(l));
            } else if (depth == 2 && xml.name() == QLatin1String("Totales")) {
                d.hasTotals = true;
                d.totalDebitsText = attrs.value(QStringLiteral("debitos")).toString();
                d.totalCreditsText = attrs.value(QStringLiteral("creditos")).toString();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    if (xml.hasError()) {
        d.parseError =
            QStringLiteral("XML mal formado en la línea %1: %2").arg(xml.lineNumber()).arg(xml.errorString());
    } else if (d.root != QLatin1String("Comprobante") && d.root != QLatin1String("Factura")) {
        d.parseError = QStringLiteral("El documento debe ser un Comprobante o una Factura");
    }
    return d;
}

QByteArray writeReceipt(const Document& d, const QString& number, bool accepted, rtl::Money debits, rtl::Money credits,
                        const QString& message, const QString& reverses = QString())
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(false);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("Recibo"));
    w.writeAttribute(QStringLiteral("numero"), number);
    w.writeAttribute(QStringLiteral("estado"), accepted ? QStringLiteral("aceptado") : QStringLiteral("rechazado"));
    w.writeAttribute(QStringLiteral("duplicado"), QStringLiteral("false"));
    w.writeAttribute(QStringLiteral("tipo"), d.root == QLatin1String("Factura")     ? QStringLiteral("Factura")
                                             : d.root == QLatin1String("Reversion") ? QStringLiteral("Reversion")
                                                                                    : QStringLiteral("Contable"));
    w.writeAttribute(QStringLiteral("empresa"), d.company);
    w.writeAttribute(QStringLiteral("fecha"), d.date);
    w.writeAttribute(QStringLiteral("clave"), d.key);
    if (!reverses.isEmpty())
        w.writeAttribute(QStringLiteral("reversaDe"), reverses);
    w.writeAttribute(QStringLiteral("recibido"),
                     QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    w.writeStartElement(QStringLiteral("Totales"));
    w.writeAttribute(QStringLiteral("debitos"), debits.toText());
    w.writeAttribute(QStringLiteral("creditos"), credits.toText());
    w.writeAttribute(QStringLiteral("lineas"), QString::number(d.lines.size()));
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("Lineas"));
    for (const Line& l : d.lines) {
        w.writeStartElement(QStringLiteral("Linea"));
        w.writeAttribute(QStringLiteral("n"), QString::number(l.n));
        w.writeAttribute(QStringLiteral("cuenta"), l.account);
        w.writeAttribute(QStringLiteral("naturaleza"), l.nature);
        w.writeAttribute(QStringLiteral("valor"), l.amountText);
        w.writeAttribute(QStringLiteral("estado"),
                         l.message.isEmpty() ? QStringLiteral("aceptada") : QStringLiteral("rechazada"));
        if (!l.message.isEmpty())
            w.writeAttribute(QStringLiteral("mensaje"), l.message);
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeTextElement(QStringLiteral("Mensaje"), message);
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

void check(QSqlQuery& q, bool ok)
{
    if (!ok)
        throw std::runtime_error(q.lastError().text().toStdString());
}

// The outcome of a document whose key was posted before: the earlier number and receipt, marked
// as a duplicate; nothing when the key is new.
// The answer to a document posted before, from a row of its number and receipt: the receipt it
// got then, marked as a duplicate.
Outcome postedBefore(const QSqlQuery& q)
{
    Outcome out;
    out.accepted = true;
    out.duplicate = true;
    out.number = q.value(0).toString();
    out.receipt = q.value(1).toByteArray();
    out.receipt.replace(QByteArrayLiteral(" duplicado=\"false\""), QByteArrayLiteral(" duplicado=\"true\""));
    return out;
}

std::optional<Outcome> earlierPosting(QSqlDatabase& database, const QString& key)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT numero, recibo FROM documento WHERE clave = ?"));
    q.addBindValue(key);
    check(q, q.exec());
    if (!q.next())
        return std::nullopt;
    return postedBefore(q);
}

// The next number of a kind ("C-000001"), inside the caller's transaction.
QString nextNumber(QSqlDatabase& database, const QString& kind)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("INSERT INTO secuencia (tipo, ultimo) VALUES (?, 1) "
                             "ON CONFLICT(tipo) DO UPDATE SET ultimo = ultimo + 1"));
    q.addBindValue(kind);
    check(q, q.exec());
    q.prepare(QStringLiteral("SELECT ultimo FROM secuencia WHERE tipo = ?"));
    q.addBindValue(kind);
    check(q, q.exec());
    const int seq = q.next() ? q.value(0).toInt() : 1;
    return QStringLiteral("%1-%2").arg(kind).arg(seq, 6, 10, QLatin1Char('0'));
}

// Stores a posted document with its lines, inside the caller's transaction; `reverses` is the
// number of the document a reversal undoes (empty for any other).
void store(QSqlDatabase& database, const Outcome& out, const QString& kind, const Document& d, rtl::Money debits,
           rtl::Money credits, const QByteArray& body, const QString& reverses)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("INSERT INTO documento (numero, tipo, empresa, fecha, clave, debitos, creditos,"
                             " lineas, recibido, documento, recibo, reversa) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"));
    for (const QVariant& v :
         {QVariant(out.number), QVariant(kind), QVariant(d.company), QVariant(d.date), QVariant(d.key),
          QVariant(qlonglong(debits.cents())), QVariant(qlonglong(credits.cents())), QVariant(int(d.lines.size())),
          QVariant(QDateTime::currentDateTime().toString(Qt::ISODate)), QVariant(body), QVariant(out.receipt),
          reverses.isEmpty() ? QVariant() : QVariant(reverses)})
        q.addBindValue(v);
    check(q, q.exec());
    QSqlQuery ql(database);
    ql.prepare(QStringLiteral("INSERT INTO linea (numero, n, cuenta, naturaleza, valor) VALUES (?,?,?,?,?)"));
    for (const Line& l : d.lines) {
        ql.bindValue(0, out.number);
        ql.bindValue(1, l.n);
        ql.bindValue(2, l.account);
        ql.bindValue(3, l.nature);
        ql.bindValue(4, qlonglong(l.amount.cents()));
        check(ql, ql.exec());
    }
}

// Runs `work` in one transaction of `database`: committed when it returns, rolled back when it throws.
template <class Work>
void inTransaction(QSqlDatabase& database, Work work)
{
    if (!database.transaction())
        throw std::runtime_error(database.lastError().text().toStdString());
    try {
        work();
        if (!database.commit())
            throw std::runtime_error(database.lastError().text().toStdString());
    } catch (...) {
        database.rollback();
        throw;
    }
}

}  // namespace

Ledger::Ledger(const QString& path)
    : m_connection(QStringLiteral("ledger-") + QUuid::createUuid().toString(QUuid::Id128)), m_path(path)
{
    QSqlDatabase d = db();
    QSqlQuery q(d);
    for (const char* s : {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000",
                          "CREATE TABLE IF NOT EXISTS documento (numero TEXT PRIMARY KEY, tipo TEXT NOT NULL,"
                          " empresa TEXT NOT NULL, fecha TEXT NOT NULL, clave TEXT NOT NULL UNIQUE,"
                          " debitos INTEGER NOT NULL, creditos INTEGER NOT NULL, lineas INTEGER NOT NULL,"
                          " recibido TEXT NOT NULL, documento BLOB NOT NULL, recibo BLOB NOT NULL)",
                          "CREATE TABLE IF NOT EXISTS linea (numero TEXT NOT NULL, n INTEGER NOT NULL,"
                          " cuenta TEXT NOT NULL, naturaleza TEXT NOT NULL, valor INTEGER NOT NULL,"
                          " PRIMARY KEY (numero, n))",
                          "CREATE TABLE IF NOT EXISTS cuenta (codigo TEXT PRIMARY KEY)",
                          "CREATE TABLE IF NOT EXISTS secuencia (tipo TEXT PRIMARY KEY, ultimo INTEGER NOT NULL)"}) {
        check(q, q.exec(QString::fromLatin1(s)));
    }
    // Ledgers made before reversals existed get the column that links a reversal to its original.
    check(q, q.exec(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('documento') WHERE name = 'reversa'")));
    if (q.next() && q.value(0).toInt() == 0)
        check(q, q.exec(QStringLiteral("ALTER TABLE documento ADD COLUMN reversa TEXT")));
    check(q, q.exec(QStringLiteral("SELECT codigo FROM cuenta")));
    while (q.next())
        m_accounts.insert(q.value(0).toString());
}

Ledger::~Ledger()
{
    // Connections of this thread are removed; those of server threads end with the process.
    const QString name = m_connection + QStringLiteral("-%1").arg(quintptr(QThread::currentThreadId()));
    {
        QSqlDatabase d = QSqlDatabase::database(name, false);
        d.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// QtSql connections belong to the thread that made them; the HTTP server answers on a pool of
// threads, so each thread gets its own connection to the same file (the mutex serialises use).
QSqlDatabase Ledger::db() const
{
    const QString name = m_connection + QStringLiteral("-%1").arg(quintptr(QThread::currentThreadId()));
    if (QSqlDatabase::contains(name))
        return QSqlDatabase::database(name, false);
    QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    d.setDatabaseName(m_path);
    if (!d.open())
        throw std::runtime_error(d.lastError().text().toStdString());
    QSqlQuery q(d);
    q.exec(QStringLiteral("PRAGMA busy_timeout=5000"));
    return d;
}

void Ledger::addAccounts(const QStringList& codes)
{
    std::lock_guard lock(m_mutex);
    QSqlDatabase d = db();
    d.transaction();
    QSqlQuery q(d);
    q.prepare(QStringLiteral("INSERT OR IGNORE INTO cuenta (codigo) VALUES (?)"));
    for (const QString& raw : codes) {
        const QString c = raw.trimmed();
        if (c.isEmpty() || c.startsWith(QLatin1Char('#')))
            continue;
        q.addBindValue(c);
        check(q, q.exec());
        m_accounts.insert(c);
    }
    d.commit();
}

int Ledger::accountCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_accounts.size());
}

int Ledger::postedDocuments() const
{
    std::lock_guard lock(m_mutex);
    QSqlQuery q(db());
    check(q, q.exec(QStringLiteral("SELECT COUNT(*) FROM documento")));
    return q.next() ? q.value(0).toInt() : 0;
}

QByteArray Ledger::receiptOf(const QString& number) const
{
    std::lock_guard lock(m_mutex);
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT recibo FROM documento WHERE numero = ?"));
    q.addBindValue(number);
    check(q, q.exec());
    return q.next() ? q.value(0).toByteArray() : QByteArray();
}

Outcome Ledger::submit(const QByteArray& body)
{
    Document d = parse(body);
    Outcome out;
    if (!d.parseError.isEmpty()) {
        out.httpStatus = 400;
        out.receipt = writeReceipt(d, QString(), false, {}, {}, d.parseError);
        return out;
    }

    QStringList problems;
    if (d.company.isEmpty())
        problems << QStringLiteral("Falta la empresa");
    if (d.date.isEmpty())
        problems << QStringLiteral("Falta la fecha");
    if (d.key.isEmpty())
        problems << QStringLiteral("Falta la clave del documento");
    if (d.root == QLatin1String("Comprobante") && d.note.trimmed().isEmpty())
        problems << QStringLiteral("Falta la nota del comprobante");
    if (d.lines.empty())
        problems << QStringLiteral("El documento no tiene líneas");

    std::lock_guard lock(m_mutex);
    QSqlDatabase database = db();
    if (!d.key.isEmpty()) {
        QSqlQuery q(database);
        q.prepare(QStringLiteral("SELECT numero, recibo, documento FROM documento WHERE clave = ?"));
        q.addBindValue(d.key);
        check(q, q.exec());
        if (q.next() && q.value(2).toByteArray() != body) {
            // The key promises the same document: another document under it is a client fault,
            // and answering the old receipt would report a posting that never happened.
            out.httpStatus = 409;
            out.conflict = true;
            out.receipt = writeReceipt(d, QString(), false, {}, {},
                                       QStringLiteral("La clave %1 ya se usó para el comprobante %2 con otro documento")
                                           .arg(d.key, q.value(0).toString()));
            return out;
        }
        if (q.isValid())
            return postedBefore(q);
    }

    rtl::Money debits, credits;
    int badLines = 0;
    bool sumsOverflow = false;
    std::set<int> seen;
    for (Line& l : d.lines) {
        const std::optional<rtl::Money> amount = rtl::Money::parse(l.amountText);
        if (l.n <= 0 || !seen.insert(l.n).second)
            l.message = QStringLiteral("Número de línea inválido o repetido: %1").arg(l.n);
        else if (!amount || amount->isNegative())
            l.message = QStringLiteral("Valor inválido: '%1'").arg(l.amountText);
        else if (l.nature != QLatin1String("D") && l.nature != QLatin1String("C"))
            l.message = QStringLiteral("Naturaleza inválida: '%1'").arg(l.nature);
        else if (m_accounts.find(l.account) == m_accounts.end())
            l.message = QStringLiteral("Cuenta desconocida: %1").arg(l.account);
        if (!l.message.isEmpty()) {
            ++badLines;
            continue;
        }
        l.amount = *amount;
        if (!(l.nature == QLatin1String("D") ? debits : credits).tryAdd(l.amount))
            sumsOverflow = true;
    }
    if (badLines > 0)
        problems << QStringLiteral("%1 línea(s) rechazada(s)").arg(badLines);
    if (sumsOverflow)
        problems << QStringLiteral("La suma de los valores excede el máximo de %1")
                        .arg(rtl::Money::fromCents(rtl::Money::kMaxCents).toText());
    else if (badLines == 0 && debits != credits)
        problems << QStringLiteral("El documento no está balanceado: débitos %1, créditos %2")
                        .arg(debits.toText(), credits.toText());
    const std::optional<rtl::Money> td = rtl::Money::parse(d.totalDebitsText);
    const std::optional<rtl::Money> tc = rtl::Money::parse(d.totalCreditsText);
    if (!d.hasTotals || !td || !tc)
        problems << QStringLiteral("Faltan los totales del documento o no son válidos");
    else if (badLines == 0 && !sumsOverflow && (*td != debits || *tc != credits))
        problems << QStringLiteral("Los totales declarados (%1, %2) no coinciden con las líneas")
                        .arg(td->toText(), tc->toText());

    if (!problems.isEmpty()) {
        out.receipt = writeReceipt(d, QString(), false, debits, credits, problems.join(QStringLiteral("; ")));
        return out;
    }

    const QString kind = d.root == QLatin1String("Factura") ? QStringLiteral("F") : QStringLiteral("C");
    inTransaction(database, [&] {
        out.number = nextNumber(database, kind);
        out.receipt = writeReceipt(d, out.number, true, debits, credits,
                                   kind == QLatin1String("F") ? QStringLiteral("Factura registrada")
                                                              : QStringLiteral("Comprobante contabilizado"));
        store(database, out, kind, d, debits, credits, body, QString());
    });
    out.accepted = true;
    return out;
}

namespace {

// The reason and user of a reversal request.
struct ReversalRequest {
    QString reason, user, company, parseError;
};

ReversalRequest parseReversal(const QByteArray& body)
{
    ReversalRequest r;
    if (declaresDocumentType(body, r.parseError))
        return r;
    QXmlStreamReader xml(body);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && r.parseError.isEmpty() && r.reason.isNull()) {
            if (xml.name() != QLatin1String("Reversion")) {
                r.parseError = QStringLiteral("La solicitud debe ser una Reversion");
                return r;
            }
            r.reason = xml.attributes().value(QStringLiteral("motivo")).toString().trimmed();
            r.user = xml.attributes().value(QStringLiteral("usuario")).toString().trimmed();
            r.company = xml.attributes().value(QStringLiteral("empresa")).toString().trimmed();
        }
    }
    if (xml.hasError())
        r.parseError = QStringLiteral("XML mal formado: %1").arg(xml.errorString());
    return r;
}

}  // namespace

Outcome Ledger::reverse(const QString& number, const QByteArray& body)
{
    Outcome out;
    const ReversalRequest request = parseReversal(body);
    Document d;
    d.root = QStringLiteral("Reversion");
    if (!request.parseError.isEmpty()) {
        out.httpStatus = 400;
        out.receipt = writeReceipt(d, QString(), false, {}, {}, request.parseError);
        return out;
    }
    std::lock_guard lock(m_mutex);
    QSqlDatabase database = db();
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT tipo, empresa, fecha, reversa FROM documento WHERE numero = ?"));
    q.addBindValue(number);
    check(q, q.exec());
    if (!q.next()) {
        out.httpStatus = 404;
        out.receipt =
            writeReceipt(d, QString(), false, {}, {}, QStringLiteral("No existe el documento %1").arg(number));
        return out;
    }
    const QString kind = q.value(0).toString();
    d.company = q.value(1).toString();
    d.date = q.value(2).toString();
    d.key = QStringLiteral("reversion-") + number;
    if (!request.company.isEmpty() && request.company != d.company) {
        out.receipt =
            writeReceipt(d, QString(), false, {}, {},
                         QStringLiteral("El documento %1 no es de la empresa %2").arg(number, request.company));
        return out;
    }
    if (kind == QLatin1String("R")) {
        out.receipt =
            writeReceipt(d, QString(), false, {}, {},
                         QStringLiteral("El documento %1 es una reversión y no se puede reversar").arg(number));
        return out;
    }
    // One reversal a document: a repeated request gets the first one's receipt back.
    if (std::optional<Outcome> earlier = earlierPosting(database, d.key))
        return *earlier;
    if (request.reason.isEmpty()) {
        out.receipt = writeReceipt(d, QString(), false, {}, {}, QStringLiteral("Falta el motivo de la reversión"));
        return out;
    }
    q.prepare(QStringLiteral("SELECT n, cuenta, naturaleza, valor FROM linea WHERE numero = ? ORDER BY n"));
    q.addBindValue(number);
    check(q, q.exec());
    rtl::Money debits, credits;
    while (q.next()) {
        Line l;
        l.n = q.value(0).toInt();
        l.account = q.value(1).toString();
        l.nature = q.value(2).toString() == QLatin1String("D") ? QStringLiteral("C") : QStringLiteral("D");
        l.amount = rtl::Money::fromCents(q.value(3).toLongLong());
        l.amountText = l.amount.toText();
        // The original balanced, so these sums stay within the range its own sums had.
        (l.nature == QLatin1String("D") ? debits : credits).tryAdd(l.amount);
        d.lines.push_back(std::move(l));
    }

    inTransaction(database, [&] {
        out.number = nextNumber(database, QStringLiteral("R"));
        out.receipt = writeReceipt(d, out.number, true, debits, credits,
                                   QStringLiteral("Documento %1 reversado: %2").arg(number, request.reason), number);
        store(database, out, QStringLiteral("R"), d, debits, credits, body, number);
    });
    out.accepted = true;
    return out;
}

}  // namespace accounting
