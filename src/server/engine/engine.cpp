// The run engine: one voucher or invoice run from the checked input to the stored answer.
#include "server/engine/engine.h"

#include "data/query.h"
#include "library/log/gnlog.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"
#include "rtl/text.h"
#include "server/allowlist.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>
#include <map>
#include <memory>
#include <thread>

namespace engine {

namespace {


// Entries of the date whose account or process identifier has no master row: the inner joins of
// the entries statement would drop them without a word, so the run reports them instead.
const char* kOrphansSql =
    "SELECT A.COD_CUEN, A.SUB_CUE1, A.COD_IPRO, A.VAL_TRAN, A.NAT_TRAN,"
    " (SELECT COUNT(*) FROM NM_NCMCO C WHERE C.COD_EMPR = A.COD_EMPR AND C.COD_CUEN = A.COD_CUEN"
    "   AND C.SUB_CUE1 = A.SUB_CUE1 AND C.SUB_CUE2 = A.SUB_CUE2 AND C.SUB_CUE3 = A.SUB_CUE3"
    "   AND C.SUB_CUE4 = A.SUB_CUE4 AND C.SUB_CUE5 = A.SUB_CUE5) AS CTA,"
    " (SELECT COUNT(*) FROM NM_NCIPR B WHERE B.COD_EMPR = A.COD_EMPR AND B.COD_IPRO = A.COD_IPRO) AS IPR"
    " FROM NM_DNCMO A WHERE A.COD_EMPR = :PSMCOD_EMPR AND A.FEC_PROC = :PDTFEC_PROC";

struct Line {
    int n = 0;
    QDate date;
    QString note, account, costCentre, thirdRel, sub1, nature, processName, accountName;
    double thirdParty = 0;
    int processId = 0;
    int64_t cents = 0;
    bool rounding = false;
};

QString centsText(int64_t cents) {
    const bool neg = cents < 0;
    const uint64_t a = neg ? uint64_t(-(cents + 1)) + 1 : uint64_t(cents);
    return QStringLiteral("%1%2.%3").arg(neg ? QStringLiteral("-") : QString()).arg(a / 100)
        .arg(a % 100, 2, 10, QLatin1Char('0'));
}

QDate toQDate(rtl::TDateTime dt) {
    uint16_t y, m, d;
    rtl::decodeDate(dt, y, m, d);
    return QDate(y, m, d);
}

// Collects the run's problems as error rows of the session's log.
class ErrorRows {
public:
    ErrorRows(data::SDatabase& db, const Caller& c, rtl::TDateTime date) : m_db(db), m_caller(c), m_date(date) {}
    void add(int code, const QString& message) {
        m_messages.push_back({code, message});
    }
    int count() const { return int(m_messages.size()); }
    QString first() const { return m_messages.empty() ? QString() : m_messages.front().second; }
    // Writes the header row and the error rows; a failure here must not hide the run's own error.
    void write() {
        if (m_messages.empty()) return;
        try {
            data::SQuery head;
            head.setConnection(&m_db);
            head.setSQLText(QStringLiteral(
                "INSERT INTO GN_LOGPR (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, COD_USUA, COD_PROG,"
                " FEC_PROC, NUM_ERRO) VALUES (:PST_ACT_USUA, :PDT_ACT_HORA, 'A', :PSM_COD_EMPR, :PIN_RMT_LOGP,"
                " :PST_COD_USUA, :PST_COD_PROG, :PDT_FEC_PROC, :PIN_NUM_ERRO)"));
            head.paramByName(QStringLiteral("PST_ACT_USUA")).value = m_caller.user;
            head.paramByName(QStringLiteral("PDT_ACT_HORA")).value = rtl::Variant::fromDate(rtl::now());
            head.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
            head.paramByName(QStringLiteral("PIN_RMT_LOGP")).value = rtl::Variant::fromI4(m_caller.sessionId);
            head.paramByName(QStringLiteral("PST_COD_USUA")).value = m_caller.user;
            head.paramByName(QStringLiteral("PST_COD_PROG")).value = m_caller.program;
            head.paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(m_date);
            head.paramByName(QStringLiteral("PIN_NUM_ERRO")).value = rtl::Variant::fromI4(count());
            head.execSQL();

            lib::GnLog log;
            log.rutaEjecutable = [] { return QStringLiteral("onmixtal-server"); };
            log.InicLog(m_caller.program, m_caller.company, m_caller.sessionId, &m_db, m_caller.user,
                        m_date, QString(), 0);
            for (const auto& [code, message] : m_messages) log.GrabarLog(rtl::Variant(code), message);
        } catch (const std::exception& e) {
            m_writeError = QString::fromUtf8(e.what());
        }
    }
    QString writeError() const { return m_writeError; }

private:
    data::SDatabase& m_db;
    Caller m_caller;
    rtl::TDateTime m_date;
    std::vector<std::pair<int, QString>> m_messages;
    QString m_writeError;
};

// The process record of the run (GN_RGPRO), updated at most every few rows or milliseconds.
class ProcessRecord {
public:
    ProcessRecord(data::SDatabase& db, const Caller& c, const Settings& s) : m_db(db), m_caller(c), m_s(s) {}
    void start(int total) {
        m_total = total;
        exec(QStringLiteral("DELETE FROM GN_RGPRO WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"), {});
        data::SQuery q;
        q.setConnection(&m_db);
        q.setSQLText(QStringLiteral(
            "INSERT INTO GN_RGPRO (RMT_IPRO, COD_EMPR, COD_EMPL, NOM_EMPL, NRO_REGI, COD_USUA, COD_PROG,"
            " RES_RGPR, DES_RGPR, FEC_RGPR, NUM_RGPR) VALUES (:PIN_RMT_IPRO, :PSM_COD_EMPR, 0, '', 0,"
            " :PST_COD_USUA, :PST_COD_PROG, 'P', :PST_DES_RGPR, :PDT_FEC_RGPR, :PFL_NUM_RGPR)"));
        q.paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(m_caller.sessionId);
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        q.paramByName(QStringLiteral("PST_COD_USUA")).value = m_caller.user.left(8);
        q.paramByName(QStringLiteral("PST_COD_PROG")).value = m_caller.program.left(8);
        q.paramByName(QStringLiteral("PST_DES_RGPR")).value = QStringLiteral("Leyendo movimientos");
        q.paramByName(QStringLiteral("PDT_FEC_RGPR")).value = rtl::Variant::fromDate(rtl::now());
        q.paramByName(QStringLiteral("PFL_NUM_RGPR")).value = rtl::Variant::fromDouble(total);
        q.execSQL();
        m_clock.start();
        m_lastRows = 0;
    }
    void setTotal(int total) { m_total = total; force(m_reached, 0, QString(), QStringLiteral("Revisando movimientos")); }
    // Reports `reached` rows; writes when enough rows or time have passed since the last write.
    void reach(int reached, double employee, const QString& name, const QString& step) {
        m_reached = reached;
        if (!m_s.progressUpdates) return;
        if (reached - m_lastRows < m_s.progressEveryRows && m_clock.elapsed() < m_s.progressEveryMs && reached < m_total)
            return;
        force(reached, employee, name, step);
    }
    void force(int reached, double employee, const QString& name, const QString& step) {
        data::SQuery& q = update();
        q.paramByName(QStringLiteral("PIN_NRO_REGI")).value = rtl::Variant::fromI4(reached);
        q.paramByName(QStringLiteral("PFL_COD_EMPL")).value = rtl::Variant::fromDouble(employee);
        q.paramByName(QStringLiteral("PST_NOM_EMPL")).value = name.left(128);
        q.paramByName(QStringLiteral("PST_DES_RGPR")).value = step.left(255);
        q.paramByName(QStringLiteral("PFL_NUM_RGPR")).value = rtl::Variant::fromDouble(m_total);
        q.execSQL();
        m_lastRows = reached;
        m_clock.restart();
        if (m_onProgress) m_onProgress(reached, m_total);
    }
    void result(const QString& code, const QString& step) {
        exec(QStringLiteral("UPDATE GN_RGPRO SET RES_RGPR = :PST_RES_RGPR, DES_RGPR = :PST_DES_RGPR"
                            " WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"),
             {{QStringLiteral("PST_RES_RGPR"), code}, {QStringLiteral("PST_DES_RGPR"), step}});
    }
    std::function<void(int, int)> m_onProgress;

private:
    data::SQuery& update() {
        if (!m_update) {
            m_update = std::make_unique<data::SQuery>();
            m_update->setConnection(&m_db);
            m_update->setSQLText(QStringLiteral(
                "UPDATE GN_RGPRO SET NRO_REGI = :PIN_NRO_REGI, COD_EMPL = :PFL_COD_EMPL, NOM_EMPL = :PST_NOM_EMPL,"
                " DES_RGPR = :PST_DES_RGPR, NUM_RGPR = :PFL_NUM_RGPR"
                " WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"));
            m_update->paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
            m_update->paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(m_caller.sessionId);
        }
        return *m_update;
    }
    void exec(const QString& sql, const std::vector<std::pair<QString, QString>>& texts) {
        data::SQuery q;
        q.setConnection(&m_db);
        q.setSQLText(sql);
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        q.paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(m_caller.sessionId);
        for (const auto& [name, value] : texts) q.paramByName(name).value = value;
        q.execSQL();
    }
    data::SDatabase& m_db;
    Caller m_caller;
    const Settings& m_s;
    std::unique_ptr<data::SQuery> m_update;
    QElapsedTimer m_clock;
    int m_total = 0, m_reached = 0, m_lastRows = 0;
};

// The run table (NM_EJECU): one row a run, kept current so that nothing of a run is lost.
class RunRow {
public:
    RunRow(data::SDatabase& db) : m_db(db) {}
    void insert(const Caller& c, Kind kind, rtl::TDateTime date) {
        data::SQuery q;
        q.setConnection(&m_db);
        q.setSQLText(QStringLiteral(
            "INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, RMT_SESI, CLA_IDEM, EST_EJEC, FEC_INIC,"
            " NUM_REGI, NUM_ERRO) VALUES (:PSM_COD_EMPR, :PDT_FEC_PROC, :PST_TIP_EJEC, :PST_COD_USUA, :PIN_RMT_SESI,"
            " '', 'iniciado', :PDT_FEC_INIC, 0, 0) RETURNING RMT_EJEC"));
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(c.company);
        q.paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(date);
        q.paramByName(QStringLiteral("PST_TIP_EJEC")).value = kind == Kind::Factura ? QStringLiteral("F") : QStringLiteral("C");
        q.paramByName(QStringLiteral("PST_COD_USUA")).value = c.user;
        q.paramByName(QStringLiteral("PIN_RMT_SESI")).value = rtl::Variant::fromI4(c.sessionId);
        q.paramByName(QStringLiteral("PDT_FEC_INIC")).value = rtl::Variant::fromDate(rtl::now());
        q.open();
        m_id = q.eof() ? 0 : q.field(0).toI4();
        q.close();
    }
    // Sets the named columns of the run's row (texts, integers and the end time).
    void set(const std::vector<std::pair<QString, rtl::Variant>>& values, bool finished = false) {
        if (m_id == 0) return;
        QStringList sets;
        for (const auto& v : values) sets << QStringLiteral("%1 = :P_%1").arg(v.first);
        if (finished) sets << QStringLiteral("FEC_FINA = :P_FEC_FINA");
        data::SQuery q;
        q.setConnection(&m_db);
        q.setSQLText(QStringLiteral("UPDATE NM_EJECU SET %1 WHERE RMT_EJEC = :P_RMT_EJEC").arg(sets.join(QStringLiteral(", "))));
        for (const auto& v : values) q.paramByName(QStringLiteral("P_") + v.first).value = v.second;
        if (finished) q.paramByName(QStringLiteral("P_FEC_FINA")).value = rtl::Variant::fromDate(rtl::now());
        q.paramByName(QStringLiteral("P_RMT_EJEC")).value = rtl::Variant::fromI4(m_id);
        q.execSQL();
    }
    int id() const { return m_id; }

private:
    data::SDatabase& m_db;
    int m_id = 0;
};

struct Failure {
    QString message;
    bool logged = false;  // the problems behind it are error rows already
};

// Sends the document; retries only when the service could not be reached at all.
struct SendResult {
    bool ok = false;
    int status = 0;
    QByteArray body;
    QString error;
};

SendResult send(const Settings& s, const QByteArray& document) {
    SendResult r;
    const QUrl url(s.serviceUrl);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        r.error = QStringLiteral("Dirección del servicio contable inválida: %1").arg(s.serviceUrl);
        return r;
    }
    const std::string base = QStringLiteral("%1://%2:%3").arg(url.scheme(), url.host())
                                 .arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)).toStdString();
    std::string path = url.path().toStdString();
    if (path.empty() || path == "/") path = "/documents";
    httplib::Client cli(base);
    cli.set_connection_timeout(std::chrono::milliseconds(s.connectTimeoutMs));
    cli.set_read_timeout(std::chrono::milliseconds(s.timeoutMs));
    cli.set_write_timeout(std::chrono::milliseconds(s.timeoutMs));
    cli.set_tcp_nodelay(true);
    httplib::Headers headers;
    if (!s.serviceKey.isEmpty()) headers.emplace("X-Api-Key", s.serviceKey.toStdString());
    for (int attempt = 0;; ++attempt) {
        auto res = cli.Post(path, headers, document.constData(), size_t(document.size()), "application/xml; charset=utf-8");
        if (res) {
            r.status = res->status;
            r.body = QByteArray::fromStdString(res->body);
            r.ok = true;
            return r;
        }
        const auto err = res.error();
        // Only a refused or failed connection means that nothing reached the service.
        const bool nothingSent = err == httplib::Error::Connection;
        if (nothingSent && attempt < s.retries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.retryDelayMs));
            continue;
        }
        if (err == httplib::Error::Read)
            r.error = QStringLiteral("El servicio contable no respondió en %1 s; el envío puede repetirse sin riesgo"
                                     " de doble contabilización").arg(s.timeoutMs / 1000.0);
        else if (nothingSent)
            r.error = QStringLiteral("No fue posible conectar con el servicio contable en %1").arg(s.serviceUrl);
        else
            r.error = QStringLiteral("Fallo al enviar al servicio contable: %1")
                          .arg(QString::fromStdString(httplib::to_string(err)));
        return r;
    }
}

struct Receipt {
    bool wellFormed = false;
    bool accepted = false;
    bool duplicate = false;
    QString number, message, parseError;
    std::vector<std::pair<int, QString>> rejectedLines;
};

Receipt readReceipt(const QByteArray& body) {
    Receipt r;
    if (body.contains("<!DOCTYPE") || body.contains("<!doctype")) {
        r.parseError = QStringLiteral("la respuesta declara un tipo de documento");
        return r;
    }
    QXmlStreamReader xml(body);
    int depth = 0;
    bool inMessage = false;
    while (!xml.atEnd()) {
        const auto t = xml.readNext();
        if (t == QXmlStreamReader::StartElement) {
            ++depth;
            const auto a = xml.attributes();
            if (depth == 1) {
                if (xml.name() != QLatin1String("Recibo")) { r.parseError = QStringLiteral("la respuesta no es un recibo"); return r; }
                r.accepted = a.value(QStringLiteral("estado")) == QLatin1String("aceptado");
                r.duplicate = a.value(QStringLiteral("duplicado")) == QLatin1String("true");
                r.number = a.value(QStringLiteral("numero")).toString();
            } else if (xml.name() == QLatin1String("Linea") && a.value(QStringLiteral("estado")) == QLatin1String("rechazada")) {
                r.rejectedLines.push_back({a.value(QStringLiteral("n")).toInt(), a.value(QStringLiteral("mensaje")).toString()});
            } else if (depth == 2 && xml.name() == QLatin1String("Mensaje")) {
                inMessage = true;
            }
        } else if (t == QXmlStreamReader::Characters && inMessage) {
            r.message += xml.text();
        } else if (t == QXmlStreamReader::EndElement) {
            inMessage = false;
            --depth;
        }
    }
    if (xml.hasError()) r.parseError = xml.errorString();
    else r.wellFormed = true;
    return r;
}

}  // namespace


RunEngine::RunEngine(data::SDatabase& db, Settings settings) : m_db(db), m_settings(std::move(settings)) {}

Outcome RunEngine::run(Kind kind, const Caller& caller, const rtl::Variant& input) {
    m_timings = Timings{};
    Outcome out;
    out.output = rtl::Variant::array({rtl::Variant(QString()), rtl::Variant(QString())});
    const bool contable = kind == Kind::Contable;
    const size_t expected = contable ? 7 : 6;
    auto fail = [&](const QString& message) {
        out.result = 1;
        out.errorText = message;
        return out;
    };

    // 1. The input: kinds and sizes, the allowlisted statement, the session's own run.
    if (!input.isArray() || input.size() != expected)
        return fail(QStringLiteral("Datos de entrada inválidos: se esperaban %1 elementos").arg(expected));
    int32_t session = 0;
    rtl::TDateTime date = 0;
    QString note;
    int32_t clientCount = 0;
    bool xmlCopy = false;
    try {
        session = input[0].toI4();
        if (!input[2].isText() || server::foldWhitespace(input[2].rawText()) != server::foldWhitespace(server::entriesStatement()))
            return fail(QStringLiteral("La sentencia de movimientos enviada no es la autorizada"));
        date = rtl::dateOf(input[3].toDate());
        if (contable) {
            note = rtl::trim(input[4].toText());
            clientCount = input[5].toI4();
            xmlCopy = input[6].toBool();
        } else {
            clientCount = input[4].toI4();
            xmlCopy = input[5].toBool();
        }
    } catch (const rtl::Exception& e) {
        return fail(QStringLiteral("Datos de entrada inválidos: ") + e.message());
    }
    if (session != caller.sessionId)
        return fail(QStringLiteral("El identificador de sesión %1 no corresponde a la sesión %2")
                        .arg(session).arg(caller.sessionId));

    ErrorRows errors(m_db, caller, date);
    RunRow runRow(m_db);
    ProcessRecord record(m_db, caller, m_settings);
    record.m_onProgress = onProgress;
    QElapsedTimer step;
    try {
        runRow.insert(caller, kind, date);
        record.start(clientCount);

        // 3. Read the grouped entries (our own copy of the statement, with bound values).
        step.start();
        data::SQuery q;
        q.setConnection(&m_db);
        q.setSQLText(server::entriesStatement());
        q.paramByName(QStringLiteral("PSMCOD_EMPR")).value = rtl::Variant::fromI2(caller.company);
        q.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(date);
        q.open();
        const int total = q.recordCount();
        data::SQuery orphans;
        orphans.setConnection(&m_db);
        orphans.setSQLText(QString::fromLatin1(kOrphansSql));
        orphans.paramByName(QStringLiteral("PSMCOD_EMPR")).value = rtl::Variant::fromI2(caller.company);
        orphans.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(date);
        orphans.open();
        m_timings.read = step.nsecsElapsed() / 1e9;
        record.setTotal(total);

        // 4. Check before anything is sent.
        step.restart();
        for (; !orphans.eof(); orphans.next()) {
            if (orphans.fieldByName(QStringLiteral("CTA")).toI4() == 0)
                errors.add(101, QStringLiteral("Cuenta desconocida: %1-%2 (valor %3)")
                                    .arg(rtl::trim(orphans.fieldByName(QStringLiteral("COD_CUEN")).toText()),
                                         rtl::trim(orphans.fieldByName(QStringLiteral("SUB_CUE1")).toText()),
                                         orphans.fieldByName(QStringLiteral("VAL_TRAN")).toText()));
            if (orphans.fieldByName(QStringLiteral("IPR")).toI4() == 0)
                errors.add(102, QStringLiteral("Identificador de proceso desconocido: %1")
                                    .arg(orphans.fieldByName(QStringLiteral("COD_IPRO")).toText()));
        }
        if (contable && note.isEmpty()) errors.add(103, QStringLiteral("El comprobante no tiene nota"));
        if (total == 0) errors.add(104, QStringLiteral("No hay movimientos para la fecha y la empresa"));
        if (clientCount != total)
            errors.add(105, QStringLiteral("El cliente consultó %1 registros y el servidor leyó %2")
                                .arg(clientCount).arg(total));

        std::vector<Line> lines;
        lines.reserve(size_t(total));
        std::map<QDate, std::pair<int64_t, int64_t>> perDate;  // debits, credits in cents
        int n = 0;
        for (q.first(); !q.eof(); q.next()) {
            Line l;
            l.n = ++n;
            l.date = toQDate(q.field(0).toDate());
            l.note = rtl::trim(q.field(1).toText());
            l.account = rtl::trim(q.field(2).toText());
            const long double value = q.field(3).toExtended();
            l.cents = std::llround(value * 100.0L);
            l.costCentre = rtl::trim(q.field(4).toText());
            l.thirdParty = q.field(5).toDouble();
            l.thirdRel = rtl::trim(q.field(6).toText());
            l.sub1 = rtl::trim(q.field(7).toText());
            l.nature = rtl::trim(q.field(8).toText()).toUpper();
            l.processId = q.field(9).toI4();
            l.processName = rtl::trim(q.field(10).toText());
            l.accountName = rtl::trim(q.field(11).toText());
            if (l.nature != QLatin1String("D") && l.nature != QLatin1String("C"))
                errors.add(106, QStringLiteral("Línea %1, cuenta %2: naturaleza inválida '%3'").arg(l.n).arg(l.account, l.nature));
            else if (l.cents < 0)
                errors.add(107, QStringLiteral("Línea %1, cuenta %2: valor negativo %3").arg(l.n).arg(l.account, centsText(l.cents)));
            else
                (l.nature == QLatin1String("D") ? perDate[l.date].first : perDate[l.date].second) += l.cents;
            record.reach(n, l.thirdParty, l.account + QLatin1Char(' ') + l.accountName, QStringLiteral("Revisando movimientos"));
            lines.push_back(std::move(l));
        }
        for (const auto& [d, sums] : perDate) {
            const int64_t diff = sums.first - sums.second;
            if (diff == 0) continue;
            const bool withinTolerance = std::llabs(diff) <= std::llround(m_settings.roundingTolerance * 100.0L);
            if (withinTolerance && !m_settings.roundingAccount.isEmpty()) {
                Line r;
                r.n = ++n;
                r.date = d;
                r.note = QStringLiteral("Ajuste por redondeo");
                r.account = m_settings.roundingAccount;
                r.nature = diff > 0 ? QStringLiteral("C") : QStringLiteral("D");
                r.cents = std::llabs(diff);
                r.rounding = true;
                lines.push_back(std::move(r));
            } else {
                errors.add(108, QStringLiteral("El comprobante del %1 no está balanceado: débitos %2, créditos %3")
                                    .arg(d.toString(QStringLiteral("yyyy-MM-dd")), centsText(sums.first), centsText(sums.second)));
            }
        }
        m_timings.check = step.nsecsElapsed() / 1e9;
        if (errors.count() > 0) throw Failure{QStringLiteral("El comprobante tiene %1 error(es) y no se envió: %2")
                                                  .arg(errors.count()).arg(errors.first()), true};

        // 5. The document, with its idempotency key over the grouped lines.
        step.restart();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (const Line& l : lines)
            hash.addData(QStringLiteral("%1|%2|%3|%4|%5|%6|%7\n").arg(l.account, l.sub1, l.costCentre)
                             .arg(l.thirdParty, 0, 'f', 0).arg(l.nature).arg(l.cents).arg(l.processId).toUtf8());
        const QString isoDate = toQDate(date).toString(QStringLiteral("yyyy-MM-dd"));
        QCryptographicHash keyHash(QCryptographicHash::Sha256);
        keyHash.addData(QStringLiteral("%1|%2|%3|%4|%5|").arg(caller.company).arg(isoDate, caller.program,
                                                            contable ? QStringLiteral("C") : QStringLiteral("F"), note).toUtf8());
        keyHash.addData(hash.result());
        const QString key = QString::fromLatin1(keyHash.result().toHex());
        QByteArray document;
        {
            QXmlStreamWriter w(&document);
            w.writeStartDocument();
            w.writeStartElement(contable ? QStringLiteral("Comprobante") : QStringLiteral("Factura"));
            w.writeAttribute(QStringLiteral("empresa"), QString::number(caller.company));
            w.writeAttribute(QStringLiteral("fecha"), isoDate);
            w.writeAttribute(QStringLiteral("programa"), caller.program);
            w.writeAttribute(QStringLiteral("usuario"), caller.user);
            w.writeAttribute(QStringLiteral("clave"), key);
            if (contable) w.writeAttribute(QStringLiteral("nota"), note);
            int64_t debits = 0, credits = 0;
            for (const Line& l : lines) {
                w.writeStartElement(QStringLiteral("Linea"));
                w.writeAttribute(QStringLiteral("n"), QString::number(l.n));
                w.writeAttribute(QStringLiteral("cuenta"), l.account);
                w.writeAttribute(QStringLiteral("subcuenta"), l.sub1);
                w.writeAttribute(QStringLiteral("centroCosto"), l.costCentre);
                w.writeAttribute(QStringLiteral("tercero"), QString::number(l.thirdParty, 'f', 0));
                w.writeAttribute(QStringLiteral("terceroRelacionado"), l.thirdRel);
                w.writeAttribute(QStringLiteral("naturaleza"), l.nature);
                w.writeAttribute(QStringLiteral("valor"), centsText(l.cents));
                w.writeAttribute(QStringLiteral("proceso"), QString::number(l.processId));
                w.writeAttribute(QStringLiteral("descripcion"), l.rounding ? l.note : l.accountName);
                if (l.rounding) w.writeAttribute(QStringLiteral("redondeo"), QStringLiteral("true"));
                w.writeEndElement();
                (l.nature == QLatin1String("D") ? debits : credits) += l.cents;
            }
            w.writeStartElement(QStringLiteral("Totales"));
            w.writeAttribute(QStringLiteral("debitos"), centsText(debits));
            w.writeAttribute(QStringLiteral("creditos"), centsText(credits));
            w.writeAttribute(QStringLiteral("lineas"), QString::number(lines.size()));
            w.writeEndElement();
            w.writeEndElement();
            w.writeEndDocument();
        }
        runRow.set({{QStringLiteral("CLA_IDEM"), key}, {QStringLiteral("DOC_ENVI"), QString::fromUtf8(document)},
                    {QStringLiteral("NUM_REGI"), rtl::Variant::fromI4(total)}, {QStringLiteral("EST_EJEC"), QStringLiteral("enviando")}});
        m_timings.build = step.nsecsElapsed() / 1e9;

        // 6. Send.
        step.restart();
        record.force(total, 0, QString(), QStringLiteral("Enviando al servicio contable"));
        const SendResult sent = send(m_settings, document);
        m_timings.send = step.nsecsElapsed() / 1e9;

        // 7-9. Keep the exchange, judge the answer.
        step.restart();
        if (!sent.ok) {
            runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("sin respuesta")}}, true);
            throw Failure{sent.error};
        }
        runRow.set({{QStringLiteral("RES_SERV"), QString::fromUtf8(sent.body)}});
        if (sent.status != 200) {
            runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("error del servicio")}}, true);
            throw Failure{QStringLiteral("El servicio contable respondió HTTP %1").arg(sent.status)};
        }
        const Receipt receipt = readReceipt(sent.body);
        if (!receipt.wellFormed) {
            runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("respuesta inválida")}}, true);
            throw Failure{QStringLiteral("Respuesta inválida del servicio contable: %1").arg(receipt.parseError)};
        }
        if (!receipt.accepted) {
            for (const auto& [line, message] : receipt.rejectedLines)
                errors.add(112, QStringLiteral("Línea %1 rechazada: %2").arg(line).arg(message));
            runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("rechazado")}}, true);
            throw Failure{QStringLiteral("El servicio contable rechazó el documento: %1").arg(receipt.message)};
        }
        runRow.set({{QStringLiteral("EST_EJEC"), receipt.duplicate ? QStringLiteral("duplicado") : QStringLiteral("aceptado")}}, true);
        record.result(QStringLiteral("T"), QStringLiteral("Terminado"));
        out.output = rtl::Variant::array({rtl::Variant(QString::fromUtf8(sent.body)),
                                          rtl::Variant(xmlCopy ? QString::fromUtf8(document) : QString())});
        m_timings.write = step.nsecsElapsed() / 1e9;
        return out;
    } catch (const Failure& f) {
        out.result = 1;
        out.errorText = f.message;
        if (!f.logged) errors.add(110, f.message);
    } catch (const std::exception& e) {
        out.result = 1;
        out.errorText = QStringLiteral("Error en la ejecución del proceso: %1").arg(QString::fromUtf8(e.what()));
        errors.add(199, out.errorText);
    }
    // A failed run: its errors are logged, its row says how it ended.
    errors.write();
    try {
        runRow.set({{QStringLiteral("NUM_ERRO"), rtl::Variant::fromI4(errors.count())}}, false);
        data::SQuery q;
        q.setConnection(&m_db);
        q.setSQLText(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'error', FEC_FINA = :PDT_FEC_FINA"
                                    " WHERE RMT_EJEC = :PIN_RMT_EJEC AND EST_EJEC IN ('iniciado', 'enviando')"));
        q.paramByName(QStringLiteral("PDT_FEC_FINA")).value = rtl::Variant::fromDate(rtl::now());
        q.paramByName(QStringLiteral("PIN_RMT_EJEC")).value = rtl::Variant::fromI4(runRow.id());
        q.execSQL();
        record.result(QStringLiteral("E"), QStringLiteral("Terminado con errores"));
    } catch (const std::exception&) {
        // The run's own error is what the caller needs; the bookkeeping failure is secondary.
    }
    if (!errors.writeError().isEmpty())
        out.errorText += QStringLiteral(" (no se pudo registrar el log de errores: %1)").arg(errors.writeError());
    return out;
}

int markInterruptedRuns(data::SDatabase& db) {
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'interrumpido' WHERE EST_EJEC IN ('iniciado', 'enviando')"));
    q.execSQL();
    return q.rowsAffected();
}

}  // namespace engine
