// Submitting and reversing: a document's checks as its lines arrive from the reader, its posting
// in the ledger (and the journal of the books) and the receipt that answers it.
#include "accounting/receiver.h"

#include "accounting/ledger_journal.h"
#include "accounting/reader.h"
#include "accounting/receipt.h"
#include "rtl/spool.h"
#include "accounting/statements.h"

#include "rtl/money.h"

#include <QCryptographicHash>
#include <QDate>
#include <QFileInfo>
#include <QSqlQuery>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace accounting {

namespace {

// Whether `text` is an amount as a ledger writes it: digits, then a full stop and one or two
// digits or nothing (no sign, blank, thousands separator or exponent).
bool isStrictAmount(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == 0)
        return false;
    if (i == text.size())
        return true;
    const size_t decimals = text.size() - i - 1;
    if (text[i] != '.' || decimals < 1 || decimals > 2)
        return false;
    for (++i; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// A line's amount: strict decimal text (see isStrictAmount) read as Money::parse reads it (ASCII
// texts widened on the stack); nothing for any other text or one out of range.
std::optional<rtl::Money> amountOf(const std::string& text)
{
    if (!isStrictAmount(text))
        return std::nullopt;
    char16_t wide[40];
    if (text.size() > std::size(wide))
        return rtl::Money::parse(QString::fromStdString(text));
    for (size_t i = 0; i < text.size(); ++i)
        wide[i] = char16_t(text[i]);
    return rtl::Money::parse(QStringView(wide, qsizetype(text.size())));
}

// Whether `text` is a date of the calendar written yyyy-mm-dd (2026-11-31 is none).
bool isCalendarDate(const QString& text)
{
    static const QString format = QStringLiteral("yyyy-MM-dd");
    const QDate date = QDate::fromString(text, format);
    return date.isValid() && date.toString(format) == text;
}

// Why a line's account is not in the chart.
QString unknownAccount(Chart::Lookup found, const Line& l)
{
    const QString account = QString::fromStdString(l.account);
    if (found == Chart::Lookup::UnknownAccount)
        return QStringLiteral("Cuenta desconocida: %1").arg(account);
    if (l.subAccount.empty())
        return QStringLiteral("Falta la subcuenta de la cuenta %1").arg(account);
    return QStringLiteral("Subcuenta desconocida: %1-%2").arg(account, QString::fromStdString(l.subAccount));
}

// What the root element of `d` lacks or holds wrong, in the order a receipt states it; the key is
// checked only with `keyKnown` (it may still come in `Totales`).
QStringList headProblems(const Document& d, bool keyKnown)
{
    QStringList problems;
    if (d.company.isEmpty())
        problems << QStringLiteral("Falta la empresa");
    if (d.date.isEmpty())
        problems << QStringLiteral("Falta la fecha");
    else if (!isCalendarDate(d.date))
        problems << QStringLiteral("Fecha inválida: '%1' (se espera una fecha del calendario, aaaa-mm-dd)").arg(d.date);
    if (keyKnown && d.key.isEmpty())
        problems << QStringLiteral("Falta la clave del documento");
    if (d.root == QLatin1String("Comprobante") && d.note.trimmed().isEmpty())
        problems << QStringLiteral("Falta la nota del comprobante");
    return problems;
}

// The answer to a document that passed but whose transaction the journal could not take: not
// posted, and the service is to be asked again (HTTP 503) once the journal can be written.
Outcome journalRefusal(const Document& d, const QString& error)
{
    Outcome out;
    out.httpStatus = 503;
    out.journalError = error;
    Document head = d;
    head.lines.clear();
    out.receipt = writeReceipt(head, QString(), false, {}, {},
                               QStringLiteral("%1. El documento no se asentó: envíelo de nuevo cuando el diario de los "
                                              "libros se pueda escribir")
                                   .arg(error));
    return out;
}

}  // namespace

namespace {

// The receipt of `out`: head, lines, tail; whole in memory when its lines stayed there, else
// spooled (the lines are read from their file when it is stored and sent).
void setReceipt(Outcome& out, QByteArray head, const std::shared_ptr<Spool>& lines, QByteArray tail)
{
    if (!lines->spilled()) {
        out.receipt = head + lines->text() + tail;
        return;
    }
    auto spooled = std::make_shared<SpooledReceipt>();
    spooled->head = std::move(head);
    spooled->lines = lines;
    spooled->tail = std::move(tail);
    out.spooled = std::move(spooled);
}

// Copies `spool` into `out` in pieces of 1 MB.
void copySpool(const Spool& spool, BlobWriter& out)
{
    QByteArray piece;
    for (qint64 at = 0; at < spool.size(); at += piece.size()) {
        spool.read(at, 1 << 20, piece);
        out.write(piece.constData(), piece.size());
    }
}

}  // namespace

qint64 SpooledReceipt::size() const
{
    return head.size() + lines->size() + tail.size();
}

void SpooledReceipt::read(qint64 at, qsizetype n, QByteArray& out) const
{
    out.clear();
    const auto take = [&](const char* data, qint64 size) {
        if (at < size && n > 0) {
            const qsizetype k = qsizetype(std::min<qint64>(n, size - at));
            out.append(data + at, k);
            n -= k;
        }
        at = std::max<qint64>(0, at - size);
    };
    take(head.constData(), head.size());
    if (at < lines->size() && n > 0) {
        QByteArray piece;
        lines->read(at, n, piece);
        out += piece;
        n -= piece.size();
    }
    at = std::max<qint64>(0, at - lines->size());
    take(tail.constData(), tail.size());
}

QByteArray SpooledReceipt::whole() const
{
    QByteArray out;
    read(0, qsizetype(size()), out);
    return out;
}

Outcome Ledger::submit(const QByteArray& body)
{
    WholeDocument whole(body);
    Outcome out = submit(whole);
    if (out.spooled) {
        out.receipt = out.spooled->whole();
        out.spooled.reset();
    }
    return out;
}

Outcome Ledger::submit(DocumentSource& source)
{
    Outcome out;
    Document d;
    bool declares = false, whole = false;
    // The document is read (as it arrives) and parsed on a thread of its own while this one
    // takes the ledger as soon as the root element is read, checks the lines as they come,
    // writes their part of the receipt (into a spool) and posts them, with the body's bytes, in
    // one transaction committed only once the body is whole and the document passed every check
    // (rolled back otherwise). `d`, `declares` and `whole` are the reader's until it ends.
    LineFeed feed;
    std::thread reading([&] {
        try {
            readDocument(source, d, feed, declares, whole);
        } catch (...) {
            d.parseError = QStringLiteral("Memoria insuficiente para leer el documento");
            feed.end();
        }
    });
    struct Joining {
        LineFeed& feed;
        std::thread& reading;
        ~Joining()
        {
            if (reading.joinable()) {
                feed.abandon();
                reading.join();
            }
        }
    } joining{feed, reading};

    const std::unique_ptr<Document> head = feed.head();
    const QString folder = QFileInfo(m_path).absolutePath();
    std::unique_lock lock(m_mutex, std::defer_lock);
    std::optional<QSqlDatabase> database;
    std::optional<KeyPosting> earlier;  // the posting of the same key, when there is one
    std::optional<Transaction> posting;
    std::optional<LineWriter> writer;
    // The body is spooled as it comes and copied into its row once the document passed (see
    // insertDocument: a row is written once, whole, or its blobs would be read back into memory).
    std::optional<Spool> bodySpool;
    QString kind;
    if (head && isDocumentRoot(head->root)) {
        lock.lock();
        database = db();
        // A key in the root is looked up now; one that comes in `Totales` once it has been read
        // (meanwhile the document is checked and posted as a new one, provisionally).
        if (!head->key.isEmpty())
            earlier = postingOfKey(*database, head->key);
        // The number is taken in the transaction, which gives it back if the document fails.
        if (!earlier && headProblems(*head, false).isEmpty()) {
            kind = head->root == QLatin1String("Factura") ? QStringLiteral("F") : QStringLiteral("C");
            posting.emplace(*database);
            out.number = nextNumber(*database, kind);
            writer.emplace(*database, out.number);
            bodySpool.emplace(folder);
        }
    }

    rtl::Money debits, credits;
    qsizetype lineCount = 0;
    int badLines = 0;
    bool sumsOverflow = false;
    // Line numbers seen so far: a bitmap for the numbers a document can have, a set for any beyond.
    constexpr size_t kLowNumbers = 2 * size_t(kMaxLines) + 16;
    std::vector<bool> seenLow;
    std::unordered_set<int> seenHigh;
    const auto firstSeen = [&](int n) {
        if (size_t(n) < kLowNumbers) {
            if (size_t(n) >= seenLow.size())
                seenLow.resize(std::min(kLowNumbers, std::max(size_t(n) + 1, 2 * seenLow.size())));
            if (seenLow[size_t(n)])
                return false;
            seenLow[size_t(n)] = true;
            return true;
        }
        return seenHigh.insert(n).second;
    };
    const bool keyInRoot = head && !head->key.isEmpty();
    // The receipt's lines, some 40 % of the document's bytes, and (when a journal is kept) the
    // document's postings in it with the accounts it declares first: spooled as they are written.
    const auto lineText = std::make_shared<Spool>(folder);
    std::optional<Spool> journalText;
    if (m_journal)
        journalText.emplace(folder);
    std::vector<std::string> journalAccounts;
    std::vector<Line> batch;
    QByteArray bytes;
    while (feed.next(batch, bytes)) {
        if (batch.empty()) {
            if (bodySpool)
                bodySpool->append(bytes.constData(), bytes.size());
            continue;
        }
        if (!database)
            continue;  // no document root: the reading ends in an error
        lineCount += qsizetype(batch.size());
        // A posted key in the root answers the earlier receipt, or lists the lines unchecked in
        // its refusal; a key at the end is known only once every line has been checked.
        if (!earlier) {
            for (Line& l : batch) {
                const std::optional<rtl::Money> amount = amountOf(l.amountText);
                if (l.n <= 0 || !firstSeen(l.n))
                    l.message = QStringLiteral("Número de línea inválido o repetido: %1").arg(l.n);
                else if (!amount || amount->isNegative())
                    l.message = QStringLiteral("Valor inválido: '%1'").arg(QString::fromStdString(l.amountText));
                else if (l.nature != "D" && l.nature != "C")
                    l.message = QStringLiteral("Naturaleza inválida: '%1'").arg(QString::fromStdString(l.nature));
                else if (const Chart::Lookup found = m_chart.find(l.account, l.subAccount);
                         found != Chart::Lookup::Known)
                    l.message = unknownAccount(found, l);
                else if (!l.subAccount.empty() && !Chart::isCode(l.subAccount, true))
                    l.message = QStringLiteral("Subcuenta no válida: '%1'").arg(QString::fromStdString(l.subAccount));
                if (!l.message.isEmpty()) {
                    ++badLines;
                    continue;
                }
                l.amount = *amount;
                if (!(l.nature == "D" ? debits : credits).tryAdd(l.amount))
                    sumsOverflow = true;
            }
            // A document with a faulty line is not posted: its transaction is left to roll back.
            if (writer && badLines == 0 && !sumsOverflow) {
                writer->write(batch.data(), batch.size());
                if (journalText) {
                    journalPostings(journalText->text(), batch.data(), batch.size(), m_declared, journalAccounts);
                    journalText->settle();
                }
            }
        }
        for (const Line& l : batch)
            appendReceiptLine(lineText->text(), l);
        lineText->settle();
    }
    reading.join();

    if (!whole || declares) {
        out = Outcome{};
        out.httpStatus = 400;
        out.receipt = writeReceipt(Document{}, QString(), false, {}, {},
                                   whole ? doctypeRefusal() : QStringLiteral("El documento no llegó completo"));
        return out;
    }
    if (!d.parseError.isEmpty()) {
        out = Outcome{};
        out.httpStatus = 400;
        out.receipt = writeReceipt(d, QString(), false, {}, {}, d.parseError);
        return out;
    }
    // The key in one of its two places: both, with different values, is no document a sender
    // meant. One in `Totales` is looked up now: this body's provisional posting is rolled back
    // (when `posting` goes) if the key was posted before.
    if (!d.key.isEmpty() && !d.totalsKey.isEmpty() && d.key != d.totalsKey) {
        out = Outcome{};
        out.httpStatus = 400;
        out.receipt = writeReceipt(d, QString(), false, {}, {},
                                   QStringLiteral("La clave del documento aparece dos veces con valores distintos"));
        return out;
    }
    if (d.key.isEmpty())
        d.key = d.totalsKey;
    if (database && !keyInRoot && !d.key.isEmpty())
        earlier = postingOfKey(*database, d.key);
    if (earlier) {
        out = Outcome{};
        if (earlier->digest != d.digest) {
            // The key promises the same document: another document under it is a client fault,
            // and answering the old receipt would report a posting that never happened.
            out.httpStatus = 409;
            out.conflict = true;
            setReceipt(
                out, receiptHead(d, QString(), false, {}, {}, lineCount), lineText,
                receiptTail(lineCount, QStringLiteral("La clave %1 ya se usó para el comprobante %2 con otro documento")
                                           .arg(d.key, earlier->number)));
            return out;
        }
        return storedReceipt(*database, earlier->rowid, folder, true);
    }

    QStringList problems = headProblems(d, true);
    if (lineCount == 0)
        problems << QStringLiteral("El documento no tiene líneas");
    if (badLines > 0)
        problems << QStringLiteral("%1 línea(s) rechazada(s)").arg(badLines);
    if (sumsOverflow)
        problems << QStringLiteral("La suma de los valores excede el máximo de %1")
                        .arg(rtl::Money::fromCents(rtl::Money::kMaxCents).toText());
    else if (badLines == 0 && debits != credits)
        problems << QStringLiteral("El documento no está balanceado: débitos %1, créditos %2")
                        .arg(debits.toText(), credits.toText());
    const std::optional<rtl::Money> td = amountOf(d.totalDebitsText.toStdString());
    const std::optional<rtl::Money> tc = amountOf(d.totalCreditsText.toStdString());
    bool countRead = false;
    const qlonglong declaredLines = d.totalLinesText.toLongLong(&countRead);
    countRead = countRead && d.totalLinesText == QString::number(declaredLines);
    if (!d.hasTotals || !td || !tc || !countRead)
        problems << QStringLiteral("Faltan los totales del documento (débitos, créditos y líneas) o no son válidos");
    else if (badLines == 0 && !sumsOverflow && (*td != debits || *tc != credits))
        problems << QStringLiteral("Los totales declarados (%1, %2) no coinciden con las líneas")
                        .arg(td->toText(), tc->toText());
    if (countRead && declaredLines != lineCount)
        problems << QStringLiteral("Los totales declaran %1 línea(s) y el documento tiene %2")
                        .arg(declaredLines)
                        .arg(lineCount);

    if (!problems.isEmpty()) {
        out = Outcome{};
        setReceipt(out, receiptHead(d, QString(), false, debits, credits, lineCount), lineText,
                   receiptTail(lineCount, problems.join(QStringLiteral("; "))));
        return out;
    }

    // The row, with room for the body and the receipt, which go into it piece by piece.
    QByteArray receiptHeadText = receiptHead(d, out.number, true, debits, credits, lineCount);
    QByteArray receiptTailText =
        receiptTail(lineCount, kind == QLatin1String("F") ? QStringLiteral("Factura registrada")
                                                          : QStringLiteral("Comprobante contabilizado"));
    const qint64 rowid = insertDocument(*database, out.number, kind, d, debits, credits, lineCount, bodySpool->size(),
                                        receiptHeadText.size() + lineText->size() + receiptTailText.size());
    {
        BlobWriter body(*database, "documento", rowid);
        copySpool(*bodySpool, body);
        bodySpool.reset();
    }
    {
        BlobWriter receipt(*database, "recibo", rowid);
        receipt.write(receiptHeadText.constData(), receiptHeadText.size());
        copySpool(*lineText, receipt);
        receipt.write(receiptTailText.constData(), receiptTailText.size());
    }
    qint64 journalBefore = -1;
    if (m_journal) {
        QByteArray text;
        for (const std::string& a : journalAccounts)
            journal::appendDeclaration(text, a);
        journal::appendHead(text, {out.number, d.date, journal::description(kind, out.number, d.note, QString()), d.key,
                                   d.company, QString()});
        try {
            journalBefore = appendToJournal(*database, rowid, text, &*journalText, journalAccounts);
        } catch (const JournalError& e) {
            return journalRefusal(d, QString::fromUtf8(e.what()));
        }
    }
    commitWithJournal(*posting, m_journal.get(), journalBefore);
    m_declared.insert(journalAccounts.begin(), journalAccounts.end());
    checkpointSoon();
    setReceipt(out, std::move(receiptHeadText), lineText, std::move(receiptTailText));
    out.accepted = true;
    return out;
}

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
    q.prepare(QStringLiteral(
        "SELECT n, cuenta, naturaleza, valor, subcuenta, tercero, centro FROM linea WHERE numero = ? ORDER BY n"));
    q.addBindValue(number);
    check(q, q.exec());
    rtl::Money debits, credits;
    while (q.next()) {
        Line l;
        l.n = q.value(0).toInt();
        l.account = q.value(1).toString().toStdString();
        // One character assigned as a character: GCC 12 at -O3 reports a false -Wrestrict overlap
        // inside std::string's copy when a short literal is assigned here (GCC bug 105329).
        l.nature.assign(1, q.value(2).toString() == QLatin1String("D") ? 'C' : 'D');
        l.amount = rtl::Money::fromCents(q.value(3).toLongLong());
        l.amountText = l.amount.toText().toStdString();
        l.subAccount = q.value(4).toString().toStdString();
        l.thirdParty = q.value(5).toString().toStdString();
        l.costCentre = q.value(6).toString().toStdString();
        // The original balanced, so these sums stay within the range its own sums had.
        (l.nature == "D" ? debits : credits).tryAdd(l.amount);
        d.lines.push_back(std::move(l));
    }

    Transaction posting(database);
    out.number = nextNumber(database, QStringLiteral("R"));
    out.receipt = writeReceipt(d, out.number, true, debits, credits,
                               QStringLiteral("Documento %1 reversado: %2").arg(number, request.reason), number);
    const qint64 rowid =
        storeDocument(database, out, QStringLiteral("R"), d, debits, credits, qsizetype(d.lines.size()), body,
                      QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex(), number);
    LineWriter(database, out.number).write(d.lines.data(), d.lines.size());
    qint64 journalBefore = -1;
    std::vector<std::string> journalAccounts;
    if (m_journal) {
        QByteArray postings;
        journalPostings(postings, d.lines.data(), d.lines.size(), m_declared, journalAccounts);
        QByteArray text;
        for (const std::string& a : journalAccounts)
            journal::appendDeclaration(text, a);
        journal::appendHead(text, {out.number, d.date,
                                   journal::description(QStringLiteral("R"), out.number, request.reason, number), d.key,
                                   d.company, number});
        text += postings;
        try {
            journalBefore = appendToJournal(database, rowid, text, nullptr, journalAccounts);
        } catch (const JournalError& e) {
            out = journalRefusal(d, QString::fromUtf8(e.what()));
            return out;
        }
    }
    commitWithJournal(posting, m_journal.get(), journalBefore);
    m_declared.insert(journalAccounts.begin(), journalAccounts.end());
    checkpointSoon();
    out.accepted = true;
    return out;
}

}  // namespace accounting
