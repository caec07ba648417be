// The late-bound methods and the providers of the application server.
#include "server/methods.h"

#include "rpc/jsonrpc.h"
#include "rpc/providercodec.h"
#include "rpc/requests.h"
#include "rpc/variantcodec.h"
#include "rtl/datetime.h"
#include "rtl/text.h"
#include "server/allowlist.h"
#include "server/appserver.h"
#include "server/secrets.h"

#include <QJsonObject>
#include <cstdio>

namespace server {

using data::FieldType;
using rpc::ArgKind;
using rpc::RpcError;
using rtl::Variant;

namespace {

// The cast is unchecked: whoever calls the dispatcher with these methods must pass a ServerCall as
// the context, since each handler that needs the session reaches it through here.
ServerCall& callOf(rpc::CallContext& c)
{
    return static_cast<ServerCall&>(c);
}

// An integer element of an argument array; kInvalidParams naming the method otherwise.
int intElement(const Variant& v, const char* method, const char* what)
{
    // A value of another kind skips the conversion, and a conversion that throws is swallowed, so
    // both fall through to the one error below and the caller has a single failure to expect.
    try {
        if (v.isNumeric() || v.isText())
            return v.toI4();
    } catch (const rtl::Exception&) {
    }
    // For Progreso with a bad first element the text reads "Progreso: la empresa debe ser un
    // entero". requiredInt passes a parameter's name in place of the method's.
    throw RpcError(rpc::kInvalidParams,
                   QStringLiteral("%1: %2 debe ser un entero").arg(QString::fromUtf8(method), QString::fromUtf8(what)));
}

// Null becomes the empty string, so the callers compare and bind it like an empty code instead of
// handling null apart.
QString textElement(const Variant& v)
{
    return v.isNull() ? QString() : v.toText();
}

// Text from outside, fit for one line of the request log.
QString logSafe(const QString& s, int max = 160)
{
    // The text is cut first and cleaned after. Control characters turn into spaces, so a line
    // break in client text cannot start a second log line. With the default limit, 200 characters
    // give the first 160 plus "...", 163 in all.
    QString out;
    for (QChar c : s.left(max))
        out.append(c.unicode() < 32 || c.unicode() == 127 ? QChar(u' ') : c);
    return s.size() > max ? out + QStringLiteral("...") : out;
}

// ---- ProgramLogin ----------------------------------------------------------------------------

Variant programLogin(AppServer& app, ServerCall& call, std::vector<Variant>& a)
{
    // The login array comes in a[0]; the message goes out in a[2], and the result is 0 for
    // accepted or 1 for refused. a[1] is left as it came.
    const Variant& login = a[0];
    // A refusal here is a normal answer (result 1 and a message), not an RpcError, so the client
    // can show the text to the user.
    auto refuse = [&](const QString& message) {
        a[2] = Variant(message);
        return Variant::fromI4(1);
    };
    // Checked before anything else because the elements are read by index below.
    if (login.size() != rpc::LoginRequest::Count)
        return refuse(QStringLiteral("Datos de inicio de sesión incompletos: se esperan 9 elementos y llegaron %1")
                          .arg(login.size()));
    // The code is normalised and then compared directly, so the session has to hold its user in
    // the same normalised form.
    const QString user = normalizedCode(textElement(login[rpc::LoginRequest::User]));
    if (user != call.session.user)
        return refuse(QStringLiteral("El usuario %1 no es el de la sesión").arg(user));
    // The session was opened with this user's password: checking it again here would only give
    // password guessers a second door, so the password element is not verified.
    int company = 0;
    // A company that cannot be converted must end as a refusal like the others; without the catch
    // the exception would leave the method.
    try {
        company = login[rpc::LoginRequest::Company].toI4();
    } catch (const rtl::Exception&) {
        return refuse(QStringLiteral("La empresa de los datos de inicio de sesión no es un entero"));
    }
    if (company != call.session.company)
        return refuse(
            QStringLiteral("La empresa %1 no es la de la sesión (%2)").arg(company).arg(call.session.company));
    // The statement below upper-cases and right-trims the column, so the bound program has to be
    // normalised too or a registered one would not be found.
    const QString program = normalizedCode(textElement(login[rpc::LoginRequest::Program]));
    auto p = app.run(QStringLiteral("SELECT COUNT(*) FROM GN_PROGR WHERE UPPER(RTRIM(COD_PROG)) = :P_COD_PROG"),
                     {{QStringLiteral("P_COD_PROG"), FieldType::String, Variant(program)}}, true);
    // An empty name is refused whatever the count says, which keeps a blank COD_PROG row from
    // matching it.
    if (program.isEmpty() || p->eof() || p->field(0).toI8() == 0)
        return refuse(QStringLiteral("Programa no registrado: %1").arg(program));
    // Reached only when every check has passed: a refused login leaves the session's program as it
    // was.
    app.sessions().setProgram(call.session.id, program);
    a[2] = Variant(QString());
    return Variant::fromI4(0);
}

// ---- Progreso --------------------------------------------------------------------------------

Variant progreso(AppServer& app, ServerCall& call, std::vector<Variant>& a)
{
    const Variant& req = a[0];
    using E = rpc::ProcessRequest;
    // The size is checked before the elements are read by position; a wrong count is an error of
    // the call, not a result of 1.
    if (req.size() != E::Count)
        throw RpcError(rpc::kInvalidParams, QStringLiteral("Progreso espera [empresa, sesión, programa, usuario]"));
    const int company = intElement(req[E::Company], "Progreso", "la empresa");
    const int session = intElement(req[E::Session], "Progreso", "la sesión");
    const QString program = normalizedCode(textElement(req[E::Program]));
    const QString user = normalizedCode(textElement(req[E::User]));
    // The results of these three calls are not looked at, so they can stop the request only by
    // throwing. They come before the query so that its key is already known to be the session's
    // own.
    app.requireCompany(call, company);
    app.requireOwnSession(call, session);
    app.requireOwnUser(call, user);
    auto q = app.run(
        QStringLiteral(
            "SELECT NRO_REGI, NUM_RGPR FROM GN_RGPRO WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO "
            "AND UPPER(RTRIM(COD_PROG)) = :PST_COD_PROG AND UPPER(RTRIM(COD_USUA)) = :PST_COD_USUA"),
        {{QStringLiteral("PSM_COD_EMPR"), FieldType::SmallInt, Variant::fromI2(static_cast<int16_t>(company))},
         {QStringLiteral("PIN_RMT_IPRO"), FieldType::Integer, Variant::fromI4(session)},
         {QStringLiteral("PST_COD_PROG"), FieldType::String, Variant(program)},
         {QStringLiteral("PST_COD_USUA"), FieldType::String, Variant(user)}},
        true);
    // A run with no record yet is not an error: the answer is then 0 of 0.
    int processed = 0, total = 0;
    if (!q->eof()) {
        // Either count may still be null in the record and is then reported as 0.
        const Variant n = q->field(0), t = q->field(1);
        processed = n.isNull() ? 0 : n.toI4();
        total = t.isNull() ? 0 : static_cast<int>(t.toI8());
    }
    // The company and session go back with the counts. A row with NRO_REGI 40 and NUM_RGPR 120
    // answers 40 processed of a total of 120.
    a[1] = rpc::ProgressAnswer{company, session, processed, total}.toVariant();
    a[2] = Variant(QString());
    return Variant::fromI4(0);
}

// ---- CancelarProceso -------------------------------------------------------------------------

// Asks the session's running process to stop: [company, session, program, user] like Progreso.
// The output says what happens: "cancelando" (it stops before sending), "enviando" (sending has
// begun: the run finishes), "terminado" (it had ended) or "sin proceso".
Variant cancelarProceso(AppServer& app, ServerCall& call, std::vector<Variant>& a)
{
    // The four elements must be present, but the program is not read: the run is found by company
    // and session number alone.
    const Variant& req = a[0];
    using E = rpc::ProcessRequest;
    if (!req.isArray() || req.size() != E::Count)
        throw RpcError(rpc::kInvalidParams,
                       QStringLiteral("CancelarProceso espera [empresa, sesión, programa, usuario]"));
    const int company = intElement(req[E::Company], "CancelarProceso", "la empresa");
    const int session = intElement(req[E::Session], "CancelarProceso", "la sesión");
    // Ownership is settled before the UPDATE, which would otherwise mark another session's run.
    app.requireCompany(call, company);
    app.requireOwnSession(call, session);
    app.requireOwnUser(call, normalizedCode(textElement(req[E::User])));
    // The same binds serve the UPDATE and the SELECT after it, so both look at the same record.
    const std::vector<Bind> key = {
        {QStringLiteral("PSM_COD_EMPR"), FieldType::SmallInt, Variant::fromI2(static_cast<int16_t>(company))},
        {QStringLiteral("PIN_RMT_IPRO"), FieldType::Integer, Variant::fromI4(session)}};
    // One statement decides between the cancel and the engine's start of sending (which only
    // goes on while the record is not marked "C"), so that they never both win.
    auto u =
        app.run(QStringLiteral(
                    "UPDATE GN_RGPRO SET RES_RGPR = 'C' WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"
                    " AND RES_RGPR = 'P' AND DES_RGPR NOT IN ('Enviando al servicio contable', 'Guardando respuesta')"),
                key, false);
    // This stands when the UPDATE marked the record, and also when the record turns out to be
    // marked "C" already: asking twice gives the same answer.
    QString state = QStringLiteral("cancelando");
    // No row changed can mean several things, so the record is read again to tell them apart. No
    // record gives "sin proceso"; "P" means the description filter held the UPDATE back, hence
    // "enviando"; any mark other than "P" or "C" gives "terminado". The values are trimmed because
    // a fixed-width column may come padded.
    if (u->rowsAffected() == 0) {
        auto q = app.run(
            QStringLiteral(
                "SELECT RES_RGPR, DES_RGPR FROM GN_RGPRO WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"),
            key, true);
        if (q->eof())
            state = QStringLiteral("sin proceso");
        else if (rtl::trim(q->field(0).rawText()) == QLatin1String("P"))
            state = QStringLiteral("enviando");
        else if (rtl::trim(q->field(0).rawText()) != QLatin1String("C"))
            state = QStringLiteral("terminado");
    }
    a[1] = Variant(state);
    a[2] = Variant(QString());
    return Variant::fromI4(0);
}

// ---- EjecutarSQL -----------------------------------------------------------------------------

Variant ejecutarSql(AppServer& app, ServerCall& call, std::vector<Variant>& a)
{
    // The client's text only selects a statement. What runs further down is the server's own copy
    // from cleanupStatements(), with the other four elements as bound values.
    const Variant& in = a[0];
    if (in.size() != 5 || !in[0].isText())
        throw RpcError(rpc::kInvalidParams,
                       QStringLiteral("EjecutarSQL espera [sentencia, empresa, número, usuario, programa]"));
    // Gives the position in the list, or a negative number when nothing matches; the position is
    // used twice below.
    const int which = matchStatement(in[0].rawText(), cleanupStatements());
    if (which < 0) {
        // The log gets the start of the statement on one line, while the client gets only the
        // general refusal.
        std::fprintf(stderr, "onmixtal-server: EjecutarSQL rechazó una sentencia (sesión %d): %s\n", call.session.id,
                     logSafe(in[0].rawText().simplified()).toUtf8().constData());
        throw RpcError(rpc::kStatementRefused,
                       QStringLiteral("Sentencia no permitida: EjecutarSQL solo ejecuta las sentencias de limpieza del "
                                      "registro de errores y del registro del proceso"));
    }
    const int company = intElement(in[1], "EjecutarSQL", "la empresa");
    const int number = intElement(in[2], "EjecutarSQL", "el número de registro");
    const QString user = textElement(in[3]);
    const QString program = textElement(in[4]);
    // These checks stand outside the try block, so a refusal by them reaches the client as an
    // error and not as a result of 1.
    app.requireCompany(call, company);
    app.requireOwnSession(call, number);
    app.requireOwnUser(call, user);
    // The statement at position 2 names its number parameter differently from the others. This
    // ties the code to the order of cleanupStatements(): moving an entry there means changing the
    // test here.
    const QString numberParam = which == 2 ? QStringLiteral("PIN_RMT_IPRO") : QStringLiteral("PIN_RMT_LOGP");
    // A database failure becomes result 1 with the database's message in a[2]; other exceptions go
    // on to the caller.
    try {
        app.run(cleanupStatements().at(which),
                {{QStringLiteral("PSM_COD_EMPR"), FieldType::SmallInt, Variant::fromI2(static_cast<int16_t>(company))},
                 {numberParam, FieldType::Integer, Variant::fromI4(number)},
                 {QStringLiteral("PST_COD_USUA"), FieldType::String, Variant(user)},
                 {QStringLiteral("PST_COD_PROG"), FieldType::String, Variant(program)}},
                false);
    } catch (const rtl::EDatabaseError& e) {
        a[2] = Variant(e.message());
        return Variant::fromI4(1);
    }
    a[2] = Variant(QString());
    return Variant::fromI4(0);
}

// ---- DiviPol ---------------------------------------------------------------------------------

Variant diviPol(AppServer& app, ServerCall&, std::vector<Variant>& a)
{
    // The request is a path of codes from the country down, and the answer in a[1] has one name
    // for each code sent: two codes give the country and the department.
    const Variant& req = a[0];
    // The upper bound also protects the four-element arrays below, which are indexed by the
    // request's position.
    if (req.size() < 1 || req.size() > 4)
        throw RpcError(rpc::kInvalidParams,
                       QStringLiteral("DiviPol espera [país, departamento, municipio, localidad] (de 1 a 4 códigos)"));
    // Codes not sent stay 0, and a null code counts as 0 too.
    int code[4] = {0, 0, 0, 0};
    static const char* what[4] = {"el país", "el departamento", "el municipio", "la localidad"};
    for (size_t i = 0; i < req.size(); ++i) {
        code[i] = req[i].isNull() ? 0 : intElement(req[i], "DiviPol", what[i]);
        // Has to come before the narrowing to 16 bits, where 65537 would turn into 1 and find the
        // wrong place.
        if (code[i] < INT16_MIN || code[i] > INT16_MAX)
            throw RpcError(rpc::kInvalidParams,
                           QStringLiteral("DiviPol: %1 debe ser un entero de 16 bits").arg(QString::fromUtf8(what[i])));
    }
    // An unknown place is a result of 1 with a message; only malformed requests throw.
    auto fail = [&](const QString& message) {
        a[2] = Variant(message);
        return Variant::fromI4(1);
    };
    rtl::VariantArray names;
    auto sm = [](int v) { return Variant::fromI2(static_cast<int16_t>(v)); };
    // The country has a table of its own and is looked up first, so an unknown one ends the call
    // before gn_divip is read.
    auto p = app.run(QStringLiteral("SELECT nom_pais FROM gn_paise WHERE cod_pais = :P_COD_PAIS"),
                     {{QStringLiteral("P_COD_PAIS"), FieldType::SmallInt, sm(code[0])}}, true);
    if (p->eof())
        return fail(QStringLiteral("País no existe: %1").arg(code[0]));
    names.push_back(Variant(rtl::trim(textElement(p->field(0)))));
    // Department, municipality and locality rows of gn_divip: (d, 0, 0), (d, m, 0), (d, m, l).
    for (size_t level = 1; level < req.size(); ++level) {
        // With locality 0 the key would be (d, m, 0), the municipality's own row, and its name
        // would come back as the locality's. An empty name keeps the answer as long as the
        // request.
        if (level == 3 && code[3] == 0) {
            names.push_back(Variant(QString()));  // no locality asked for
            continue;
        }
        // Levels below the current one are held at 0. For [1, 5, 2, 7] the passes look up (5, 0,
        // 0), (5, 2, 0) and (5, 2, 7), all within country 1.
        const int d = code[1];
        const int m = level >= 2 ? code[2] : 0;
        const int l = level >= 3 ? code[3] : 0;
        auto q = app.run(
            QStringLiteral("SELECT nom_mpio FROM gn_divip WHERE cod_pais = :P_COD_PAIS AND cod_dpto = :P_COD_DPTO "
                           "AND cod_mpio = :P_COD_MPIO AND cod_loca = :P_COD_LOCA"),
            {{QStringLiteral("P_COD_PAIS"), FieldType::SmallInt, sm(code[0])},
             {QStringLiteral("P_COD_DPTO"), FieldType::SmallInt, sm(d)},
             {QStringLiteral("P_COD_MPIO"), FieldType::SmallInt, sm(m)},
             {QStringLiteral("P_COD_LOCA"), FieldType::SmallInt, sm(l)}},
            true);
        // The tests on d and m matter even when a row is found: [1, 5, 0] looks up (5, 0, 0) at
        // level 2, which is the department's row, and must answer "Municipio no existe: 1-5-0".
        if (q->eof() || (level == 1 && d <= 0) || (level == 2 && m <= 0)) {
            static const char* label[4] = {"", "Departamento", "Municipio", "Localidad"};
            QStringList key;
            // The key shows the codes down to the level that failed and leaves out the deeper
            // ones.
            for (size_t k = 0; k <= level; ++k)
                key << QString::number(code[k]);
            return fail(QStringLiteral("%1 no existe: %2").arg(QLatin1String(label[level]), key.join(u'-')));
        }
        names.push_back(Variant(rtl::trim(textElement(q->field(0)))));
    }
    // Set only once every level was found, so a failed call never hands out a partial list of
    // names.
    a[1] = Variant::array(std::move(names));
    a[2] = Variant(QString());
    return Variant::fromI4(0);
}

// ---- providers -------------------------------------------------------------------------------

const data::Param* findParam(const data::ProviderRequest& r, const char* name)
{
    // The first match wins, without regard to case. The pointer leads into the request's own list,
    // so it is good only while the request lives; null means the parameter was not sent.
    for (const data::Param& p : r.params)
        if (p.name.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

// Missing, sent without a value and null are one and the same error here; a value that is no
// integer gets intElement's message instead.
int requiredInt(const data::ProviderRequest& r, const char* name)
{
    const data::Param* p = findParam(r, name);
    if (!p || !p->assigned() || p->value.isNull())
        throw RpcError(rpc::kInvalidParams,
                       QStringLiteral("El proveedor %1 necesita el parámetro %2").arg(r.provider, QLatin1String(name)));
    return intElement(p->value, name, "el valor");
}

// For providers whose SQL is written in this file: blank text passes, anything else is refused
// rather than ignored.
void refuseCommandText(const data::ProviderRequest& r)
{
    if (!rtl::trim(r.commandText).isEmpty())
        throw RpcError(rpc::kStatementRefused,
                       QStringLiteral("El proveedor %1 no acepta sentencias del cliente").arg(r.provider));
}

// Writes a provider's answer while its rows are read: no row is held, only the answer's text.
class AnswerWriter : public data::RowSink {
public:
    // The row limit is read once here and holds for the whole answer.
    AnswerWriter(AppServer& app, const QString& provider) : m_provider(provider), m_maxRows(app.settings().maxRows) {}

    // Must come before the first row(): it opens the object and the "rows" array, which stay open
    // until finish(), and keeps the field types that row() needs.
    void columns(const data::FieldDefs& fields) override
    {
        // The query gives each column the name the statement spells (dialect.h, columnName).
        m_fields = fields;
        // The finished text has the form {"fields": ..., "rows": [[...], [...]]}, each row an
        // array in the order of the fields.
        m_w.beginObject();
        m_w.key("fields");
        rpc::writeProviderFields(m_w, m_fields);
        m_w.key("rows");
        m_w.beginArray();
    }

    // `cells` must hold one cell for each field given to columns(), as the loop runs over the
    // fields and takes each cell's type from there.
    void row(const data::StreamCell* cells) override
    {
        // The row is counted before the test: with a limit of 1000, row 1000 is written and row
        // 1001 throws. The client then gets the error and no shortened list, since the text so far
        // goes away with the writer.
        if (++m_rows > static_cast<size_t>(m_maxRows))
            throw RpcError(rpc::kLimitExceeded,
                           QStringLiteral("La respuesta del proveedor %1 tiene más de %2 filas, el límite del servidor "
                                          "([Limits] MaxRows, --max-rows)")
                               .arg(m_provider)
                               .arg(m_maxRows));
        // Space is asked for at the first row only, so an answer without rows does not take it.
        if (m_rows == 1)
            m_w.reserve(4096);
        m_w.beginArray();
        for (size_t c = 0; c < m_fields.size(); ++c)
            rpc::writeProviderCell(m_w, m_fields[c].type, cells[c]);
        m_w.endArray();
    }

    // Closes what columns() opened, without checking that it ran, so columns() is needed even for
    // a result with no rows. Call it once, after the last row: it takes the text out of the
    // writer.
    std::string finish()
    {
        m_w.endArray();
        m_w.endObject();
        return m_w.take();
    }

private:
    QString m_provider;
    int m_maxRows;
    // Kept from columns() because row() receives bare cells.
    data::FieldDefs m_fields;
    rpc::JsonWriter m_w;
    size_t m_rows = 0;
};

// The common end of every provider. An exception from the query or the row limit passes through
// before finish(), so half an answer is never returned.
std::string answerOf(AppServer& app, const QString& provider, const QString& sql, const std::vector<Bind>& binds)
{
    AnswerWriter out(app, provider);
    app.stream(sql, binds, out);
    return out.finish();
}

// A provider statement the client sent that is not one of the provider's own: logged and refused.
[[noreturn]] void refuseStatement(const ServerCall& call, const data::ProviderRequest& r, const QString& name)
{
    // Logged before the throw, with the session's number and the shortened statement; the client
    // is told only the provider's name.
    std::fprintf(stderr, "onmixtal-server: %s rechazó una sentencia (sesión %d): %s\n", name.toUtf8().constData(),
                 call.session.id, logSafe(r.commandText.simplified()).toUtf8().constData());
    throw RpcError(rpc::kStatementRefused, QStringLiteral("Sentencia no permitida para el proveedor %1").arg(name));
}

// Narrows without a range check, so callers first hold the value against the session's company.
Variant smallInt(int v)
{
    return Variant::fromI2(static_cast<int16_t>(v));
}

// The entries of the process form: the entries statement, for the session's company and a date.
std::string entriesProvider(AppServer& app, ServerCall& call, const data::ProviderRequest& r, const QString& name)
{
    // As in EjecutarSQL, the client's text is only compared; the statement run at the end is the
    // server's own.
    if (matchStatement(r.commandText, {entriesStatement()}) < 0)
        refuseStatement(call, r, name);
    // This provider's parameters have no underscore after the prefix (PSMCOD_EMPR), unlike
    // PSM_COD_EMPR in the others. The names must agree with the placeholders of the entries
    // statement.
    const int company = requiredInt(r, "PSMCOD_EMPR");
    if (company != call.session.company)
        throw RpcError(
            rpc::kForbidden,
            QStringLiteral("La empresa %1 no es la de la sesión (%2)").arg(company).arg(call.session.company));
    const data::Param* date = findParam(r, "PDTFEC_PROC");
    if (!date || !date->assigned() || date->value.isNull())
        throw RpcError(rpc::kInvalidParams,
                       QStringLiteral("El proveedor DtsPNmIxtal necesita el parámetro PDTFEC_PROC"));
    // Going through toDate() gives the bind a real date whatever form the client sent, and turns a
    // value that is none into a parameter error before the database sees it.
    Variant when;
    try {
        when = Variant::fromDate(date->value.toDate());
    } catch (const rtl::Exception&) {
        throw RpcError(rpc::kInvalidParams, QStringLiteral("PDTFEC_PROC debe ser una fecha"));
    }
    return answerOf(app, name, entriesStatement(),
                    {{QStringLiteral("PSMCOD_EMPR"), FieldType::SmallInt, smallInt(company)},
                     {QStringLiteral("PDTFEC_PROC"), FieldType::DateTime, when}});
}

// Rows of one of the session's own runs: `select` has the company in :PSM_COD_EMPR and the run's
// number in :<runParam>; each of the `narrowing` code parameters given adds a condition on its
// column (the name without its four-letter prefix); `orderBy` ends the statement.
std::string ownRunRows(AppServer& app, ServerCall& call, const data::ProviderRequest& r, const QString& name,
                       const QString& select, const char* runParam, std::initializer_list<const char*> narrowing,
                       const QString& orderBy)
{
    // All checks come before the SQL is put together: no client statement, then both numbers
    // present, then company and run belonging to the session.
    refuseCommandText(r);
    const int company = requiredInt(r, "PSM_COD_EMPR");
    const int run = requiredInt(r, runParam);
    app.requireCompany(call, company);
    app.requireOwnSession(call, run);
    QString sql = select;
    // `runParam` is both the name looked for in the request and the placeholder in `select`, so
    // the two must be spelled alike.
    std::vector<Bind> binds = {{QStringLiteral("PSM_COD_EMPR"), FieldType::SmallInt, smallInt(company)},
                               {QString::fromLatin1(runParam), FieldType::Integer, Variant::fromI4(run)}};
    // The names joined into the SQL come from the callers in this file; what the client sends
    // enters only as a bound value. A parameter that is absent, unassigned or null adds no
    // condition and leaves the rows wider.
    for (const char* pn : narrowing) {
        const data::Param* p = findParam(r, pn);
        if (p && p->assigned() && !p->value.isNull()) {
            // PST_COD_PROG loses "PST_" and gives the column COD_PROG, so the added text is " AND
            // UPPER(RTRIM(COD_PROG)) = :PST_COD_PROG". A new narrowing parameter must follow this
            // naming.
            const QString col = QString::fromLatin1(pn).mid(4);
            sql += QStringLiteral(" AND UPPER(RTRIM(%1)) = :%2").arg(col, QLatin1String(pn));
            binds.push_back(
                {QString::fromLatin1(pn), FieldType::String, Variant(normalizedCode(textElement(p->value)))});
        }
    }
    // `orderBy` is joined on directly and must begin with a space when it is not empty.
    return answerOf(app, name, sql + orderBy, binds);
}

// The progress rows of one of the session's own runs, narrowed by program and user when given.
std::string progressProvider(AppServer& app, ServerCall& call, const data::ProviderRequest& r, const QString& name)
{
    // Without an order clause the rows come in whatever order the database gives them.
    return ownRunRows(
        app, call, r, name,
        QStringLiteral(
            "SELECT RMT_IPRO, COD_EMPR, COD_EMPL, NOM_EMPL, NRO_REGI, COD_USUA, COD_PROG, RES_RGPR, "
            "DES_RGPR, FEC_RGPR, NUM_RGPR FROM GN_RGPRO WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"),
        "PIN_RMT_IPRO", {"PST_COD_PROG", "PST_COD_USUA"}, QString());
}

// The error rows of one of the session's own runs, narrowed by program when given.
std::string errorRowsProvider(AppServer& app, ServerCall& call, const data::ProviderRequest& r, const QString& name)
{
    // The run's number is called RMT_LOGP in this table, hence the other parameter name; it is
    // still checked against the session like RMT_IPRO.
    return ownRunRows(
        app, call, r, name,
        QStringLiteral("SELECT COD_EMPR, RMT_LOGP, COD_USUA, COD_PROG, FEC_PROC, RMT_ERRO, TXT_ERRO FROM GN_DLOGE "
                       "WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_LOGP = :PIN_RMT_LOGP"),
        "PIN_RMT_LOGP", {"PST_COD_PROG"}, QStringLiteral(" ORDER BY RMT_ERRO"));
}

// The look-up lists: one of the allowed statements, without parameters.
std::string lookupProvider(AppServer& app, ServerCall& call, const data::ProviderRequest& r, const QString& name)
{
    // The position found here picks the server's own text below. No binds are passed, so
    // parameters in the request have no effect.
    const int which = matchStatement(r.commandText, lookupStatements());
    if (which < 0)
        refuseStatement(call, r, name);
    return answerOf(app, name, lookupStatements().at(which), {});
}

// The companies the session's user may work with.
std::string companiesProvider(AppServer& app, ServerCall& call, const data::ProviderRequest& r, const QString& name)
{
    // The user is taken from the session and not from the request, so a client cannot list another
    // user's companies; parameters it sends are not read.
    refuseCommandText(r);
    return answerOf(
        app, name,
        QStringLiteral("SELECT E.COD_EMPR, E.NOM_EMPR, E.NIT_EMPR, E.PAI_EMPR, E.BMP_REPO FROM GN_EMPRE E, GN_USEMP U "
                       "WHERE E.COD_EMPR = U.COD_EMPR AND UPPER(RTRIM(U.COD_USUA)) = :P_COD_USUA ORDER BY E.COD_EMPR"),
        {{QStringLiteral("P_COD_USUA"), FieldType::String, Variant(call.session.user)}});
}

// The providers by name; each answers with the name as written here.
struct Provider {
    const char* name;  // compared without regard to case
    std::string (*open)(AppServer&, ServerCall&, const data::ProviderRequest&, const QString& name);
};

// A new provider needs its function and an entry here. Names must differ by more than case, as the
// search stops at the first match.
constexpr Provider kProviders[] = {
    {"DtsPNmIxtal", entriesProvider}, {"DtsPGnRgpro", progressProvider},  {"DtsPGnDloge", errorRowsProvider},
    {"DtsPTemporal", lookupProvider}, {"DtsPGnEmpre", companiesProvider},
};

// Decodes the request, then hands it to the matching provider with the table's spelling of the
// name, so messages and logs do not depend on how the client wrote it.
std::string openProvider(AppServer& app, ServerCall& call, const QJsonValue& params)
{
    const data::ProviderRequest r = rpc::decodeProviderRequest(params);
    for (const Provider& p : kProviders) {
        if (r.provider.compare(QLatin1String(p.name), Qt::CaseInsensitive) == 0)
            return p.open(app, call, r, QString::fromLatin1(p.name));
    }
    // The unknown name is client text, so it is cut to 64 characters and stripped of control
    // characters before it goes into the message.
    throw RpcError(rpc::kInvalidParams, QStringLiteral("Proveedor desconocido: %1").arg(logSafe(r.provider, 64)));
}

}  // namespace

// The methods keep a pointer to `app`, so it must outlive the dispatcher's use of them.
void registerServerMethods(AppServer& app, rpc::Dispatcher& d)
{
    AppServer* s = &app;
    // Turns a handler of this file into the dispatcher's form by adding the server and casting the
    // context; a method that needs neither is registered with a plain lambda.
    auto bind = [s](Variant (*f)(AppServer&, ServerCall&, std::vector<Variant>&)) {
        return [s, f](rpc::CallContext& c, std::vector<Variant>& a) { return f(*s, callOf(c), a); };
    };
    // The handlers index a[0] to a[2] without checking, so these three argument kinds are part of
    // their contract: request array, output value, message text.
    d.addMethod(QStringLiteral("ProgramLogin"), {ArgKind::Array, ArgKind::Any, ArgKind::Text}, bind(programLogin));
    d.addMethod(QStringLiteral("Set_Appserver"), {ArgKind::Text, ArgKind::Text},
                [](rpc::CallContext&, std::vector<Variant>&) {
                    // The host tells the server how it reached it; nothing depends on it here and
                    // the arguments go back unchanged.
                    return Variant();
                });
    d.addMethod(QStringLiteral("buscarfechaservidor"), {},
                [](rpc::CallContext&, std::vector<Variant>&) { return Variant::fromDate(rtl::now()); });
    d.addMethod(QStringLiteral("Progreso"), {ArgKind::Array, ArgKind::Any, ArgKind::Text}, bind(progreso));
    d.addMethod(QStringLiteral("CancelarProceso"), {ArgKind::Array, ArgKind::Any, ArgKind::Text},
                bind(cancelarProceso));
    d.addMethod(QStringLiteral("EjecutarSQL"), {ArgKind::Array, ArgKind::Any, ArgKind::Text}, bind(ejecutarSql));
    d.addMethod(QStringLiteral("DiviPol"), {ArgKind::Array, ArgKind::Any, ArgKind::Text}, bind(diviPol));
    // A raw method writes its JSON itself. This one reads only the session already in the call,
    // which is what lets it be marked quick below.
    d.addRawMethod(QStringLiteral("rpc.connect"), [](rpc::CallContext& c, const QJsonValue&) {
        const Session& x = callOf(c).session;
        rpc::JsonWriter w;
        w.beginObject();
        w.key("session_id");
        w.integer(x.id);
        w.key("user");
        w.string(x.user);
        w.key("company");
        w.integer(x.company);
        w.endObject();
        return w.take();
    });
    // Left out of the quick methods because its providers query the database and would hold up the
    // thread that reads requests.
    d.addRawMethod(QStringLiteral("rpc.openProvider"),
                   [s](rpc::CallContext& c, const QJsonValue& params) { return openProvider(*s, callOf(c), params); });
    // Answered from memory alone: the HTTP layer may run them on the thread that read the request.
    for (const char* m : {"buscarfechaservidor", "Set_Appserver", "rpc.connect"})
        d.markQuick(QString::fromLatin1(m));
}

}  // namespace server
