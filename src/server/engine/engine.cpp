// The run engine: one voucher or invoice run from the checked input to the stored answer, as a
// sequence of named steps. A step that cannot go on records why (`Stop`) and returns false; the
// run then ends through `failed()`, which writes the error rows and closes the records.
#include "server/engine/engine.h"

#include "data/query.h"
#include "rpc/requests.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"
#include "rtl/money.h"
#include "rtl/text.h"
#include "server/allowlist.h"
#include "server/engine/client.h"
#include "server/engine/document.h"
#include "server/engine/records.h"

#include <QCryptographicHash>
#include <QDate>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QXmlStreamWriter>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <map>
#include <optional>

namespace engine {

namespace {

// Entries of the date whose account or process identifier has no master row: the inner joins of
// the entries statement would drop them without a word, so the run reports them instead. Only
// those entries come back (the database filters), and the master rows are outer-joined on their
// keys (at most one match each): a database joins the small master tables once, where a
// subquery per entry costs PostgreSQL many times as much (docs/performance.md).
QString orphansStatement()
{
    return QStringLiteral(
        "SELECT A.COD_CUEN, A.SUB_CUE1, A.COD_IPRO, A.VAL_TRAN, A.NAT_TRAN,"
        " CASE WHEN C.COD_EMPR IS NULL THEN 0 ELSE 1 END AS CTA, CASE WHEN B.COD_EMPR IS NULL THEN 0 ELSE 1 END AS IPR"
        " FROM NM_DNCMO A LEFT JOIN NM_NCMCO C ON C.COD_EMPR = A.COD_EMPR AND C.COD_CUEN = A.COD_CUEN"
        " AND C.SUB_CUE1 = A.SUB_CUE1 AND C.SUB_CUE2 = A.SUB_CUE2 AND C.SUB_CUE3 = A.SUB_CUE3"
        " AND C.SUB_CUE4 = A.SUB_CUE4 AND C.SUB_CUE5 = A.SUB_CUE5"
        " LEFT JOIN NM_NCIPR B ON B.COD_EMPR = A.COD_EMPR AND B.COD_IPRO = A.COD_IPRO"
        " WHERE A.COD_EMPR = :PSMCOD_EMPR AND A.FEC_PROC = :PDTFEC_PROC AND (C.COD_EMPR IS NULL OR B.COD_EMPR IS NULL)");
}

QDate toQDate(rtl::TDateTime dt)
{
    uint16_t y, m, d;
    rtl::decodeDate(dt, y, m, d);
    return QDate(y, m, d);
}

// The grouped lines, packed: one small record a line and the texts of every line in one UTF-8
// buffer (a million lines held as QStrings took about half a kilobyte a line).
class Lines {
public:
    enum Text { Account, Sub1, CostCentre, ThirdRel, Nature, Name, kTexts };
    struct Line {
        QDate date;
        rtl::Money amount;  // 0 when the amount read is not valid
        double thirdParty = 0;
        qint64 at = 0;  // first byte of the line's texts in the pool, one after the other
        quint32 len[kTexts] = {};
        int32_t processId = 0;
        bool valid = true;  // the amount read is a valid amount
        bool rounding = false;
    };
    void reserve(qsizetype lines)
    {
        m_lines.reserve(size_t(lines));
        m_pool.reserve(lines * 40);
    }
    size_t size() const { return m_lines.size(); }
    const Line& operator[](size_t i) const { return m_lines[i]; }
    auto begin() const { return m_lines.begin(); }
    auto end() const { return m_lines.end(); }
    // A new line; its texts follow with text(), in the order of Text.
    Line& add()
    {
        Line& l = m_lines.emplace_back();
        l.at = m_pool.size();
        return l;
    }
    // Appends the next text of the newest line.
    void text(Text t, const char* p, qsizetype n)
    {
        m_pool.append(p, n);
        m_lines.back().len[t] = quint32(n);
    }
    QByteArray& pool() { return m_pool; }
    QByteArrayView view(const Line& l, Text t) const
    {
        qint64 at = l.at;
        for (int i = 0; i < t; ++i)
            at += l.len[i];
        return QByteArrayView(m_pool.constData() + at, qsizetype(l.len[t]));
    }
    QString qtext(const Line& l, Text t) const
    {
        const QByteArrayView v = view(l, t);
        return QString::fromUtf8(v.data(), v.size());
    }

private:
    std::vector<Line> m_lines;
    QByteArray m_pool;
};

// "dd/mm/yyyy" and "dd/mm/yyyy hh:nn" whatever the server's regional settings.
QString dayText(rtl::TDateTime dt)
{
    uint16_t y, m, d;
    rtl::decodeDate(dt, y, m, d);
    return QString::asprintf("%02u/%02u/%04u", unsigned(d), unsigned(m), unsigned(y));
}

// Decimal digits of an integer, appended.
void appendInteger(QByteArray& out, qint64 v)
{
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr - digits);
}

// A number without decimals as QByteArray::number(v, 'f', 0) writes it.
void appendWhole(QByteArray& out, double v)
{
    if (v == std::trunc(v) && std::abs(v) < 1e15 && v != 0)
        appendInteger(out, static_cast<qint64>(v));
    else
        out += QByteArray::number(v, 'f', 0);
}

// An amount as rtl::Money::toText writes it ("-1234.05").
void appendAmount(QByteArray& out, rtl::Money m)
{
    const int64_t c = m.cents();
    const uint64_t mag = c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c);
    if (c < 0)
        out += '-';
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, mag / 100);
    out.append(digits, r.ptr - digits);
    out += '.';
    out += char('0' + mag % 100 / 10);
    out += char('0' + mag % 10);
}

QString momentText(rtl::TDateTime dt)
{
    uint16_t h, n, s, ms;
    rtl::decodeTime(dt, h, n, s, ms);
    return dayText(dt) + QString::asprintf(" %02u:%02u", unsigned(h), unsigned(n));
}

QString kindCode(Kind kind)
{
    return kind == Kind::Factura ? QStringLiteral("F") : QStringLiteral("C");
}

// The accepted postings of a company, date and kind, and how many postings of it were reversed.
struct Period {
    bool posted = false;
    QString receipt, user, key;
    rtl::TDateTime sentAt = 0;
    int reversals = 0;
    QString pendingKey;              // key of the latest send of unknown outcome (none when posted)
    PackedDocument pendingDocument;  // the document of that send, as it was sent
    int pendingLines = 0;            // its lines
};

// The lines of a document: its "<Linea " tags, counted as it unpacks.
int countLines(const PackedDocument& doc)
{
    static const QByteArray tag = QByteArrayLiteral("<Linea ");
    QByteArray tail;  // the last bytes of the previous piece: a tag may begin there
    int n = 0;
    if (!doc.read([&](const char* p, qsizetype len) {
            const QByteArrayView piece(p, len);
            // Tags that begin in the tail and end in this piece, then those wholly in it.
            n += int((tail + piece.first(std::min<qsizetype>(len, tag.size() - 1)).toByteArray()).count(tag));
            n += int(piece.count(tag));
            tail = piece.last(std::min<qsizetype>(len, tag.size() - 1)).toByteArray();
            return true;
        }))
        throw rtl::Exception(QStringLiteral("El documento guardado en NM_EJECU está dañado"));
    return n;
}

// The words of an answer other than HTTP 200 (503 "El libro GnuCash está abierto en otra
// sesión …", say), to follow its status in the run's message: a receipt's message, or a bounded
// line of plain text; nothing for other markup or an empty body.
QString serviceText(const QByteArray& body)
{
    const QByteArray head = body.left(600).trimmed();
    if (head.isEmpty())
        return QString();
    QString text;
    if (head.startsWith('<')) {
        const Receipt receipt = readReceipt(body);
        if (!receipt.wellFormed)
            return QString();
        text = receipt.message;
    } else {
        text = QString::fromUtf8(head);
    }
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    text = text.simplified();
    if (text.size() > 300)
        text = text.left(300) + QStringLiteral("…");
    return text;
}

// "El servicio contable respondió HTTP N", with the service's own words when it gave some.
QString statusMessage(int status, const QByteArray& body)
{
    const QString words = serviceText(body);
    const QString head = QStringLiteral("El servicio contable respondió HTTP %1").arg(status);
    return words.isEmpty() ? head : QStringLiteral("%1: %2").arg(head, words);
}

// The states of a run whose document may have been posted without the run knowing: no answer
// came (`sin respuesta`), the run's server stopped (`interrumpido`), or an answer came that is no
// receipt of the document (`respuesta inválida`: cut short, malformed, of another key ...). The
// next run of the period sends that document again under its key, so that the service answers
// the posting it made, if it made one, instead of posting the period a second time. A later
// reversal or a receipt refusing the document (`rechazado`) settles it.
QString unknownOutcomes()
{
    return QStringLiteral("'sin respuesta', 'interrumpido', 'respuesta inválida'");
}

Period readPeriod(data::SDatabase& db, int16_t company, rtl::TDateTime date, Kind kind)
{
    Period p;
    auto bind = [&](data::SQuery& q) {
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(company);
        q.paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(date);
        q.paramByName(QStringLiteral("PST_TIP_EJEC")).value = kindCode(kind);
    };
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral(
        "SELECT NUM_RECI, COD_USUA, CLA_IDEM, FEC_FINA, FEC_INIC FROM NM_EJECU WHERE COD_EMPR = :PSM_COD_EMPR"
        " AND FEC_PROC = :PDT_FEC_PROC AND TIP_EJEC = :PST_TIP_EJEC AND EST_EJEC IN ('aceptado', 'duplicado')"
        " ORDER BY RMT_EJEC"));
    bind(q);
    q.open();
    if (!q.eof()) {
        p.posted = true;
        p.receipt = rtl::trim(q.field(0).toText());
        p.user = rtl::trim(q.field(1).toText());
        p.key = rtl::trim(q.field(2).toText());
        const rtl::Variant at = q.field(3).isNull() ? q.field(4) : q.field(3);
        p.sentAt = at.isNull() ? 0 : at.toDate();
    }
    q.close();
    data::SQuery r;
    r.setConnection(&db);
    r.setSQLText(QStringLiteral(
        "SELECT COUNT(DISTINCT NUM_RECI) FROM NM_EJECU WHERE COD_EMPR = :PSM_COD_EMPR AND FEC_PROC = :PDT_FEC_PROC"
        " AND TIP_EJEC = :PST_TIP_EJEC AND EST_EJEC = 'reversado'"));
    bind(r);
    r.open();
    p.reversals = r.eof() ? 0 : r.field(0).toI4();
    r.close();
    if (p.posted)
        return p;
    data::SQuery u;
    u.setConnection(&db);
    u.setSQLText(
        QStringLiteral(
            "SELECT CLA_IDEM, DOC_ENVI FROM NM_EJECU WHERE COD_EMPR = :PSM_COD_EMPR AND FEC_PROC = :PDT_FEC_PROC"
            " AND TIP_EJEC = :PST_TIP_EJEC AND EST_EJEC IN (%1)"
            " AND CLA_IDEM IS NOT NULL AND CLA_IDEM <> '' AND RMT_EJEC > (SELECT COALESCE(MAX(V.RMT_EJEC), 0)"
            " FROM NM_EJECU V WHERE V.COD_EMPR = :PSM_COD_EMPR AND V.FEC_PROC = :PDT_FEC_PROC"
            " AND V.TIP_EJEC = :PST_TIP_EJEC AND V.EST_EJEC IN ('reversado', 'rechazado')) ORDER BY RMT_EJEC DESC")
            .arg(unknownOutcomes()));
    bind(u);
    u.open();
    if (!u.eof()) {
        p.pendingKey = rtl::trim(u.field(0).toText());
        if (!u.field(1).isNull()) {
            p.pendingDocument = PackedDocument::fromStored(u.field(1).toText());
            p.pendingLines = countLines(p.pendingDocument);
        }
    }
    return p;
}

// The grouped entries straight into packed lines as the statement's rows are read (no copy of
// the rows, no text of a line held on its own).
class LineReader : public data::RowSink {
public:
    explicit LineReader(Lines& lines) : m_lines(lines) {}
    void columns(const data::FieldDefs& fields) override
    {
        if (fields.size() < 12)
            throw rtl::Exception(QStringLiteral("La sentencia de movimientos devolvió %1 columnas").arg(fields.size()));
        for (size_t i = 0; i < 12; ++i)
            m_types[i] = fields[i].type;
        m_counted = fields.size() > 12;
        if (m_counted)
            m_countType = fields[12].type;
    }
    // Whether the rows carried the number of entries of each group, and their sum.
    bool counted() const { return m_counted; }
    qint64 entries() const { return m_entries; }
    void row(const data::StreamCell* c) override
    {
        auto v = [&](size_t i) { return data::cellVariant(m_types[i], c[i]); };
        Lines::Line& l = m_lines.add();
        l.date = toQDate(v(0).toDate());
        const std::optional<rtl::Money> read = rtl::Money::fromVariant(v(3));
        l.valid = read.has_value();
        l.amount = read.value_or(rtl::Money());
        l.thirdParty = v(5).toDouble();
        l.processId = v(9).toI4();
        text(Lines::Account, c, 2);
        text(Lines::Sub1, c, 7);
        text(Lines::CostCentre, c, 4);
        text(Lines::ThirdRel, c, 6);
        text(Lines::Nature, c, 8);
        text(Lines::Name, c, 11);
        if (m_counted)
            m_entries += data::cellVariant(m_countType, c[12]).toI8();
    }

private:
    // The trimmed text of column `i` (code 32 or lower off both ends) into the pool, the nature
    // upper-cased. Valid UTF-8 goes as it is; anything else as its text would be read.
    void text(Lines::Text t, const data::StreamCell* c, size_t i)
    {
        const data::StreamCell& cell = c[i];
        const bool textKind = m_types[i] == data::FieldType::String || m_types[i] == data::FieldType::FixedString
                              || m_types[i] == data::FieldType::Memo;
        if (textKind && !cell.null) {
            const char* p = cell.text;
            const char* e = cell.text + cell.len;
            while (p != e && static_cast<unsigned char>(*p) <= 32)
                ++p;
            while (e != p && static_cast<unsigned char>(e[-1]) <= 32)
                --e;
            bool ascii = true;
            for (const char* q = p; q != e && ascii; ++q)
                ascii = static_cast<unsigned char>(*q) < 0x80;
            if (ascii) {
                const qsizetype at = m_lines.pool().size();
                m_lines.text(t, p, e - p);
                if (t == Lines::Nature)
                    for (char* q = m_lines.pool().data() + at; q != m_lines.pool().data() + m_lines.pool().size(); ++q)
                        if (*q >= 'a' && *q <= 'z')
                            *q = char(*q - 'a' + 'A');
                return;
            }
            if (QByteArrayView(p, e - p).isValidUtf8() && t != Lines::Nature) {
                m_lines.text(t, p, e - p);
                return;
            }
        }
        QString s = rtl::trim(data::cellVariant(m_types[i], cell).toText());
        if (t == Lines::Nature)
            s = s.toUpper();
        const QByteArray bytes = s.toUtf8();
        m_lines.text(t, bytes.constData(), bytes.size());
    }

    Lines& m_lines;
    data::FieldType m_types[12] = {};
    bool m_counted = false;
    data::FieldType m_countType = data::FieldType::LargeInt;
    qint64 m_entries = 0;
};

// Why a run stopped before its end.
struct Stop {
    ErrorCode code = ErrorCode::RunFailed;
    QString message;       // the caller's error text
    bool logged = false;   // the problems behind it are error rows already
    bool unknown = false;  // the service may have posted the document (result 2, not 1)
};

// The result of a failed run: 2 when the service may have taken the document, else 1.
int32_t failedResult(const Stop& stop)
{
    return stop.unknown ? 2 : 1;
}

// The caller's text for an answer that is no receipt of what was sent: what is wrong with it, that
// the service may have done it and what to do.
QString invalidReceipt(const QString& why, bool reversal)
{
    return reversal ? QStringLiteral("Respuesta inválida del servicio contable: %1. El servicio pudo haber registrado "
                                     "la reversión: pídala de nuevo; el servicio responde entonces el recibo que dio, "
                                     "sin reversar dos veces")
                          .arg(why)
                    : QStringLiteral("Respuesta inválida del servicio contable: %1. El servicio pudo haber "
                                     "contabilizado el documento: ejecute de nuevo el proceso, que reenvía el mismo "
                                     "documento con su clave; el servicio responde entonces el recibo que dio, sin "
                                     "contabilizar dos veces")
                          .arg(why);
}

// What the client sent, once checked.
struct Input {
    int32_t session = 0;
    rtl::TDateTime processDate = 0;  // the form's gDtFecProc; the document's "fecha"
    QString note;
    int32_t clientCount = 0;
    bool xmlCopy = false;
};

// One run: the state carried from step to step.
class Run {
public:
    Run(data::SDatabase& db, const Settings& s, Kind kind, const Caller& caller, Timings& timings,
        const std::function<void(int, int)>& onProgress)
        : m_db(db), m_s(s), m_kind(kind), m_caller(caller), m_timings(timings), m_errors(db, caller, 0), m_runRow(db),
          m_record(db, caller, s)
    {
        m_record.onProgress = onProgress;
    }

    Outcome execute(const rtl::Variant& input)
    {
        m_out.output = rtl::Variant::array({rtl::Variant(QString()), rtl::Variant(QString())});
        // A refused input is answered at once: nothing is recorded for it.
        if (!checkInput(input))
            return refused();
        m_errors.setDate(m_in.processDate);
        try {
            if (begin() && readEntries() && notCancelled() && checkEntries() && notCancelled() && buildDocument()
                && checkNotPosted() && sendDocument() && judgeAnswer())
                return succeeded();
        } catch (const std::exception& e) {
            m_stop =
                Stop{ErrorCode::Internal,
                     QStringLiteral("Error en la ejecución del proceso: %1").arg(QString::fromUtf8(e.what())), false};
        }
        return failed();
    }

private:
    bool contable() const { return m_kind == Kind::Contable; }

    bool stop(ErrorCode code, const QString& message, bool logged = false)
    {
        m_stop = Stop{code, message, logged};
        return false;
    }
    // A stop after which the service may hold the posting.
    bool stopUnknown(const QString& message)
    {
        m_stop = Stop{ErrorCode::RunFailed, message, false, true};
        return false;
    }

    // Kinds and sizes, the allowlisted statement, the session's own run.
    bool checkInput(const rtl::Variant& input)
    {
        try {
            const rpc::RunRequest request = rpc::RunRequest::fromVariant(
                input, contable() ? rpc::RunKind::Voucher : rpc::RunKind::Invoice, [](const QString& statement) {
                    return statement.simplified() == server::entriesStatement().simplified();
                });
            m_in.session = request.session;
            m_in.processDate = rtl::dateOf(request.processDate);
            m_in.note = rtl::trim(request.note);
            m_in.clientCount = request.clientCount;
            m_in.xmlCopy = request.xmlCopy;
        } catch (const rtl::Exception& e) {
            return stop(ErrorCode::RunFailed, e.message());
        }
        if (m_in.session != m_caller.sessionId)
            return stop(ErrorCode::RunFailed,
                        QStringLiteral("El identificador de sesión %1 no corresponde a la sesión %2")
                            .arg(m_in.session)
                            .arg(m_caller.sessionId));
        return true;
    }

    // The run's row, a fresh process record and the period's claim: while another run of the
    // same company, date and kind is working, this one stops here (the claim is atomic in the
    // database, so that of two runs started together exactly one goes on).
    bool begin()
    {
        m_runRow.insert(m_caller, m_kind, m_in.processDate);
        m_record.start(m_in.clientCount);
        ClaimHolder holder;
        if (PeriodClaim(m_db).take(m_caller.company, m_in.processDate, kindCode(m_kind), m_runRow.id(), holder))
            return true;
        m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("repetido")}}, true);
        return stop(ErrorCode::AlreadyRunning,
                    QStringLiteral("Ya está en curso %1 del %2, iniciado el %3 por %4: espere su resultado")
                        .arg(contable() ? QStringLiteral("un comprobante") : QStringLiteral("una factura"),
                             dayText(m_in.processDate), momentText(holder.startedAt), holder.user));
    }

    // The grouped entries (our own copy of the statement, with bound values) and the entries
    // that the statement's joins would drop.
    bool readEntries()
    {
        m_clock.start();
        data::SQuery entries;
        entries.setConnection(&m_db);
        // The engine's copy of the statement also counts the entries of each group (the master
        // rows are joined on their keys: one row an entry), so that a date whose entries all
        // have their master rows needs no search for those without.
        QString statement = server::entriesStatement();
        const QString from = QStringLiteral("\r\nFROM NM_DNCMO A,");
        const bool counted = statement.count(from) == 1;
        if (counted)
            statement.replace(from, QStringLiteral(",COUNT(*) NUM_MOVI") + from);
        entries.setSQLText(statement);
        entries.paramByName(QStringLiteral("PSMCOD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        entries.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(m_in.processDate);
        // Room for the lines the client counted (a count beyond any real run is not trusted).
        m_lines.reserve(std::clamp(m_in.clientCount, 0, 2000000));
        LineReader reader(m_lines);
        entries.stream(reader);
        m_total = int(m_lines.size());
        auto bind = [&](data::SQuery& q) {
            q.paramByName(QStringLiteral("PSMCOD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
            q.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(m_in.processDate);
        };
        bool orphans = true;
        if (counted && reader.counted()) {
            data::SQuery all;
            all.setConnection(&m_db);
            all.setSQLText(QStringLiteral(
                "SELECT COUNT(*) FROM NM_DNCMO A WHERE A.COD_EMPR = :PSMCOD_EMPR AND A.FEC_PROC = :PDTFEC_PROC"));
            bind(all);
            all.open();
            orphans = all.field(0).toI8() != reader.entries();
        }
        if (orphans) {
            m_orphans.setConnection(&m_db);
            m_orphans.setSQLText(orphansStatement());
            bind(m_orphans);
            m_orphans.open();
        }
        m_timings.read = m_clock.nsecsElapsed() / 1e9;
        m_record.setTotal(m_total);
        return true;
    }

    // Everything that would make the document wrong, before anything is sent.
    bool checkEntries()
    {
        m_clock.restart();
        std::vector<std::pair<QString, QString>> unknownAccounts, unknownProcesses;
        for (; m_orphans.active() && !m_orphans.eof(); m_orphans.next()) {
            if (m_orphans.fieldByName(QStringLiteral("CTA")).toI4() == 0) {
                const QString account = QStringLiteral("Cuenta desconocida: %1-%2")
                                            .arg(rtl::trim(m_orphans.fieldByName(QStringLiteral("COD_CUEN")).toText()),
                                                 rtl::trim(m_orphans.fieldByName(QStringLiteral("SUB_CUE1")).toText()));
                unknownAccounts.push_back(
                    {account, QStringLiteral("%1 (valor %2)")
                                  .arg(account, m_orphans.fieldByName(QStringLiteral("VAL_TRAN")).toText())});
            }
            if (m_orphans.fieldByName(QStringLiteral("IPR")).toI4() == 0) {
                const QString process = QStringLiteral("Identificador de proceso desconocido: %1")
                                            .arg(m_orphans.fieldByName(QStringLiteral("COD_IPRO")).toText());
                unknownProcesses.push_back({process, process});
            }
        }
        m_errors.addGrouped(ErrorCode::UnknownAccount, QStringLiteral("movimientos con cuenta desconocida"),
                            unknownAccounts);
        m_errors.addGrouped(ErrorCode::UnknownProcess,
                            QStringLiteral("movimientos con identificador de proceso desconocido"), unknownProcesses);
        if (contable() && m_in.note.isEmpty())
            m_errors.add(ErrorCode::NoNote, QStringLiteral("El comprobante no tiene nota"));
        if (m_total == 0)
            m_errors.add(ErrorCode::NoEntries, QStringLiteral("No hay movimientos para la fecha y la empresa"));
        if (m_in.clientCount != m_total)
            m_errors.add(ErrorCode::CountMismatch,
                         QStringLiteral("El cliente consultó %1 registros y el servidor leyó %2")
                             .arg(m_in.clientCount)
                             .arg(m_total));

        std::map<QDate, std::pair<rtl::Money, rtl::Money>> perDate;  // debits, credits
        int n = 0;
        for (const Lines::Line& l : m_lines) {
            ++n;
            const QByteArrayView nature = m_lines.view(l, Lines::Nature);
            const bool debit = nature == "D";
            auto account = [&] { return m_lines.qtext(l, Lines::Account); };
            if (!debit && nature != "C")
                m_errors.add(ErrorCode::BadNature, QStringLiteral("Línea %1, cuenta %2: naturaleza inválida '%3'")
                                                       .arg(n)
                                                       .arg(account(), m_lines.qtext(l, Lines::Nature)));
            else if (!l.valid)
                m_errors.add(ErrorCode::BadValue,
                             QStringLiteral("Línea %1, cuenta %2: valor no válido o fuera del rango de importes")
                                 .arg(n)
                                 .arg(account()));
            else if (l.amount.isNegative())
                m_errors.add(
                    ErrorCode::NegativeValue,
                    QStringLiteral("Línea %1, cuenta %2: valor negativo %3").arg(n).arg(account(), l.amount.toText()));
            else if (!(debit ? perDate[l.date].first : perDate[l.date].second).tryAdd(l.amount))
                m_errors.add(ErrorCode::BadValue,
                             QStringLiteral("Línea %1, cuenta %2: la suma del %3 excede el rango de importes")
                                 .arg(n)
                                 .arg(account(), l.date.toString(QStringLiteral("yyyy-MM-dd"))));
            // The tracker shows the third party (the employee) and the account being checked.
            if (m_record.due(n))
                m_record.reach(n, l.thirdParty,
                               QStringLiteral("- cuenta %1 %2").arg(account(), m_lines.qtext(l, Lines::Name)),
                               QStringLiteral("Revisando"));
        }
        const rtl::Money tolerance =
            rtl::Money::fromAmount(m_s.roundingTolerance).value_or(rtl::Money::fromCents(rtl::Money::kMaxCents));
        for (const auto& [d, sums] : perDate) {
            const rtl::Money diff = sums.first - sums.second;  // both sides are not negative: no overflow
            if (diff == rtl::Money())
                continue;
            const bool withinTolerance = diff.abs() <= tolerance;
            if (withinTolerance && !m_s.roundingAccount.isEmpty()) {
                Lines::Line& r = m_lines.add();
                r.date = d;
                r.amount = diff.abs();
                r.rounding = true;
                const QByteArray account = m_s.roundingAccount.toUtf8();
                const QByteArray nature = diff > rtl::Money() ? "C" : "D";
                const QByteArray note = QStringLiteral("Ajuste por redondeo").toUtf8();
                m_lines.text(Lines::Account, account.constData(), account.size());
                m_lines.text(Lines::Sub1, "", 0);
                m_lines.text(Lines::CostCentre, "", 0);
                m_lines.text(Lines::ThirdRel, "", 0);
                m_lines.text(Lines::Nature, nature.constData(), nature.size());
                m_lines.text(Lines::Name, note.constData(), note.size());
            } else {
                m_errors.add(
                    ErrorCode::Unbalanced,
                    QStringLiteral("El comprobante del %1 no está balanceado: débitos %2, créditos %3")
                        .arg(d.toString(QStringLiteral("yyyy-MM-dd")), sums.first.toText(), sums.second.toText()));
            }
        }
        m_timings.check = m_clock.nsecsElapsed() / 1e9;
        if (m_errors.count() > 0)
            return stop(ErrorCode::RunFailed,
                        QStringLiteral("El comprobante tiene %1 error(es) y no se envió: %2")
                            .arg(m_errors.count())
                            .arg(m_errors.first()),
                        true);
        return true;
    }

    // The hash of the grouped lines for the idempotency key: one line of its text is
    // "account|sub-account|cost centre|third party|nature|cents|process", in UTF-8.
    QByteArray linesHash() const
    {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray text;  // the text of many lines, hashed a piece at a time
        text.reserve(70 * 1024);
        for (const Lines::Line& l : m_lines) {
            for (Lines::Text t : {Lines::Account, Lines::Sub1, Lines::CostCentre}) {
                text.append(m_lines.view(l, t));
                text += '|';
            }
            appendWhole(text, l.thirdParty);
            text += '|';
            text.append(m_lines.view(l, Lines::Nature));
            text += '|';
            appendInteger(text, l.amount.cents());
            text += '|';
            appendInteger(text, l.processId);
            text += '\n';
            if (text.size() >= 64 * 1024) {
                hash.addData(text);
                text.resize(0);
            }
        }
        hash.addData(text);
        return hash.result();
    }

    // The document, with its idempotency key over the grouped lines; kept in the run's row.
    bool buildDocument()
    {
        m_clock.restart();
        const QString processDateIso = toQDate(m_in.processDate).toString(QStringLiteral("yyyy-MM-dd"));
        // After a reversal the period's next posting is a new one, even with the same lines and
        // note. A send of the period whose answer never came keeps its key: whatever the note now
        // says, the service then answers the earlier posting if it took it.
        m_period = readPeriod(m_db, m_caller.company, m_in.processDate, m_kind);
        if (!m_period.pendingDocument.isEmpty()) {
            // The retry of a send left without answer repeats that very document: the service
            // knows its key only for those bytes (another document under it is refused, 409).
            m_key = m_period.pendingKey;
            m_document = std::move(m_period.pendingDocument);
            m_sentLines = m_period.pendingLines;
        } else {
            // The lines' hash on a helper thread while the lines are written (the document's
            // head, which carries the key, is put before them at the end).
            std::future<QByteArray> hashing = std::async(std::launch::async, [this] { return linesHash(); });
            m_document = writeDocument(hashing, processDateIso);
            m_sentLines = int(m_lines.size());
        }
        // The lines are in the document now: their memory goes before the document is stored.
        m_lines = Lines();
        m_runRow.set({{QStringLiteral("CLA_IDEM"), m_key},
                      {QStringLiteral("DOC_ENVI"), m_document.stored()},
                      {QStringLiteral("NUM_REGI"), rtl::Variant::fromI4(m_total)},
                      {QStringLiteral("EST_EJEC"), QStringLiteral("enviando")}});
        m_timings.build = m_clock.nsecsElapsed() / 1e9;
        return true;
    }

    // The key of the lines whose hash is `linesHash`.
    QString keyOf(const QByteArray& linesHash, const QString& processDateIso) const
    {
        QCryptographicHash keyHash(QCryptographicHash::Sha256);
        keyHash.addData(QStringLiteral("%1|%2|%3|%4|%5|")
                            .arg(m_caller.company)
                            .arg(processDateIso, m_caller.program, kindCode(m_kind), m_in.note)
                            .toUtf8());
        if (m_period.reversals > 0)
            keyHash.addData(QStringLiteral("%1|").arg(m_period.reversals).toUtf8());
        keyHash.addData(linesHash);
        return QString::fromLatin1(keyHash.result().toHex());
    }

    // The XML document of the lines, packed as it is written: the same bytes QXmlStreamWriter
    // writes for it (no formatting), without a QString of any line. The key (from the lines'
    // hash) is known at the end: the head goes in front of the lines then.
    PackedDocument writeDocument(std::future<QByteArray>& linesHash, const QString& processDateIso)
    {
        DocumentWriter doc;
        QByteArray& out = doc.buffer();
        rtl::Money debits, credits;
        auto attribute = [&](const char* name, QByteArrayView v) { appendAttribute(out, name, v.data(), v.size()); };
        // Numbers need no escapes: their digits go straight in.
        auto number = [&](const char* name, auto write) {
            out += ' ';
            out += name;
            out += "=\"";
            write();
            out += '"';
        };
        int n = 0;
        for (const Lines::Line& l : m_lines) {
            out += "<Linea";
            number("n", [&] { appendInteger(out, ++n); });
            attribute("cuenta", m_lines.view(l, Lines::Account));
            attribute("subcuenta", m_lines.view(l, Lines::Sub1));
            attribute("centroCosto", m_lines.view(l, Lines::CostCentre));
            number("tercero", [&] { appendWhole(out, l.thirdParty); });
            attribute("terceroRelacionado", m_lines.view(l, Lines::ThirdRel));
            attribute("naturaleza", m_lines.view(l, Lines::Nature));
            number("valor", [&] { appendAmount(out, l.amount); });
            number("proceso", [&] { appendInteger(out, l.processId); });
            attribute("descripcion", m_lines.view(l, Lines::Name));
            if (l.rounding)
                out += " redondeo=\"true\"";
            out += "/>";
            (m_lines.view(l, Lines::Nature) == "D" ? debits : credits) += l.amount;  // throws out of range
            doc.flush();
        }
        out += "<Totales";
        number("debitos", [&] { appendAmount(out, debits); });
        number("creditos", [&] { appendAmount(out, credits); });
        number("lineas", [&] { appendInteger(out, qint64(m_lines.size())); });
        out += "/>";
        out += contable() ? "</Comprobante>" : "</Factura>";
        m_key = keyOf(linesHash.get(), processDateIso);
        QByteArray head;
        {
            QXmlStreamWriter w(&head);
            w.writeStartDocument();
            w.writeStartElement(contable() ? QStringLiteral("Comprobante") : QStringLiteral("Factura"));
            w.writeAttribute(QStringLiteral("empresa"), QString::number(m_caller.company));
            w.writeAttribute(QStringLiteral("fecha"), processDateIso);
            w.writeAttribute(QStringLiteral("programa"), m_caller.program);
            w.writeAttribute(QStringLiteral("usuario"), m_caller.user);
            w.writeAttribute(QStringLiteral("clave"), m_key);
            if (contable())
                w.writeAttribute(QStringLiteral("nota"), m_in.note);
            w.writeCharacters(QString());  // closes the start tag
        }
        return doc.finish(head);
    }
    // A period is posted once: an accepted posting of the same company, date and kind stops the
    // run unless this is the very same document (then the service answers it as a duplicate).
    bool checkNotPosted()
    {
        if (!m_period.posted || m_period.key == m_key)
            return true;
        m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("repetido")}}, true);
        const QString what = contable() ? QStringLiteral("el comprobante") : QStringLiteral("la factura");
        const QString sent = contable() ? QStringLiteral("enviado") : QStringLiteral("enviada");
        const QString message =
            QStringLiteral(
                "Ya existe %1 %2 del %3, %4 el %5 por %6; para contabilizar de nuevo el periodo, reverse primero %1")
                .arg(what, m_period.receipt, dayText(m_in.processDate), sent, momentText(m_period.sentAt),
                     m_period.user);
        return stop(ErrorCode::AlreadyPosted, message);
    }

    // A cancel asked for while nothing has been sent stops the run at its next step.
    bool notCancelled() { return !m_record.cancelRequested() || cancelled(); }

    bool cancelled()
    {
        m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("cancelado")}}, true);
        return stop(ErrorCode::Cancelled,
                    QStringLiteral("Proceso cancelado por el usuario: no se envió nada al servicio contable"));
    }

    // The document to the accounting service.
    bool sendDocument()
    {
        m_clock.restart();
        // From here on a cancel no longer stops the run: the service may take the document.
        if (!m_record.beginSending(m_total))
            return cancelled();
        // While the service works, the database file takes in the log of the run's writes so far
        // (its document: megabytes at 100 000 entries), so that the commit of the answer has only
        // its own pages to move there (docs/performance.md).
        std::future<void> checkpoint;
        if (std::function<void()> task = m_db.dialect().logCheckpoint(m_db))
            checkpoint = std::async(std::launch::async, std::move(task));
        m_sent = send(m_s, m_document);
        if (checkpoint.valid())
            checkpoint.wait();
        m_timings.send = m_clock.nsecsElapsed() / 1e9;
        m_clock.restart();
        if (!m_sent.ok) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("sin respuesta")}}, true);
            return m_sent.mayHavePosted ? stopUnknown(m_sent.error) : stop(ErrorCode::RunFailed, m_sent.error);
        }
        // The service has answered: its answer is kept with the run's outcome, in one write of
        // the run's row (on SQLite every write of the row rewrites its document too), tried
        // again while the database is busy (the process record's stage may then lag behind).
        try {
            m_record.force(m_total, 0, QString(), QStringLiteral("Guardando respuesta"));
        } catch (const rtl::Exception&) {
        }
        // The receipt is read on a helper thread as it arrives; its packed form and, on another
        // thread, its text are made meanwhile (each a long step for a long receipt).
        std::future<QString> text;
        if (m_sent.status == 200)
            text = std::async(std::launch::async, [this] { return QString::fromUtf8(m_sent.body); });
        m_packedAnswer = packStored(m_sent.body);
        if (text.valid()) {
            m_answerText = text.get();
            m_receipt = m_sent.receipt();
        }
        return true;
    }

    // The service's answer: status, receipt, acceptance. Each ending writes the answer with the
    // state it gives the run.
    bool judgeAnswer()
    {
        auto end = [&](const QString& state, const QString& receipt = QString()) {
            std::vector<std::pair<QString, rtl::Variant>> values{{QStringLiteral("EST_EJEC"), state},
                                                                 {QStringLiteral("RES_SERV"), m_packedAnswer}};
            if (!receipt.isEmpty())
                values.push_back({QStringLiteral("NUM_RECI"), receipt});
            m_runRow.keep(values, true, m_s.answerWriteMs);
        };
        if (m_sent.status != 200) {
            end(QStringLiteral("error del servicio"));
            return stop(ErrorCode::RunFailed, statusMessage(m_sent.status, m_sent.body));
        }
        const Receipt& receipt = m_receipt;
        // An answer that is no receipt of the document leaves the outcome unknown, as no answer
        // does: the row keeps document and key, and the next run sends them again.
        if (!receipt.wellFormed) {
            end(QStringLiteral("respuesta inválida"));
            return stopUnknown(invalidReceipt(receipt.parseError, false));
        }
        // A receipt counts only for the document it answers.
        const QString mismatch = receiptMismatch(
            receipt, SentDocument{m_key, QString::number(m_caller.company),
                                  toQDate(m_in.processDate).toString(QStringLiteral("yyyy-MM-dd")), m_sentLines});
        if (!mismatch.isEmpty()) {
            end(QStringLiteral("respuesta inválida"));
            return stopUnknown(invalidReceipt(mismatch, false));
        }
        if (!receipt.accepted) {
            std::vector<std::pair<QString, QString>> rejected;
            rejected.reserve(receipt.rejectedLines.size());
            for (const auto& [line, message] : receipt.rejectedLines)
                rejected.push_back({message, QStringLiteral("Línea %1 rechazada: %2").arg(line).arg(message)});
            m_errors.addGrouped(ErrorCode::RejectedLine, QStringLiteral("líneas rechazadas"), rejected);
            end(QStringLiteral("rechazado"));
            return stop(ErrorCode::RunFailed,
                        QStringLiteral("El servicio contable rechazó el documento: %1").arg(receipt.message));
        }
        // The posting happened: it is recorded and the client is told so whatever the database
        // does.
        end(receipt.duplicate ? QStringLiteral("duplicado") : QStringLiteral("aceptado"), receipt.number);
        return true;
    }

    // The answer and, when asked for, the document sent.
    Outcome succeeded()
    {
        // The posting is done: a busy database may keep the process record from saying so, not
        // the client from hearing it.
        try {
            m_record.result(QStringLiteral("T"), QStringLiteral("Terminado"));
        } catch (const rtl::Exception&) {
        }
        // The answer goes to the caller as text; its bytes are let go at once (a million lines
        // answer some 85 MB).
        m_sent.body = QByteArray();
        m_packedAnswer = QString();
        m_out.output =
            rtl::Variant::array({rtl::Variant(m_answerText),
                                 rtl::Variant(m_in.xmlCopy ? QString::fromUtf8(m_document.unpack()) : QString())});
        m_answerText = QString();
        m_timings.write = m_clock.nsecsElapsed() / 1e9;
        return m_out;
    }

    Outcome refused()
    {
        m_out.result = 1;
        m_out.errorText = m_stop->message;
        return m_out;
    }

    // A failed run: its errors are logged, its row and its process record say how it ended.
    Outcome failed()
    {
        m_out.result = failedResult(*m_stop);
        m_out.errorText = m_stop->message;
        if (!m_stop->logged)
            m_errors.addFirst(m_stop->code, m_stop->message);
        m_errors.write();
        try {
            // Nothing was posted: the count the form reports at the end says so.
            const QString end = m_stop->code == ErrorCode::Cancelled ? QStringLiteral("Cancelado")
                                                                     : QStringLiteral("Terminado con errores");
            m_record.force(0, 0, QString(), end);
            m_runRow.set({{QStringLiteral("NUM_ERRO"), rtl::Variant::fromI4(m_errors.count())}}, false);
            m_runRow.markFailed();
            m_record.result(QStringLiteral("E"), end);
        } catch (const std::exception&) {
            // The run's own error is what the caller needs; the bookkeeping failure is secondary.
        }
        m_out.errorText = m_errors.withWriteError(m_out.errorText);
        return m_out;
    }

    data::SDatabase& m_db;
    const Settings& m_s;
    const Kind m_kind;
    const Caller m_caller;
    Timings& m_timings;
    ErrorRows m_errors;
    RunRow m_runRow;
    ProcessRecord m_record;
    Input m_in;
    Outcome m_out;
    std::optional<Stop> m_stop;
    QElapsedTimer m_clock;
    data::SQuery m_orphans;
    int m_total = 0;
    Lines m_lines;
    Period m_period;
    QString m_key;
    int m_sentLines = 0;  // lines of the document sent
    PackedDocument m_document;
    QString m_packedAnswer;  // the service's answer as the run table keeps it, packed once
    QString m_answerText;    // the answer as the caller gets it
    Receipt m_receipt;
    SendResult m_sent;
};

// One reversal: finds the caller's accepted posting, asks the service to reverse it and keeps
// what happened in the run table.
class Reversal {
public:
    Reversal(data::SDatabase& db, const Settings& s, const Caller& caller)
        : m_db(db), m_s(s), m_caller(caller), m_errors(db, caller, 0), m_runRow(db)
    {}

    Outcome execute(const rtl::Variant& input)
    {
        m_out.output = rtl::Variant::array({rtl::Variant(QString()), rtl::Variant(QString())});
        if (!checkInput(input) || !findPosting())
            return answer();
        try {
            if (sendRequest() && judgeAnswer())
                return answer();
        } catch (const std::exception& e) {
            m_stop =
                Stop{ErrorCode::Internal,
                     QStringLiteral("Error en la ejecución del proceso: %1").arg(QString::fromUtf8(e.what())), false};
        }
        m_errors.add(m_stop->code, m_stop->message);
        m_errors.write();
        try {
            m_runRow.markFailed();
        } catch (const std::exception&) {
            // The reversal's own error is what the caller needs.
        }
        return answer();
    }

private:
    bool stop(ErrorCode code, const QString& message, bool unknown = false)
    {
        m_stop = Stop{code, message, false, unknown};
        return false;
    }

    bool checkInput(const rtl::Variant& input)
    {
        if (!input.isArray() || input.size() != 3)
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("Datos de entrada inválidos: se esperaban [sesión, comprobante, motivo]"));
        try {
            if (input[0].toI4() != m_caller.sessionId)
                return stop(ErrorCode::ReversalFailed,
                            QStringLiteral("El identificador de sesión %1 no corresponde a la sesión %2")
                                .arg(input[0].toI4())
                                .arg(m_caller.sessionId));
            m_number = rtl::trim(input[1].toText()).toUpper();
            m_reason = rtl::trim(input[2].toText());
        } catch (const rtl::Exception& e) {
            return stop(ErrorCode::ReversalFailed, QStringLiteral("Datos de entrada inválidos: ") + e.message());
        }
        static const QRegularExpression kNumber(QStringLiteral("^[CF]-[0-9]{1,12}$"));
        if (!kNumber.match(m_number).hasMatch())
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("Número de comprobante inválido: '%1' (por ejemplo C-000001)").arg(m_number));
        if (m_reason.isEmpty())
            return stop(ErrorCode::ReversalFailed, QStringLiteral("Indique el motivo de la reversión"));
        m_reason = m_reason.left(255);
        return true;
    }

    // The caller's company must have posted the receipt; a receipt reversed before says so.
    bool findPosting()
    {
        data::SQuery q;
        q.setConnection(&m_db);
        q.setSQLText(
            QStringLiteral("SELECT RMT_EJEC, FEC_PROC, EST_EJEC, TIP_EJEC FROM NM_EJECU WHERE COD_EMPR = :PSM_COD_EMPR "
                           "AND NUM_RECI = :PST_NUM_RECI"
                           " AND TIP_EJEC IN ('C', 'F') AND EST_EJEC IN ('aceptado', 'duplicado', 'reversado')"
                           " ORDER BY CASE WHEN EST_EJEC = 'reversado' THEN 1 ELSE 0 END, RMT_EJEC DESC"));
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        q.paramByName(QStringLiteral("PST_NUM_RECI")).value = m_number;
        q.open();
        if (q.eof())
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("La empresa %1 no tiene un comprobante aceptado con el número %2")
                            .arg(m_caller.company)
                            .arg(m_number));
        m_original = q.field(0).toI4();
        m_date = rtl::dateOf(q.field(1).toDate());
        const bool reversed = rtl::trim(q.field(2).toText()) == QLatin1String("reversado");
        m_kind = rtl::trim(q.field(3).toText());
        q.close();
        m_errors.setDate(m_date);
        if (reversed) {
            data::SQuery r;
            r.setConnection(&m_db);
            r.setSQLText(QStringLiteral(
                "SELECT NUM_RECI FROM NM_EJECU WHERE REF_EJEC = :PIN_REF_EJEC AND EST_EJEC = 'aceptado'"));
            r.paramByName(QStringLiteral("PIN_REF_EJEC")).value = rtl::Variant::fromI4(m_original);
            r.open();
            const QString by = r.eof() ? QString() : rtl::trim(r.field(0).toText());
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("El comprobante %1 ya fue reversado%2")
                            .arg(m_number, by.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(by)));
        }
        return true;
    }

    bool sendRequest()
    {
        QXmlStreamWriter w(&m_request);
        w.writeStartDocument();
        w.writeStartElement(QStringLiteral("Reversion"));
        w.writeAttribute(QStringLiteral("numero"), m_number);
        w.writeAttribute(QStringLiteral("empresa"), QString::number(m_caller.company));
        w.writeAttribute(QStringLiteral("usuario"), m_caller.user);
        w.writeAttribute(QStringLiteral("motivo"), m_reason);
        w.writeEndElement();
        w.writeEndDocument();
        m_runRow.insert(m_caller, QStringLiteral("R"), m_date);
        // The reversal holds the period like a run does: a run of the period going on now could
        // otherwise record its posting of the receipt after the reversal marked it reversed.
        ClaimHolder holder;
        if (!PeriodClaim(m_db).take(m_caller.company, m_date, m_kind, m_runRow.id(), holder)) {
            m_runRow.set({{QStringLiteral("REF_EJEC"), rtl::Variant::fromI4(m_original)},
                          {QStringLiteral("MOT_REVE"), m_reason},
                          {QStringLiteral("EST_EJEC"), QStringLiteral("repetido")}},
                         true);
            return stop(ErrorCode::AlreadyRunning,
                        QStringLiteral("Ya está en curso %1 del %2, iniciado el %3 por %4: espere su resultado")
                            .arg(m_kind == QLatin1String("F") ? QStringLiteral("una factura")
                                                              : QStringLiteral("un comprobante"),
                                 dayText(m_date), momentText(holder.startedAt), holder.user));
        }
        m_runRow.set({{QStringLiteral("REF_EJEC"), rtl::Variant::fromI4(m_original)},
                      {QStringLiteral("MOT_REVE"), m_reason},
                      {QStringLiteral("DOC_ENVI"), packStored(m_request)},
                      {QStringLiteral("EST_EJEC"), QStringLiteral("enviando")}});
        m_sent = post(m_s, m_number + QStringLiteral("/reversal"), PackedDocument::pack(m_request));
        if (!m_sent.ok) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("sin respuesta")}}, true);
            return stop(ErrorCode::ReversalFailed, m_sent.error, m_sent.mayHavePosted);
        }
        m_runRow.set({{QStringLiteral("RES_SERV"), packStored(m_sent.body)}});
        return true;
    }

    bool judgeAnswer()
    {
        const Receipt receipt = readReceipt(m_sent.body);
        if (m_sent.status == 404) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("rechazado")}}, true);
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("El servicio contable no conoce el comprobante %1").arg(m_number));
        }
        if (m_sent.status != 200) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("error del servicio")}}, true);
            return stop(ErrorCode::ReversalFailed, statusMessage(m_sent.status, m_sent.body));
        }
        // An answer that is no receipt of this reversal leaves its outcome unknown, as no answer
        // does: asked again, the service answers the reversal it made, if it made one.
        QString mismatch = receipt.parseError;
        if (receipt.wellFormed && receipt.accepted && receipt.company != QString::number(m_caller.company))
            mismatch = QStringLiteral("el recibo es de otra empresa (%1, se envió %2)")
                           .arg(receipt.company)
                           .arg(m_caller.company);
        else if (receipt.wellFormed && receipt.accepted && receipt.reverses != m_number)
            mismatch =
                QStringLiteral("el recibo reversa otro comprobante (%1, se pidió %2)").arg(receipt.reverses, m_number);
        if (!receipt.wellFormed || !mismatch.isEmpty()) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("respuesta inválida")}}, true);
            return stop(ErrorCode::ReversalFailed, invalidReceipt(mismatch, true), true);
        }
        if (!receipt.accepted) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("rechazado")}}, true);
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("El servicio contable rechazó la reversión: %1").arg(receipt.message));
        }
        m_runRow.set(
            {{QStringLiteral("EST_EJEC"), QStringLiteral("aceptado")}, {QStringLiteral("NUM_RECI"), receipt.number}},
            true);
        // Every run that ended on the reversed receipt (its duplicates too) is reversed now.
        data::SQuery q;
        q.setConnection(&m_db);
        q.setSQLText(QStringLiteral(
            "UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE COD_EMPR = :PSM_COD_EMPR AND NUM_RECI = :PST_NUM_RECI"
            " AND TIP_EJEC IN ('C', 'F') AND EST_EJEC IN ('aceptado', 'duplicado')"));
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        q.paramByName(QStringLiteral("PST_NUM_RECI")).value = m_number;
        q.execSQL();
        m_out.output = rtl::Variant::array({rtl::Variant(QString::fromUtf8(m_sent.body)), rtl::Variant(QString())});
        return true;
    }

    Outcome answer()
    {
        if (m_stop) {
            m_out.result = failedResult(*m_stop);
            m_out.errorText = m_errors.withWriteError(m_stop->message);
        }
        return m_out;
    }

    data::SDatabase& m_db;
    const Settings& m_s;
    const Caller m_caller;
    ErrorRows m_errors;
    RunRow m_runRow;
    Outcome m_out;
    std::optional<Stop> m_stop;
    QString m_number, m_reason, m_kind;
    int m_original = 0;
    rtl::TDateTime m_date = 0;
    QByteArray m_request;
    SendResult m_sent;
};

}  // namespace

RunEngine::RunEngine(data::SDatabase& db, Settings settings) : m_db(db), m_settings(std::move(settings)) {}

Outcome RunEngine::run(Kind kind, const Caller& caller, const rtl::Variant& input)
{
    m_timings = Timings{};
    Run run(m_db, m_settings, kind, caller, m_timings, onProgress);
    return run.execute(input);
}

Outcome RunEngine::reverse(const Caller& caller, const rtl::Variant& input)
{
    Reversal reversal(m_db, m_settings, caller);
    return reversal.execute(input);
}

}  // namespace engine
