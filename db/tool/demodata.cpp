// Demo data generator: realistic Colombian-style companies, accounts and balanced payroll entries.

#include "tool/demodata.h"

#include "data/query.h"
#include "rtl/errors.h"

#include <QBuffer>
#include <QColor>
#include <QDate>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <array>
#include <memory>
#include <vector>

namespace orvdb {

namespace {

// The code ties a company to its processes, accounts and entries, and also feeds the logo's random
// seed.
struct Company {
    int code;
    const char* name;
    const char* nit;
};
// Code 1 has a special part: writeEntries gives it the full number of lines and writeGroup adds up
// its amounts alone. Removing or renumbering it would leave those totals at zero.
constexpr std::array<Company, 3> kCompanies{{
    {1, "Confecciones Andinas S.A.S.", "900123456-7"},
    {2, "Transportes del Valle Ltda.", "800234567-1"},
    {3, "Alimentos La Sabana S.A.", "860345678-2"},
}};

// Code and sub1 together identify an account: 510506 appears twice among the debits, told apart by
// 01 and 02. The nature letter goes into each entry line as it stands.
struct Account {
    const char* code;
    const char* sub1;
    const char* name;
    char nature;
};
// Debit accounts (expenses) and credit accounts (payables, contributions, withholdings).
constexpr std::array<Account, 9> kDebits{{
    {"510506", "01", "SUELDOS", 'D'},
    {"510506", "02", "SUELDOS PERSONAL TEMPORAL", 'D'},
    {"510515", "01", "HORAS EXTRAS Y RECARGOS", 'D'},
    {"510527", "01", "AUXILIO DE TRANSPORTE", 'D'},
    {"510530", "01", "CESANTIAS", 'D'},
    {"510536", "01", "PRIMA DE SERVICIOS", 'D'},
    {"510539", "01", "VACACIONES", 'D'},
    {"510569", "01", "APORTES A ENTIDADES PROMOTORAS DE SALUD", 'D'},
    {"510570", "01", "APORTES A FONDOS DE PENSIONES", 'D'},
}};
// Each credit line draws from this list independently, so one group can hold the same account
// twice.
constexpr std::array<Account, 6> kCredits{{
    {"250505", "01", "SALARIOS POR PAGAR", 'C'},
    {"237005", "01", "APORTES A EPS", 'C'},
    {"238030", "01", "FONDOS DE CESANTIAS Y PENSIONES", 'C'},
    {"237006", "01", "APORTES ARL", 'C'},
    {"236505", "01", "RETENCION EN LA FUENTE SALARIOS", 'C'},
    {"261005", "01", "CESANTIAS CONSOLIDADAS", 'C'},
}};
// The whole text, number and name, is stored in the entry's cost centre column.
constexpr std::array<const char*, 5> kCostCentres{
    {"1001 ADMINISTRACION", "2001 PRODUCCION", "3001 VENTAS", "4001 LOGISTICA", "5001 CALIDAD"}};
struct Process {
    int code;
    const char* name;
};
// Every company gets all of these, so whatever process a group draws exists for its company.
constexpr std::array<Process, 5> kProcesses{{{1, "NOMINA QUINCENAL"},
                                             {2, "PRIMA DE SERVICIOS"},
                                             {3, "VACACIONES"},
                                             {4, "LIQUIDACION DEFINITIVA"},
                                             {5, "PROVISIONES"}}};
// Third parties related to contributions (health, pension funds, risk insurer, tax office).
constexpr std::array<const char*, 5> kRelated{{"800130907", "800229739", "860007336", "800256161", "800197268"}};

struct Country {
    int code;
    const char* name;
    const char* abbr;
    int currency;
};
// Codes and currencies are narrowed to 16 bits when written, so new values must stay at or below
// 32767.
constexpr std::array<Country, 5> kCountries{{{170, "COLOMBIA", "COL", 170},
                                             {862, "VENEZUELA", "VEN", 928},
                                             {218, "ECUADOR", "ECU", 840},
                                             {604, "PERU", "PER", 604},
                                             {591, "PANAMA", "PAN", 590}}};
// A zero marks the levels below the row's own: 170, 11, 0, 0 is a department, 170, 11, 1, 0 a
// municipality in it and 170, 11, 1, 2 a locality in that.
struct Division {
    int pais, dpto, mpio, loca;
    const char* name;
};
// Each municipality and locality has its parent rows in the list and each country used here is in
// kCountries; keep that so when adding rows, or a look-up would find a place with no parent.
constexpr std::array<Division, 19> kDivisions{{
    {170, 5, 0, 0, "ANTIOQUIA"},  {170, 5, 1, 0, "MEDELLIN"},         {170, 5, 88, 0, "BELLO"},
    {170, 5, 360, 0, "ITAGUI"},   {170, 11, 0, 0, "BOGOTA D.C."},     {170, 11, 1, 0, "BOGOTA D.C."},
    {170, 11, 1, 1, "USAQUEN"},   {170, 11, 1, 2, "CHAPINERO"},       {170, 11, 1, 3, "SANTA FE"},
    {170, 11, 1, 11, "SUBA"},     {170, 76, 0, 0, "VALLE DEL CAUCA"}, {170, 76, 1, 0, "CALI"},
    {170, 76, 520, 0, "PALMIRA"}, {170, 8, 0, 0, "ATLANTICO"},        {170, 8, 1, 0, "BARRANQUILLA"},
    {170, 8, 1, 1, "RIOMAR"},     {862, 1, 0, 0, "DISTRITO CAPITAL"}, {862, 1, 1, 0, "LIBERTADOR"},
    {218, 17, 0, 0, "PICHINCHA"},
}};

// Returns a reference into the query's parameters, so callers assign to value directly. The names
// belong to the current text, so the text has to be set first.
data::Param& p(data::SQuery& q, const char* name)
{
    return q.paramByName(QString::fromLatin1(name));
}

void run(data::SDatabase& db, const QString& sql)
{
    db.execSQL(sql);
}

// COUNT returns one row even for an empty table, so the field can be read without testing for the
// end. The table name is joined into the text and must come from code, not from input.
bool hasRows(data::SDatabase& db, const QString& table)
{
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral("SELECT COUNT(*) AS N FROM ") + table);
    q.open();
    return q.field(0).toI8() > 0;
}

}  // namespace

// Zero entries is allowed and means master data alone. One is refused because a single line can't
// balance a debit with a credit. The parsed date is returned, so the caller needs no second check.
rtl::TDateTime checkDemoOptions(const DemoOptions& o)
{
    if (o.entries != 0 && (o.entries < 2 || o.entries > 1000000))
        throw rtl::EDatabaseError(
            QStringLiteral("El número de movimientos debe ser 0 o estar entre 2 y 1000000: %1").arg(o.entries));
    const QDate d = QDate::fromString(o.date, QStringLiteral("yyyy-MM-dd"));
    // The length test comes on top of the parse, so only the full ten-character form passes.
    if (!d.isValid() || o.date.size() != 10)
        throw rtl::EDatabaseError(QStringLiteral("Fecha inválida (se espera aaaa-mm-dd): %1").arg(o.date));
    return rtl::encodeDate(d.year(), d.month(), d.day());
}

// The same company and seed give the same picture. It has its own generator, so drawing logos
// takes no numbers from the one that makes the entries. Seed 1 and company 2 start it at 7921;
// large seeds wrap around in unsigned arithmetic, which is well defined.
QByteArray demoLogoPng(int company, uint32_t seed)
{
    QRandomGenerator rng(seed * 7919u + static_cast<uint32_t>(company));
    QImage img(96, 48, QImage::Format_RGB32);
    const QColor base = QColor::fromHsv(static_cast<int>(rng.bounded(360u)), 160, 200);
    img.fill(Qt::white);
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(0, 36, 96, 12, base.darker(140));
    painter.setBrush(base);
    painter.setPen(Qt::NoPen);
    // The circle spans 4 to 32 in height, clear of the band that starts at 36.
    painter.drawEllipse(QPointF(24, 18), 14, 14);
    painter.setBrush(base.lighter(130));
    painter.drawRect(44, 8, 40, 8);
    painter.drawRect(44, 22, 28, 8);
    // Painting ends before the image is encoded, so no painter is still active on it when save
    // reads it.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return png;
}

namespace {

// What every row of the fixed tables carries: the audit user and time.
struct Audit {
    rtl::Variant user;
    rtl::Variant when;
};

// The query arrives with its connection set; this and the next two writers each replace its text,
// so they can share it one after another. The bound values are set again for every row.
void writePrograms(data::SQuery& q, const Audit& audit)
{
    q.setSQLText(QStringLiteral("INSERT INTO GN_PROGR (COD_PROG, NOM_PROG, ACT_USUA, ACT_HORA, ACT_ESTA) "
                                "VALUES (:P_COD_PROG, :P_NOM_PROG, :P_ACT_USUA, :P_ACT_HORA, 'A')"));
    for (const auto& [code, name] :
         {std::pair{"ONmIxtal", "INTERFAZ CONTABLE DE NOMINA"}, std::pair{"ONmLiqui", "LIQUIDACION DE NOMINA"},
          std::pair{"OGnUsuar", "ADMINISTRACION DE USUARIOS"}}) {
        p(q, "P_COD_PROG").value = QString::fromLatin1(code);
        p(q, "P_NOM_PROG").value = QString::fromLatin1(name);
        p(q, "P_ACT_USUA").value = audit.user;
        p(q, "P_ACT_HORA").value = audit.when;
        q.execSQL();
    }
}

// The countries and the political divisions of the geographic look-ups.
void writeGeography(data::SQuery& q, const Audit& audit)
{
    q.setSQLText(QStringLiteral(
        "INSERT INTO gn_paise (cod_pais, nom_pais, abr_pais, ind_pais, cod_mone, act_usua, act_hora, act_esta) "
        "VALUES (:P_COD_PAIS, :P_NOM_PAIS, :P_ABR_PAIS, :P_IND_PAIS, :P_COD_MONE, :P_ACT_USUA, :P_ACT_HORA, 'A')"));
    for (const Country& c : kCountries) {
        p(q, "P_COD_PAIS").value = rtl::Variant::fromI2(static_cast<int16_t>(c.code));
        p(q, "P_NOM_PAIS").value = QString::fromLatin1(c.name);
        p(q, "P_ABR_PAIS").value = QString::fromLatin1(c.abbr);
        // Colombia alone gets indicator 1, the other countries 0.
        p(q, "P_IND_PAIS").value = rtl::Variant::fromI4(c.code == 170 ? 1 : 0);
        p(q, "P_COD_MONE").value = rtl::Variant::fromI2(static_cast<int16_t>(c.currency));
        p(q, "P_ACT_USUA").value = audit.user;
        p(q, "P_ACT_HORA").value = audit.when;
        q.execSQL();
    }
    // The new text replaces the countries' statement and its parameters, so it has to wait until
    // the last country is written.
    q.setSQLText(QStringLiteral("INSERT INTO gn_divip (cod_pais, cod_dpto, cod_mpio, cod_loca, nom_mpio) "
                                "VALUES (:P_PAIS, :P_DPTO, :P_MPIO, :P_LOCA, :P_NOMBRE)"));
    for (const Division& d : kDivisions) {
        p(q, "P_PAIS").value = rtl::Variant::fromI2(static_cast<int16_t>(d.pais));
        p(q, "P_DPTO").value = rtl::Variant::fromI2(static_cast<int16_t>(d.dpto));
        p(q, "P_MPIO").value = rtl::Variant::fromI2(static_cast<int16_t>(d.mpio));
        p(q, "P_LOCA").value = rtl::Variant::fromI2(static_cast<int16_t>(d.loca));
        p(q, "P_NOMBRE").value = QString::fromLatin1(d.name);
        q.execSQL();
    }
}

// The companies with their logos, and each company's processes and chart of accounts.
void writeCompanies(data::SQuery& q, const Audit& audit, uint32_t seed, DemoSummary& sum)
{
    q.setSQLText(QStringLiteral(
        "INSERT INTO GN_EMPRE (COD_EMPR, NOM_EMPR, NIT_EMPR, PAI_EMPR, BMP_REPO, ACT_USUA, ACT_HORA, ACT_ESTA) "
        "VALUES (:P_COD_EMPR, :P_NOM_EMPR, :P_NIT_EMPR, 170, :P_BMP_REPO, :P_ACT_USUA, :P_ACT_HORA, 'A')"));
    // Declared as a blob because the value assigned below is a string, which alone would not mark
    // it as binary. It follows setSQLText, as the parameters belong to that text.
    q.params().add(QStringLiteral("P_BMP_REPO"), data::FieldType::Blob);
    for (const Company& c : kCompanies) {
        p(q, "P_COD_EMPR").value = rtl::Variant::fromI2(static_cast<int16_t>(c.code));
        p(q, "P_NOM_EMPR").value = QString::fromUtf8(c.name);
        p(q, "P_NIT_EMPR").value = QString::fromLatin1(c.nit);
        // Latin-1 turns a byte into the character of the same number, so the PNG's first byte 0x89
        // becomes U+0089. Decoding as UTF-8 would alter such bytes.
        p(q, "P_BMP_REPO").value = QString::fromLatin1(demoLogoPng(c.code, seed));
        p(q, "P_ACT_USUA").value = audit.user;
        p(q, "P_ACT_HORA").value = audit.when;
        q.execSQL();
        ++sum.companies;
    }

    q.setSQLText(QStringLiteral(
        "INSERT INTO NM_NCIPR (COD_EMPR, COD_IPRO, NOM_IPRO) VALUES (:P_COD_EMPR, :P_COD_IPRO, :P_NOM_IPRO)"));
    // Three companies by five processes make 15 rows.
    for (const Company& c : kCompanies)
        for (const Process& pr : kProcesses) {
            p(q, "P_COD_EMPR").value = rtl::Variant::fromI2(static_cast<int16_t>(c.code));
            p(q, "P_COD_IPRO").value = rtl::Variant::fromI2(static_cast<int16_t>(pr.code));
            p(q, "P_NOM_IPRO").value = QString::fromLatin1(pr.name);
            q.execSQL();
        }

    // The four further sub-accounts are the literal '0', and EntryWriter writes the same four
    // zeros, so an entry's account key matches a row of this chart.
    q.setSQLText(QStringLiteral(
        "INSERT INTO NM_NCMCO (COD_EMPR, COD_CUEN, SUB_CUE1, SUB_CUE2, SUB_CUE3, SUB_CUE4, SUB_CUE5, NOM_CUEN) "
        "VALUES (:P_COD_EMPR, :P_COD_CUEN, :P_SUB_CUE1, '0', '0', '0', '0', :P_NOM_CUEN)"));
    for (const Company& c : kCompanies) {
        // Reset for each company, so the summary ends with the accounts of one chart, 9 + 6 = 15,
        // and not the 45 rows written.
        sum.accounts = 0;
        // The two arrays differ in length and so in type; pointers to their first elements let one
        // loop serve both. The length is then picked by comparing the pointer, so a third list
        // would need its own case there.
        for (const auto* list : {&kDebits[0], &kCredits[0]}) {
            const size_t count = list == &kDebits[0] ? kDebits.size() : kCredits.size();
            for (size_t i = 0; i < count; ++i) {
                p(q, "P_COD_EMPR").value = rtl::Variant::fromI2(static_cast<int16_t>(c.code));
                p(q, "P_COD_CUEN").value = QString::fromLatin1(list[i].code);
                p(q, "P_SUB_CUE1").value = QString::fromLatin1(list[i].sub1);
                p(q, "P_NOM_CUEN").value = QString::fromLatin1(list[i].name);
                q.execSQL();
                ++sum.accounts;
            }
        }
    }
}

// The entries' observation: "NOMINA PRIMERA|SEGUNDA QUINCENA <MES> <año>" of the date.
QString entriesNote(const QDate& qd)
{
    // Indexed with month - 1, which needs a valid date; checkDemoOptions has refused any other
    // before this runs.
    static const char* const kMonths[] = {"ENERO", "FEBRERO", "MARZO",      "ABRIL",   "MAYO",      "JUNIO",
                                          "JULIO", "AGOSTO",  "SEPTIEMBRE", "OCTUBRE", "NOVIEMBRE", "DICIEMBRE"};
    // Days 1 to 15 are the first half: 2024-03-15 gives "NOMINA PRIMERA QUINCENA MARZO 2024" and
    // the 16th gives SEGUNDA.
    return QStringLiteral("NOMINA %1 %2 %3")
        .arg(qd.day() <= 15 ? QStringLiteral("PRIMERA QUINCENA") : QStringLiteral("SEGUNDA QUINCENA"),
             QString::fromLatin1(kMonths[qd.month() - 1]))
        .arg(qd.year());
}

// Lines of NM_DNCMO written in multi-row inserts of up to 100 rows (fewer where the dialect's
// statement holds fewer): one round trip per batch instead of per row, one prepared statement per
// batch size.
class EntryWriter {
public:
    // With a dialect limit of 90 rows the batch is 90, with 500 it is 100. The statement list has
    // one slot more than the batch, so it can be indexed by the row count itself; slot 0 stays
    // empty.
    EntryWriter(data::SDatabase& db, rtl::Variant date, QString note, DemoSummary& sum)
        : m_db(db), m_batch(qMin(100, db.dialect().multiRowInsertLimit(kColumns))), m_date(std::move(date)),
          m_note(std::move(note)), m_sum(sum), m_statements(static_cast<size_t>(m_batch) + 1)
    {
        m_pending.reserve(static_cast<size_t>(m_batch));
    }

    // Queues the line and sends the batch once it is full. The account is kept as a pointer, so it
    // must live until the flush; the constant tables do. A failing insert therefore surfaces on
    // the line that fills a batch, not on the one at fault.
    void write(int company, const Account& a, int64_t cents, const QString& centre, double third,
               const QString& related, int process)
    {
        m_pending.push_back(Line{company, &a, cents, centre, third, related, process});
        if (static_cast<int>(m_pending.size()) == m_batch)
            flush();
    }

    // Must be called once after the last write, as no destructor does it and a partial batch would
    // be lost. With batches of 100, 250 lines go out as 100, 100 and 50 and need two prepared
    // statements.
    void flush()
    {
        // With nothing queued there is no statement to build, since an insert needs at least one
        // row.
        if (m_pending.empty())
            return;
        data::SQuery& st = statementFor(static_cast<int>(m_pending.size()));
        for (size_t k = 0; k < m_pending.size(); ++k) {
            const Line& l = m_pending[k];
            const int at = static_cast<int>(k) * kColumns;  // parameters in the order of the text
            st.params()[at + 0].value = rtl::Variant::fromI2(static_cast<int16_t>(l.company));
            st.params()[at + 1].value = m_date;
            st.params()[at + 2].value = m_note;
            st.params()[at + 3].value = QString::fromLatin1(l.account->code);
            st.params()[at + 4].value = QString::fromLatin1(l.account->sub1);
            // Currency counts ten-thousandths, so cents are multiplied by 100: 50000 cents become
            // 5000000, which is 500.00. Whole numbers throughout keep the balance exact.
            st.params()[at + 5].value = rtl::Variant::fromCurrency(rtl::Currency::fromScaled(l.cents * 100));
            st.params()[at + 6].value = l.centre;
            st.params()[at + 7].value = rtl::Variant::fromDouble(l.third);
            st.params()[at + 8].value = l.related;
            st.params()[at + 9].value = QString(QLatin1Char(l.account->nature));
            st.params()[at + 10].value = rtl::Variant::fromI2(static_cast<int16_t>(l.process));
        }
        st.execSQL();
        // Counted after the insert succeeded, and for all companies, unlike the totals kept by
        // writeGroup.
        m_sum.entries += static_cast<qint64>(m_pending.size());
        m_pending.clear();
    }

private:
    // The insert names 15 columns, but four are literal zeros and take no parameter. This number
    // sets the batch limit and the offsets in flush, so it must equal the placeholders of a row.
    static constexpr int kColumns = 11;  // bound values a line
    struct Line {
        int company;
        const Account* account;
        int64_t cents;
        QString centre;
        double third;
        QString related;
        int process;
    };

    // Builds the insert for this row count on first use and keeps it for later batches of the same
    // size. Row counts run from 1 to m_batch.
    data::SQuery& statementFor(int rows)
    {
        std::unique_ptr<data::SQuery>& st = m_statements[static_cast<size_t>(rows)];
        if (!st) {
            QStringList values;
            // The row number replaces every %1 in the tuple, so row 0 has :E0, :F0 and so on, and
            // no name repeats within the statement.
            for (int k = 0; k < rows; ++k)
                values << QStringLiteral(
                              "(:E%1, :F%1, :O%1, :C%1, :S%1, '0', '0', '0', '0', :V%1, :R%1, :T%1, :L%1, :N%1, :I%1)")
                              .arg(k);
            st = std::make_unique<data::SQuery>();
            st->setConnection(&m_db);
            st->setSQLText(m_db.dialect().multiRowInsert(QStringLiteral("NM_DNCMO"),
                                                         QStringLiteral("COD_EMPR, FEC_PROC, OBS_ERVA, COD_CUEN, "
                                                                        "SUB_CUE1, SUB_CUE2, SUB_CUE3, SUB_CUE4, "
                                                                        "SUB_CUE5, VAL_TRAN, CCO_RELA, COD_TERC, "
                                                                        "COD_TREL, NAT_TRAN, COD_IPRO"),
                                                         values));
            // The amounts are declared as Currency after the text is set, as the parameters belong
            // to that text.
            for (int k = 0; k < rows; ++k)
                st->params().add(QStringLiteral("V%1").arg(k), data::FieldType::Currency);
        }
        return *st;
    }

    data::SDatabase& m_db;
    // Declared before m_statements, whose size is computed from it; members are initialised in
    // this order.
    const int m_batch;
    const rtl::Variant m_date;
    const QString m_note;
    // The caller's summary, which writeGroup also updates, so it must outlive the writer.
    DemoSummary& m_sum;
    std::vector<Line> m_pending;
    // The index is the number of rows in the insert; an empty slot is a size not used yet.
    std::vector<std::unique_ptr<data::SQuery>> m_statements;
};

// One group of `size` lines for an employee: a debit of the gross amount and credits that split
// it to the cent, so the group balances. The first company's amounts are added to the summary.
void writeGroup(EntryWriter& out, QRandomGenerator& rng, const Company& c, int size, DemoSummary& sum)
{
    // The order of the draws is part of the result: the same seed and options repeat the same
    // data, and one draw added or moved changes everything after it.
    const Account& debit = kDebits[rng.bounded(static_cast<quint32>(kDebits.size()))];
    const QString centre = QString::fromLatin1(kCostCentres[rng.bounded(static_cast<quint32>(kCostCentres.size()))]);
    // From 1000000 to 98999999, which a double holds exactly, so the text made from it below has
    // the same digits.
    const double employee = 1000000.0 + rng.bounded(98000000u);  // cédula-like id
    const int process = kProcesses[rng.bounded(static_cast<quint32>(kProcesses.size()))].code;
    const int64_t gross = 50000 + static_cast<int64_t>(rng.bounded(450000000u));  // cents: 500.00 .. 4 500 500.00
    // On the debit line the related party is the employee; the credit lines draw theirs from
    // kRelated.
    out.write(c.code, debit, gross, centre, employee, QString::number(static_cast<qint64>(employee)), process);
    int64_t left = gross;
    for (int k = 1; k < size; ++k) {
        const Account& credit = kCredits[rng.bounded(static_cast<quint32>(kCredits.size()))];
        // Each credit takes 40 to 89 percent of what is left and the last takes the rest,
        // including cents dropped by the division. With 100000 cents and four lines, 60 percent
        // gives 60000, then 50 percent of 40000 gives 20000, and the last gets 20000. The smallest
        // gross still leaves something for every line.
        const int64_t part = k == size - 1 ? left : left * (40 + static_cast<int64_t>(rng.bounded(50u))) / 100;
        left -= part;
        out.write(c.code, credit, part, centre, employee,
                  QString::fromLatin1(kRelated[rng.bounded(static_cast<quint32>(kRelated.size()))]), process);
        if (c.code == 1)
            sum.creditCents += part;
    }
    if (c.code == 1) {
        sum.debitCents += gross;
        sum.entriesFirst += size;
    }
}

// Entries: one group per employee concept of two to four lines, so every group (and so the
// date) balances; the first company gets `entries` lines, the others a tenth (at least 2).
void writeEntries(data::SDatabase& db, const DemoOptions& o, rtl::TDateTime date, QRandomGenerator& rng,
                  DemoSummary& sum)
{
    // One writer serves all companies, so a batch may hold the end of one company and the start of
    // the next.
    EntryWriter out(db, rtl::Variant::fromDate(date),
                    entriesNote(QDate::fromString(o.date, QStringLiteral("yyyy-MM-dd"))), sum);
    for (const Company& c : kCompanies) {
        // 1000 entries give the other companies 100 each, 1200 lines in all; 5 entries give them 2
        // each, since a tenth would be 0. Zero stays zero for everyone.
        int64_t remaining = c.code == 1 ? o.entries : (o.entries == 0 ? 0 : qMax(2, o.entries / 10));
        while (remaining > 0) {
            int size = 2 + static_cast<int>(rng.bounded(3u));  // 2..4 lines
            // What remains is at least 2 here, because the start is 0 or at least 2 and the step
            // below never leaves 1, so the cut group still has a debit and a credit.
            if (size > remaining)
                size = static_cast<int>(remaining);
            // With 3 left and a size of 2 the group becomes 3; with 5 left and a size of 4 it
            // becomes 5.
            if (remaining - size == 1)
                ++size;  // a single line left over could not balance
            writeGroup(out, rng, c, size, sum);
            remaining -= size;
        }
    }
    out.flush();
}

}  // namespace

// Checks and refusals come first, then all writing happens in one transaction, so the database
// ends with the full set or as it was. The summary is returned after the commit.
DemoSummary fillDemoData(data::SDatabase& db, const DemoOptions& o)
{
    // Before the connection is opened, so wrong options fail without touching the database.
    const rtl::TDateTime date = checkDemoOptions(o);
    db.ensureConnected();
    // The company table stands for all of them: rows in the others alone don't stop the run.
    if (!o.replace && hasRows(db, QStringLiteral("GN_EMPRE")))
        throw rtl::EDatabaseError(QStringLiteral(
            "La base de datos ya tiene empresas; use --replace para reemplazar los datos de demostración"));
    DemoSummary sum;
    // A single generator runs through the entries of all companies in turn, so the lines of the
    // later ones depend on how many the first one had.
    QRandomGenerator rng(o.seed);
    // Audit time: 18:00 of the date.
    const Audit audit{rtl::Variant(QStringLiteral("DEMO")), rtl::Variant::fromDate(date + 0.75)};

    db.startTransaction();
    try {
        // The tables are emptied whole, whatever their rows came from. The order is the reverse of
        // the writing below, so entries go before the accounts, processes and companies they name.
        // Being inside the transaction, the deletions are undone if a later insert fails.
        if (o.replace) {
            for (const char* t : {"NM_DNCMO", "NM_NCMCO", "NM_NCIPR", "GN_EMPRE", "gn_divip", "gn_paise", "GN_PROGR"})
                run(db, QStringLiteral("DELETE FROM ") + QString::fromLatin1(t));
        }
        data::SQuery q;
        q.setConnection(&db);
        writePrograms(q, audit);
        writeGeography(q, audit);
        writeCompanies(q, audit, o.seed, sum);
        // writeEntries flushes its last batch before it returns, so the commit that follows covers
        // every line.
        writeEntries(db, o, date, rng, sum);
        db.commit();
    } catch (...) {
        // The transaction may already be over, for example if commit itself failed, so rollback
        // runs just when one is open. An error from rollback is swallowed so that the caller gets
        // the first exception, which tells the cause.
        if (db.inTransaction()) {
            try {
                db.rollback();
            } catch (...) {
            }
        }
        throw;
    }
    return sum;
}

}  // namespace orvdb
