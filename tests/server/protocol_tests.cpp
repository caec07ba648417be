// The application server through the real protocol: sessions, identity, every method and
// provider, and the refusals, each a clear JSON-RPC error while the server goes on serving.
#include "server_fixture.h"

#include "rpc/jsonrpc.h"
#include "rpc/providercodec.h"
#include "rtl/datetime.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace servertest;
using rtl::Variant;

namespace {

// The error a call raises, as "<code>: <message>", or "" when it succeeds.
template <typename F>
std::string errorOf(F&& f)
{
    // Runs f, throws away its result and turns a refusal into one string a test can compare.
    // RpcError is caught first so that the number of the refusal is kept; another rtl::Exception
    // gets "?" in its place and so can never equal a text built with code(). An exception of
    // neither type passes through to the test framework and fails the test.
    try {
        f();
    } catch (const rpc::RpcError& e) {
        return std::to_string(e.code()) + ": " + e.message().toStdString();
    } catch (const rtl::Exception& e) {
        return "?: " + e.message().toStdString();
    }
    return "";
}

// Builds the same prefix as errorOf: code(7) gives "7: ". A comparison with code(x) + text
// therefore holds only when the number and the whole message both match, accents included.
std::string code(int c)
{
    return std::to_string(c) + ": ";
}

// Two sessions are held open at once, and the later one must have the higher id. Other tests rely
// on this: they use the id of a new session as the key of the rows they insert.
TEST(Session, OpensWithUniqueIdsAndRefusesBadCredentials)
{
    auto a = adminConnection();
    auto b = adminConnection(kOtherCompany);
    EXPECT_TRUE(a->connected());
    EXPECT_GT(a->sessionId(), 0);
    EXPECT_GT(b->sessionId(), a->sessionId());
    const int port = env().server->port();
    // The first two rows expect the very same text, so that the answer doesn't tell whether the
    // user exists. The third has a correct password and fails only on the company. Mind how many
    // failing rows are added: the metrics tests show a lock after five failures in a row, and this
    // server is shared with the tests that follow.
    const struct {
        const char* name;
        const char* user;
        QString password;
        int company;
        // The whole string errorOf must return; empty means that the sign-in succeeds.
        std::string error;
    } cases[] = {
        {"wrong_password", "ADMIN", QStringLiteral("no-es-esta"), kCompany,
         code(rpc::kUnauthorized) + "Usuario o contraseña incorrectos"},
        {"unknown_user", "NADIE", env().demoPassword, kCompany,
         code(rpc::kUnauthorized) + "Usuario o contraseña incorrectos"},
        {"no_company_access", "otro", QString::fromLatin1(kOtherPassword), kOtherCompany,
         code(rpc::kForbidden) + "El usuario OTRO no tiene acceso a la empresa 2"},
        {"lower_case_user_ok", "otro", QString::fromLatin1(kOtherPassword), kCompany, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = connection(port, QString::fromLatin1(c.user), c.password, c.company);
        EXPECT_EQ(errorOf([&] { conn->connect(); }), c.error);
        // A refused sign-in must also leave the connection closed, so the expected state follows
        // from the expected error.
        EXPECT_EQ(conn->connected(), c.error.empty());
    }
    // Posted by hand because the password and the company are left out. The answer spells out the
    // full shape expected, not just the missing fields.
    EXPECT_EQ(rawPost(port, "/session", R"({"user":"ADMIN"})", {}).errorMessage,
              QStringLiteral("La sesión se abre con {\"user\": texto, \"password\": texto, \"company\": entero}"));
}

TEST(Session, CallsNeedAValidToken)
{
    // The same valid body is posted with no token, with an invented one and at last with a real
    // one. The final 200 proves that the earlier refusals were about the token and not about the
    // body.
    const int port = env().server->port();
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"buscarfechaservidor","params":[]})";
    // The identity headers are sent and only the token is left out, so the 401 can't come from the
    // identity check.
    RawReply none = rawPost(port, "/rpc", body,
                            {{"X-Orv-Server-Class", rpc::kServerGuid}, {"X-Orv-Server-Name", rpc::kServerName}});
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.errorCode, rpc::kUnauthorized);
    EXPECT_EQ(none.errorMessage, QStringLiteral("Falta el token de sesión (Authorization: Bearer)"));
    // An invented token gets a different message from a missing one, though status 401 is the same
    // for both.
    RawReply forged = rawPost(port, "/rpc", body, platformHeaders(QString(64, u'a')));
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(forged.errorMessage, QStringLiteral("Sesión no válida o vencida: abra una sesión nueva"));
    // No headers go with this request, and the answer is still 404 and not 401: an unknown path is
    // reported before a token is asked for.
    RawReply path = rawPost(port, "/rpc2", body, {});
    EXPECT_EQ(path.status, 404);
    EXPECT_EQ(path.errorMessage,
              QStringLiteral("Ruta desconocida: POST /rpc2 (use POST /session, POST /session/end o POST /rpc)"));
    auto c = adminConnection();
    RawReply ok = rawPost(port, "/rpc", body, platformHeaders(c->sessionToken()));
    EXPECT_EQ(ok.status, 200);
    // Values travel tagged with their type: "t" names it and "v" carries the value. Only the start
    // is compared, as the date itself changes from run to run.
    EXPECT_NE(ok.body.find(R"("result":{"return":{"t":"date","v":)"), std::string::npos) << ok.body;
}

TEST(Session, IdleTokenExpires)
{
    // The session's last use is put back past the idle lifetime instead of waiting it out; with
    // --session-check 0 the server reads the row on every call rather than trusting its cache.
    ServerProcess quick({QStringLiteral("--session-idle"), QStringLiteral("60"), QStringLiteral("--session-check"),
                         QStringLiteral("0")});
    auto c = connection(quick.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    c->connect();
    std::vector<Variant> none;
    // This call must succeed first; otherwise the refusal below could come from a session that
    // never worked.
    EXPECT_EQ(errorOf([&] { call(*c, QStringLiteral("buscarfechaservidor"), none); }), "");
    // Dates count in days, so 120.0 / 86400 is two minutes, twice the 60 seconds this server
    // allows. The row is changed in the database behind the server's back and is found by the id
    // of this session, which leaves the other sessions alone.
    execDirect(QStringLiteral("UPDATE GN_SESIO SET FEC_ULTI = :P_FEC_ULTI WHERE RMT_SESI = :P_RMT_SESI"),
               {{QStringLiteral("P_FEC_ULTI"), Variant::fromDate(rtl::now() - 120.0 / 86400)},
                {QStringLiteral("P_RMT_SESI"), Variant::fromI4(c->sessionId())}});
    // An expired session has a message of its own, apart from the one for a token the server
    // doesn't know.
    EXPECT_EQ(errorOf([&] { call(*c, QStringLiteral("buscarfechaservidor"), none); }),
              code(rpc::kUnauthorized) + "La sesión venció: abra una sesión nueva");
}

// The GUID, the name and, for the alternative identity, the key token are judged together. Every
// row signs in with good credentials, so a refusal can only come from the identity.
TEST(Identity, OnlyTheTwoServerIdentitiesAreAccepted)
{
    const QString token = QStringLiteral("a3b8c1f0e92f7b64");
    const struct {
        const char* name;
        const char* guid;
        const char* server;
        QString keyToken;
        // Chooses which pair of setters receives the GUID and the name: setSServerGUID and
        // setSServerName when true, setServerGUID and setServerName when false.
        bool own;
        bool accepted;
    } cases[] = {
        {"platform", rpc::kServerGuid, rpc::kServerName, QString(), false, true},
        {"platform_lower_case_guid", "{f251ea79-75ea-4cea-90b5-b66dd12a4866}", rpc::kServerName, QString(), false,
         true},
        {"alternative_with_token", rpc::kServerGuidNet, rpc::kServerNameNet, token, true, true},
        {"alternative_without_token", rpc::kServerGuidNet, rpc::kServerNameNet, QString(), true, false},
        {"alternative_wrong_token", rpc::kServerGuidNet, rpc::kServerNameNet, QStringLiteral("a3b8c1f0e92f7b65"), true,
         false},
        {"mixed_pair", rpc::kServerGuid, rpc::kServerNameNet, token, true, false},
        {"other_server", "{00000000-0000-0000-0000-000000000000}", "Otro.Servidor", QString(), false, false},
        {"nothing", "", "", QString(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = connection(env().server->port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
        // The identity must be set before connect(), because it is the sign-in itself that is
        // accepted or refused. In "mixed_pair" each half is valid on its own and the token is
        // right, yet the combination is refused; the wrong token differs from the good one in its
        // last digit only.
        if (c.own) {
            conn->setSServerGUID(QString::fromLatin1(c.guid));
            conn->setSServerName(QString::fromLatin1(c.server));
        } else {
            conn->setServerGUID(QString::fromLatin1(c.guid));
            conn->setServerName(QString::fromLatin1(c.server));
        }
        conn->setPublicKeyToken(c.keyToken);
        EXPECT_EQ(errorOf([&] { conn->connect(); }),
                  c.accepted ? "" : code(rpc::kIdentityRefused) + "Identidad de servidor no aceptada");
    }
}

// Three checks are told apart by their messages: the method name, the number of arguments and the
// type of each argument, whose position is counted from 1.
TEST(Methods, UnknownMethodsAndWrongArgumentsAreRefused)
{
    auto c = adminConnection();
    std::vector<Variant> none, one{Variant::fromI4(1)},
        three{Variant(QStringLiteral("x")), Variant(), Variant(QString())};
    // The first argument is a proper array and the second is empty. The error names argument 3,
    // the integer, which shows that an empty value passes in second place.
    std::vector<Variant> textForArray{Variant::array({}), Variant(), Variant::fromI4(5)};
    EXPECT_EQ(errorOf([&] { call(*c, QStringLiteral("BorrarTodo"), none); }),
              code(rpc::kMethodNotFound) + "Método desconocido: BorrarTodo");
    EXPECT_EQ(errorOf([&] { call(*c, QStringLiteral("buscarfechaservidor"), one); }),
              code(rpc::kInvalidParams) + "buscarfechaservidor espera 0 argumentos y recibió 1");
    EXPECT_EQ(errorOf([&] { call(*c, QStringLiteral("ProgramLogin"), three); }),
              code(rpc::kInvalidParams) + "ProgramLogin, argumento 1: se espera un arreglo");
    EXPECT_EQ(errorOf([&] { call(*c, QStringLiteral("Progreso"), textForArray); }),
              code(rpc::kInvalidParams) + "Progreso, argumento 3: se espera un texto");
    // The server goes on serving after each refusal.
    EXPECT_EQ(call(*c, QStringLiteral("BUSCARFECHASERVIDOR"), none).type(), rtl::VarType::Date);
    // A method name with a line break cannot forge a line of the request log.
    EXPECT_NE(errorOf([&] { call(*c, QStringLiteral("Nada\nFALSO method=ProgramLogin"), none); }), "");
    const QString log = env().server->waitForLog(QStringLiteral("method=\"Nada\\u000aFALSO method=ProgramLogin\""));
    EXPECT_FALSE(log.contains(QStringLiteral("\nFALSO")));
    EXPECT_TRUE(log.contains(QStringLiteral("method=\"Nada\\u000aFALSO method=ProgramLogin\"")));
}

TEST(Methods, MalformedJsonAndOversizedBodiesGetJsonRpcErrors)
{
    auto c = adminConnection();
    const auto headers = platformHeaders(c->sessionToken());
    // The text stops right after "method":, so the parser meets the end where a value should be.
    // The message ends in a position, and for that reason only its beginning is compared.
    RawReply bad = rawPost(env().server->port(), "/rpc", R"({"jsonrpc":"2.0","id":1,"method":)", headers);
    EXPECT_EQ(bad.errorCode, rpc::kParseError);
    EXPECT_TRUE(bad.errorMessage.startsWith(QStringLiteral("JSON mal formado en la posición")))
        << bad.errorMessage.toStdString();

    // A separate server with a limit of 4096 bytes. The text of 8000 characters exceeds it by
    // itself, before the JSON around it is counted.
    ServerProcess small({QStringLiteral("--max-body"), QStringLiteral("4096")});
    auto s = connection(small.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    s->connect();
    std::vector<Variant> big{Variant(QString(8000, u'x')), Variant(QString())};
    EXPECT_EQ(errorOf([&] { call(*s, QStringLiteral("Set_Appserver"), big); }),
              code(rpc::kLimitExceeded) + "El cuerpo de la solicitud excede el límite de 4096 bytes");
    // A small call on the same connection must still work, so the refusal of the big body has cost
    // neither the session nor the connection.
    std::vector<Variant> fine{Variant(QStringLiteral("DCOMX")), Variant(QStringLiteral("srv"))};
    EXPECT_EQ(errorOf([&] { call(*s, QStringLiteral("Set_Appserver"), fine); }), "");
}

TEST(Methods, BuscarFechaServidorAnswersTheServerClock)
{
    auto c = adminConnection();
    std::vector<Variant> none;
    // The two readings enclose the call, so the answer has to lie between them. One second
    // (1/86400 of a day) is allowed on either side; without it, an answer cut to whole seconds
    // could fall just below the first reading.
    const double before = rtl::now();
    const Variant v = call(*c, QStringLiteral("BuscarFechaServidor"), none);
    const double after = rtl::now();
    ASSERT_EQ(v.type(), rtl::VarType::Date);
    EXPECT_GE(v.toDouble(), before - 1.0 / 86400);
    EXPECT_LE(v.toDouble(), after + 1.0 / 86400);
}

// Request lines are written by a thread of their own: none is lost, whether the server is busy
// or stops right after the calls.
TEST(RequestLog, EveryCallHasItsLineOnceTheServerHasStopped)
{
    // A server of its own, since the test stops it and counts every line of its log. On the shared
    // server, calls of other tests would spoil the count.
    ServerProcess own;
    auto c = connection(own.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    c->connect();
    std::vector<Variant> none;
    constexpr int kCalls = 500;
    for (int i = 0; i < kCalls; ++i)
        call(*c, QStringLiteral("buscarfechaservidor"), none);
    // terminate() asks the process to end and lets it finish its work, whereas kill() would give
    // it no chance to write the lines still waiting. The log is read only after the process has
    // gone; read earlier, it could lack the last lines.
    own.process().terminate();
    ASSERT_TRUE(own.process().waitForFinished(10000));
    // The count must be exact: a line written twice fails the test just as a lost one does.
    EXPECT_EQ(own.log().count(QStringLiteral("method=\"buscarfechaservidor\"")), kCalls);
}

// Builds the array ProgramLogin takes as its first argument. The server reads it by position, so
// the order of the elements must not change: user second, password third, company fifth, program
// sixth. A size below 9 cuts elements off the end to produce incomplete data.
rtl::Variant loginData(const QString& user, const QString& password, int company, const QString& program,
                       size_t size = 9)
{
    rtl::VariantArray a = {Variant(QStringLiteral("alias")),
                           Variant(user),
                           Variant(password),
                           Variant(QStringLiteral("U")),
                           Variant::fromI4(company),
                           Variant(program),
                           Variant(QStringLiteral("127.0.0.1")),
                           Variant(QStringLiteral("HTTP")),
                           Variant(QStringLiteral("N"))};
    a.resize(size);
    return Variant::array(a);
}

// These refusals are not JSON-RPC errors: the call succeeds, returns 1 and leaves the reason in
// its third argument. An exception here would mean that the server has changed the way it answers.
TEST(Methods, ProgramLoginChecksUserPasswordCompanyAndProgram)
{
    auto c = adminConnection();
    const QString pw = env().demoPassword;
    const struct {
        const char* name;
        Variant login;
        int result;
        const char* error;
    } cases[] = {
        {"accepted", loginData(QStringLiteral(" admin "), pw, kCompany, QStringLiteral("ONmIxtal")), 0, ""},
        // The session already proves the password: ProgramLogin is no second place to guess it.
        {"password_not_rechecked",
         loginData(QStringLiteral("ADMIN"), QStringLiteral("x"), kCompany, QStringLiteral("ONmIxtal")), 0, ""},
        {"other_user",
         loginData(QStringLiteral("OTRO"), QString::fromLatin1(kOtherPassword), kCompany, QStringLiteral("ONmIxtal")),
         1, "El usuario OTRO no es el de la sesión"},
        {"other_company", loginData(QStringLiteral("ADMIN"), pw, kOtherCompany, QStringLiteral("ONmIxtal")), 1,
         "La empresa 2 no es la de la sesión (1)"},
        {"unknown_program", loginData(QStringLiteral("ADMIN"), pw, kCompany, QStringLiteral("OTROPRG")), 1,
         "Programa no registrado: OTROPRG"},
        {"eight_elements", loginData(QStringLiteral("ADMIN"), pw, kCompany, QStringLiteral("ONmIxtal"), 8), 1,
         "Datos de inicio de sesión incompletos: se esperan 9 elementos y llegaron 8"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // The third argument goes in holding "previo". The accepted rows expect it back empty,
        // which proves that the server clears the text on success and doesn't merely leave it
        // alone.
        std::vector<Variant> args{t.login, Variant::array({}), Variant(QStringLiteral("previo"))};
        EXPECT_EQ(call(*c, QStringLiteral("ProgramLogin"), args).toI4(), t.result);
        EXPECT_EQ(args[2].toText().toStdString(), t.error);
    }
    // The password never reaches the request log.
    const QString line = QStringLiteral("method=\"ProgramLogin\" peer=\"127.0.0.1\" session=%1").arg(c->sessionId());
    // Passes the number of cases, six, because each of them made one call. The checks for absence
    // below mean something only once those lines are in the log.
    const QString log = env().server->waitForLog(line, std::size(cases));
    EXPECT_TRUE(log.contains(line)) << log.toStdString();
    EXPECT_FALSE(log.contains(pw));
    EXPECT_FALSE(log.contains(c->sessionToken()));
}

// The method has no result and must hand back both arguments just as they were sent.
TEST(Methods, SetAppserverWritesNothingBack)
{
    auto c = adminConnection();
    std::vector<Variant> args{Variant(QStringLiteral("HTTP")), Variant(QStringLiteral("servidor-1"))};
    EXPECT_TRUE(call(*c, QStringLiteral("Set_Appserver"), args).isEmpty());
    EXPECT_EQ(args[0].toText(), QStringLiteral("HTTP"));
    EXPECT_EQ(args[1].toText(), QStringLiteral("servidor-1"));
}

TEST(Methods, ProgresoAnswersProcessedAndTotalOfTheSessionRecord)
{
    auto c = adminConnection();
    const int sid = c->sessionId();
    // The record is inserted directly, with the session id as its key. NRO_REGI is 10 and NUM_RGPR
    // is 250; they come back as the third and fourth elements of the answer, after the company and
    // the session.
    execDirect(QStringLiteral("INSERT INTO GN_RGPRO (RMT_IPRO, COD_EMPR, COD_EMPL, NOM_EMPL, NRO_REGI, COD_USUA, "
                              "COD_PROG, RES_RGPR, NUM_RGPR) "
                              "VALUES (:S, 1, 71, 'ANA', 10, 'ADMIN', 'ONmIxtal', 'P', 250)"),
               {{"S", Variant::fromI4(sid)}});
    std::vector<Variant> args{Variant::array({Variant::fromI4(kCompany), Variant::fromI4(sid),
                                              Variant(QStringLiteral("ONmIxtal")), Variant(QStringLiteral("ADMIN"))}),
                              Variant(), Variant(QString())};
    EXPECT_EQ(call(*c, QStringLiteral("Progreso"), args).toI4(), 0);
    ASSERT_TRUE(args[1].isArray());
    // An ASSERT, since the lines below index the four elements and must not run on a shorter
    // array.
    ASSERT_EQ(args[1].size(), 4u);
    EXPECT_EQ(args[1][0].toI4(), kCompany);
    EXPECT_EQ(args[1][1].toI4(), sid);
    EXPECT_EQ(args[1][2].toI4(), 10);
    EXPECT_EQ(args[1][3].toI4(), 250);
    // The array has the right length and only its second element, the session, is a text. It is
    // refused as an RPC error, not as a return code with a message.
    std::vector<Variant> badSession{
        Variant::array({Variant::fromI4(kCompany), Variant(QStringLiteral("abc")), Variant(QStringLiteral("ONmIxtal")),
                        Variant(QStringLiteral("ADMIN"))}),
        Variant(), Variant(QString())};
    EXPECT_EQ(errorOf([&] { call(*c, QStringLiteral("Progreso"), badSession); }),
              code(rpc::kInvalidParams) + "Progreso: la sesión debe ser un entero");
    // Another user's session is not readable.
    auto other =
        connection(env().server->port(), QStringLiteral("OTRO"), QString::fromLatin1(kOtherPassword), kCompany);
    other->connect();
    // The request names the user who is really signed in, so the user check can't be what stops
    // it. The refusal comes from the session number, which belongs to the other user.
    args[0] = Variant::array({Variant::fromI4(kCompany), Variant::fromI4(sid), Variant(QStringLiteral("ONmIxtal")),
                              Variant(QStringLiteral("OTRO"))});
    EXPECT_EQ(errorOf([&] { call(*other, QStringLiteral("Progreso"), args); }),
              code(rpc::kForbidden) + "La sesión " + std::to_string(sid) + " no es del usuario OTRO");
}

TEST(Methods, EjecutarSqlRunsOnlyTheCleanupDeletes)
{
    auto c = adminConnection();
    const int sid = c->sessionId();
    // Each log table gets two rows, one under this session's number and one under that number plus
    // 100000, to see that a delete touches the first only. COD_USUA is stored with trailing blanks
    // and COD_PROG in mixed case, so the deletes find the row only through their RTRIM and UPPER.
    auto seedRows = [&] {
        for (const char* t : {"GN_DLOGE", "GN_LOGPR"}) {
            const QString table = QString::fromLatin1(t);
            // GN_DLOGE is given a value for RMT_THRD as well; these two pieces add the column and
            // its 0 to the common INSERT and stay empty for the other table.
            const QString extra = table == QLatin1String("GN_DLOGE") ? QStringLiteral(", RMT_THRD") : QString();
            const QString extraV = table == QLatin1String("GN_DLOGE") ? QStringLiteral(", 0") : QString();
            for (int log : {sid, sid + 100000})
                execDirect(QStringLiteral("INSERT INTO %1 (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, COD_USUA, "
                                          "COD_PROG, FEC_PROC%2) "
                                          "VALUES ('ADMIN', :F, 'A', 1, :L, 'ADMIN   ', 'ONmIxtal', :F%3)")
                               .arg(table, extra, extraV),
                           {{"F", Variant::fromDate(rtl::now())}, {"L", Variant::fromI4(log)}});
        }
        execDirect(QStringLiteral("INSERT INTO GN_RGPRO (RMT_IPRO, COD_EMPR, NRO_REGI, COD_USUA, COD_PROG, NUM_RGPR) "
                                  "VALUES (:S, 1, 1, 'ADMIN', 'ONmIxtal', 5)"),
                   {{"S", Variant::fromI4(sid)}});
    };
    seedRows();
    auto count = [&](const char* table, const char* col) {
        return queryDirect(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = :S")
                               .arg(QLatin1String(table), QLatin1String(col)),
                           {{"S", Variant::fromI4(sid)}})[0][0]
            .toI4();
    };
    // The wording must stay as it is: the server compares the whole statement, and only
    // differences in white space are forgiven.
    const char* statements[] = {
        " DELETE FROM GN_DLOGE  WHERE (COD_EMPR = :PSM_COD_EMPR)    AND (RMT_LOGP = :PIN_RMT_LOGP)    AND (UPPER(RTRIM(COD_USUA)) = UPPER(RTRIM(:PST_COD_USUA)))    AND (UPPER(RTRIM(COD_PROG)) = UPPER(RTRIM(:PST_COD_PROG))) ",
        " DELETE FROM GN_LOGPR  WHERE (COD_EMPR = :PSM_COD_EMPR)    AND (RMT_LOGP = :PIN_RMT_LOGP)    AND (UPPER(RTRIM(COD_USUA)) = UPPER(RTRIM(:PST_COD_USUA)))    AND (UPPER(RTRIM(COD_PROG)) = UPPER(RTRIM(:PST_COD_PROG))) ",
        " DELETE FROM GN_RGPRO  WHERE (COD_EMPR = :PSM_COD_EMPR) AND        (RMT_IPRO = :PIN_RMT_IPRO) AND        (UPPER (COD_USUA) = UPPER (:PST_COD_USUA)) AND        (UPPER (COD_PROG) = UPPER (:PST_COD_PROG)) ",
    };
    // Sends the statement followed by its four values, in the order in which its parameters
    // appear: company, number, user and program. Returns the result code with the error text, so
    // that both are compared at once.
    auto run = [&](const QString& stmt, const QString& user, const QString& prog) {
        std::vector<Variant> args{Variant::array({Variant(stmt), Variant::fromI2(kCompany), Variant::fromI4(sid),
                                                  Variant(user), Variant(prog)}),
                                  Variant(), Variant(QString())};
        const int r = call(*c, QStringLiteral("EjecutarSQL"), args).toI4();
        return std::make_pair(r, args[2].toText());
    };
    EXPECT_EQ(run(QString::fromLatin1(statements[0]), QStringLiteral("ADMIN"), QStringLiteral("ONMIXTAL")),
              std::make_pair(0, QString()));
    EXPECT_EQ(count("GN_DLOGE", "RMT_LOGP"), 0);
    // White space is folded before the comparison: line breaks instead of blanks are accepted.
    QString reflowed = QString::fromLatin1(statements[1]);
    // Each run of four blanks before AND becomes a line break and one blank. The words don't
    // change, so the statement must still be recognised.
    reflowed.replace(QStringLiteral("    AND"), QStringLiteral("\r\n AND"));
    EXPECT_EQ(run(reflowed, QStringLiteral("ADMIN"), QStringLiteral("ONMIXTAL")).first, 0);
    EXPECT_EQ(count("GN_LOGPR", "RMT_LOGP"), 0);
    EXPECT_EQ(run(QString::fromLatin1(statements[2]), QStringLiteral("ADMIN"), QStringLiteral("ONmIxtal")).first, 0);
    EXPECT_EQ(count("GN_RGPRO", "RMT_IPRO"), 0);
    // Rows of another log number stay.
    EXPECT_EQ(queryDirect(QStringLiteral("SELECT COUNT(*) FROM GN_DLOGE WHERE RMT_LOGP = :S"),
                          {{"S", Variant::fromI4(sid + 100000)}})[0][0]
                  .toI4(),
              1);

    const std::string refused = code(rpc::kStatementRefused)
                                + "Sentencia no permitida: EjecutarSQL solo ejecuta las sentencias de limpieza del "
                                  "registro de errores y del registro del proceso";
    // None of these may pass: a delete without conditions, another kind of statement, an allowed
    // opening with a different ending, and an empty text. The third shows that matching the
    // beginning isn't enough.
    for (const char* text : {"DELETE FROM GN_DLOGE", "DROP TABLE GN_USUAR",
                             " DELETE FROM GN_DLOGE  WHERE (COD_EMPR = :PSM_COD_EMPR) OR 1=1 ", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(errorOf([&] { run(QString::fromLatin1(text), QStringLiteral("ADMIN"), QStringLiteral("ONMIXTAL")); }),
                  refused);
    }
    // The refusal also leaves a trace in the server log, with the session and the text of the
    // statement.
    const QString refusal =
        QStringLiteral("EjecutarSQL rechazó una sentencia (sesión %1): DROP TABLE GN_USUAR").arg(sid);
    EXPECT_TRUE(env().server->waitForLog(refusal).contains(refusal));
    // The statement is an allowed one; what is refused is the user among its values. Hence the
    // code is kForbidden and not kStatementRefused.
    EXPECT_EQ(
        errorOf([&] { run(QString::fromLatin1(statements[0]), QStringLiteral("OTRO"), QStringLiteral("ONMIXTAL")); }),
        code(rpc::kForbidden) + "El usuario OTRO no es el de la sesión");
}

// The codes go from the widest area to the narrowest, and there may be from one to four of them;
// the answer has one name for each. A code that isn't found gives result 1 and a message with the
// path up to it, as in 170-5-99.
TEST(Methods, DiviPolAnswersTheNamesOfTheCodes)
{
    auto c = adminConnection();
    const struct {
        const char* name;
        rtl::VariantArray codes;
        // 0 and 1 are what the method returns; -1 marks, for this table only, a row where the call
        // itself must raise an error.
        int result;
        QStringList names;
        const char* error;
    } cases[] = {
        {"all_four",
         {Variant::fromI4(170), Variant::fromI4(5), Variant::fromI4(1), Variant::fromI4(3)},
         0,
         {QStringLiteral("COLOMBIA"), QStringLiteral("ANTIOQUIA"), QStringLiteral("MEDELLIN"),
          QStringLiteral("EL POBLADO")},
         ""},
        {"no_locality",
         {Variant::fromI4(170), Variant::fromI4(11), Variant::fromI4(1), Variant::fromI4(0)},
         0,
         {QStringLiteral("COLOMBIA"), QStringLiteral("BOGOTA D.C."), QStringLiteral("BOGOTA"), QString()},
         ""},
        {"country_only", {Variant::fromI2(170)}, 0, {QStringLiteral("COLOMBIA")}, ""},
        {"unknown_municipality",
         {Variant::fromI4(170), Variant::fromI4(5), Variant::fromI4(99)},
         1,
         {},
         "Municipio no existe: 170-5-99"},
        {"department_of_another_country",
         {Variant::fromI4(0), Variant::fromI4(5)},
         1,
         {},
         "Departamento no existe: 0-5"},
        {"unknown_country", {Variant::fromI4(999)}, 1, {}, "País no existe: 999"},
        // 170 + 65536 must not wrap around to 170 in the 16-bit code column.
        {"code_out_of_range", {Variant::fromI4(170 + 65536)}, -1, {}, nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<Variant> args{Variant::array(t.codes), Variant::array({}), Variant(QString())};
        // The value sent is 65706, beyond the 32767 a signed 16-bit integer can hold. There is no
        // result to look at after the error, so the loop goes on to the next row.
        if (t.result < 0) {
            EXPECT_EQ(errorOf([&] { call(*c, QStringLiteral("DiviPol"), args); }),
                      code(rpc::kInvalidParams) + "DiviPol: el país debe ser un entero de 16 bits");
            continue;
        }
        EXPECT_EQ(call(*c, QStringLiteral("DiviPol"), args).toI4(), t.result);
        EXPECT_EQ(args[2].toText().toStdString(), t.error);
        // Names are compared only on success; for the failing rows the test makes no demand on the
        // second argument.
        if (t.result == 0) {
            QStringList got;
            for (const Variant& n : args[1].elements())
                got << n.toText();
            EXPECT_EQ(got, t.names);
        }
    }
}

// The suite's server has no accounting service configured, so the run engine is not installed.
TEST(Methods, RunEngineMethodsAreNotAvailableWithoutAnAccountingService)
{
    // Both names get kNotAvailable and not kMethodNotFound: the server knows the methods and says
    // that they can't be used here, which is a different answer from the one given to
    // "BorrarTodo".
    auto c = adminConnection();
    for (const char* m : {"procesar", "ProcFactura"}) {
        std::vector<Variant> args{Variant::array({}), Variant::array({}), Variant(QString())};
        EXPECT_EQ(errorOf([&] { call(*c, QString::fromLatin1(m), args); }),
                  code(rpc::kNotAvailable) + "Método no disponible: " + m);
    }
}

// Builds the request the entries provider accepts: the exact statement and its two parameters,
// whose names must be those used in the text. The tests below take this valid request and change
// one thing at a time, so each refusal has a single cause.
data::ProviderRequest entriesRequest(int company)
{
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPNmIxtal");
    r.commandText = entriesCommandText();
    data::Param p1, p2;
    p1.name = QStringLiteral("PSMCOD_EMPR");
    p1.dataType = data::FieldType::SmallInt;
    p1.direction = data::ParamDirection::Unknown;
    // The column is a SmallInt, so the company is narrowed to 16 bits; the cast would alter a
    // number above 32767.
    p1.value = Variant::fromI2(static_cast<int16_t>(company));
    p2.name = QStringLiteral("PDTFEC_PROC");
    p2.dataType = data::FieldType::DateTime;
    p2.direction = data::ParamDirection::Unknown;
    p2.value = Variant::fromDate(entriesDate());
    r.params = {p1, p2};
    return r;
}

TEST(Providers, EntriesProviderAnswersTheGroupsOfTheSessionCompany)
{
    auto c = adminConnection();
    const data::ProviderAnswer a = c->openProvider(entriesRequest(kCompany));
    ASSERT_EQ(a.fields.size(), 12u);
    EXPECT_EQ(a.fields[0].name, QStringLiteral("FEC_PROC"));
    EXPECT_EQ(a.fields[3].name, QStringLiteral("VAL_TRAN"));
    EXPECT_EQ(a.fields[11].name, QStringLiteral("NOM_CUEN"));
    // Six entries of company 1 in four groups (account x cost centre).
    ASSERT_EQ(a.rows.size(), 4u);
    // The sum is 7001.5. The amounts end in quarters or halves, which a double holds exactly, so
    // adding them up introduces no rounding.
    double total = 0;
    for (const auto& row : a.rows) {
        EXPECT_EQ(row[0].type(), rtl::VarType::Date);
        EXPECT_DOUBLE_EQ(row[0].toDouble(), entriesDate());
        total += row[3].toDouble();
    }
    EXPECT_DOUBLE_EQ(total, 1000.25 + 2000.50 + 500.0 + 3000.75 + 500.0);
    // The same rows as the statement run directly on the database.
    QString direct = entriesCommandText();
    // Compares every cell, and the order of the rows too, with what the database answers directly.
    // A value that changed its type or lost precision on its way through the protocol would show
    // up here.
    auto rows = queryDirect(
        direct, {{"PSMCOD_EMPR", Variant::fromI2(kCompany)}, {"PDTFEC_PROC", Variant::fromDate(entriesDate())}});
    // The loops index the answer with the row numbers of the direct query, so they may run only if
    // both have the same number of rows.
    ASSERT_EQ(rows.size(), a.rows.size());
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t k = 0; k < rows[r].size(); ++k)
            EXPECT_TRUE(rows[r][k].identical(a.rows[r][k])) << r << "," << k;
}

TEST(Providers, EntriesProviderRefusesOtherStatementsAndCompanies)
{
    auto c = adminConnection();
    // The statement is the accepted one; only the value of the company parameter differs from the
    // session's.
    data::ProviderRequest other = entriesRequest(kOtherCompany);
    EXPECT_EQ(errorOf([&] { c->openProvider(other); }),
              code(rpc::kForbidden) + "La empresa 2 no es la de la sesión (1)");
    data::ProviderRequest changed = entriesRequest(kCompany);
    // Swaps the company filter for a condition that is always true. If the wording of the
    // statement changes and this phrase is no longer found, replace() does nothing and the request
    // is accepted, so the test fails and this line needs updating.
    changed.commandText.replace(QStringLiteral("AND A.COD_EMPR = :PSMCOD_EMPR"), QStringLiteral("OR 1 = 1"));
    EXPECT_EQ(errorOf([&] { c->openProvider(changed); }),
              code(rpc::kStatementRefused) + "Sentencia no permitida para el proveedor DtsPNmIxtal");
    data::ProviderRequest baseOnly = entriesRequest(kCompany);
    // section() with 0, 0 keeps what comes before the first GROUP BY. A mere beginning of the
    // accepted statement is refused too.
    baseOnly.commandText = baseOnly.commandText.section(QStringLiteral("GROUP BY"), 0, 0);
    EXPECT_EQ(errorOf([&] { c->openProvider(baseOnly); }),
              code(rpc::kStatementRefused) + "Sentencia no permitida para el proveedor DtsPNmIxtal");
    // Folded white space: the same statement on one line is accepted.
    data::ProviderRequest oneLine = entriesRequest(kCompany);
    // simplified() turns every run of white space, line breaks included, into one blank.
    oneLine.commandText = oneLine.commandText.simplified();
    EXPECT_EQ(c->openProvider(oneLine).rows.size(), 4u);
    data::ProviderRequest unknown = entriesRequest(kCompany);
    unknown.provider = QStringLiteral("DtsPCualquiera");
    EXPECT_EQ(errorOf([&] { c->openProvider(unknown); }),
              code(rpc::kInvalidParams) + "Proveedor desconocido: DtsPCualquiera");
}

// Short form for the tests below. Without a third argument the value stays empty, which is how a
// parameter is sent without being filled in; the direction keeps its default.
data::Param param(const char* name, data::FieldType t, Variant v = Variant())
{
    data::Param p;
    p.name = QString::fromLatin1(name);
    p.dataType = t;
    p.value = std::move(v);
    return p;
}

// Unlike the entries provider, these two take only parameters and run a statement held by the
// server. Sending any text of one's own is an error.
TEST(Providers, TrackerAndLogProvidersHoldTheirOwnStatements)
{
    auto c = adminConnection();
    const int sid = c->sessionId();
    execDirect(QStringLiteral("INSERT INTO GN_RGPRO (RMT_IPRO, COD_EMPR, COD_EMPL, NOM_EMPL, NRO_REGI, COD_USUA, "
                              "COD_PROG, RES_RGPR, NUM_RGPR) "
                              "VALUES (:S, 1, 10, 'LUIS', 3, 'ADMIN', 'ONmIxtal', 'A', 9)"),
               {{"S", Variant::fromI4(sid)}});
    for (const char* text : {"primero", "segundo"})
        execDirect(QStringLiteral("INSERT INTO GN_DLOGE (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, COD_USUA, "
                                  "COD_PROG, FEC_PROC, RMT_THRD, TXT_ERRO) "
                                  "VALUES ('ADMIN', :F, 'A', 1, :S, 'ADMIN', 'ONmIxtal', :F, 0, :T)"),
                   {{"F", Variant::fromDate(rtl::now())}, {"S", Variant::fromI4(sid)}, {"T", Variant(text)}});
    data::ProviderRequest rg;
    rg.provider = QStringLiteral("DtsPGnRgpro");
    // The program and the user are sent without a value and the row is still found, so these two
    // don't have to be filled in.
    rg.params = {param("PSM_COD_EMPR", data::FieldType::SmallInt, Variant::fromI2(kCompany)),
                 param("PIN_RMT_IPRO", data::FieldType::Integer, Variant::fromI4(sid)),
                 param("PST_COD_PROG", data::FieldType::String), param("PST_COD_USUA", data::FieldType::String)};
    const data::ProviderAnswer r = c->openProvider(rg);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.fields[4].name, QStringLiteral("NRO_REGI"));
    EXPECT_EQ(r.rows[0][4].toI4(), 3);
    EXPECT_EQ(r.rows[0][3].toText(), QStringLiteral("LUIS"));

    data::ProviderRequest lg;
    // The name is in lower case on purpose: providers are found without regard to case, and the
    // error further down repeats the name as the client wrote it.
    lg.provider = QStringLiteral("dtspgndloge");
    lg.params = {param("PSM_COD_EMPR", data::FieldType::SmallInt, Variant::fromI2(kCompany)),
                 param("PIN_RMT_LOGP", data::FieldType::Integer, Variant::fromI4(sid)),
                 param("PST_COD_PROG", data::FieldType::String)};
    const data::ProviderAnswer l = c->openProvider(lg);
    ASSERT_EQ(l.rows.size(), 2u);
    EXPECT_EQ(l.fields[6].name, QStringLiteral("TXT_ERRO"));
    // The rows must come in the order in which they were inserted, "primero" before "segundo".
    EXPECT_EQ(l.rows[0][6].toText(), QStringLiteral("primero"));
    EXPECT_EQ(l.rows[1][6].toText(), QStringLiteral("segundo"));

    rg.commandText = QStringLiteral("SELECT * FROM GN_USUAR");
    EXPECT_EQ(errorOf([&] { c->openProvider(rg); }),
              code(rpc::kStatementRefused) + "El proveedor DtsPGnRgpro no acepta sentencias del cliente");
    // The log number is emptied. Unlike the program, it is required, and the provider refuses the
    // request instead of answering the rows of every log.
    lg.params[1].value = Variant();
    EXPECT_EQ(errorOf([&] { c->openProvider(lg); }),
              code(rpc::kInvalidParams) + "El proveedor dtspgndloge necesita el parámetro PIN_RMT_LOGP");
    lg.params[1].value = Variant::fromI4(sid);
    lg.params[0].value = Variant::fromI2(kOtherCompany);
    auto other =
        connection(env().server->port(), QStringLiteral("OTRO"), QString::fromLatin1(kOtherPassword), kCompany);
    other->connect();
    lg.params[0].value = Variant::fromI2(kCompany);
    // The same request with the same company, now from another user's connection: the log belongs
    // to the session that made it, and sharing the company isn't enough to read it.
    EXPECT_EQ(errorOf([&] { other->openProvider(lg); }),
              code(rpc::kForbidden) + "La sesión " + std::to_string(sid) + " no es del usuario OTRO");
}

// Four fixed statements are accepted, odd spacing included. The row counts depend on the data
// loaded for the suite: two countries, two departments, two municipalities and one locality, so
// adding a place there changes them.
TEST(Providers, LookupProviderRunsOnlyTheLookupStatements)
{
    auto c = adminConnection();
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPTemporal");
    const struct {
        const char* text;
        size_t rows;
    } ok[] = {
        {"select * from gn_paise", 2},
        {"select  cod_pais,cod_dpto,nom_mpio from gn_divip where  cod_mpio =  0", 2},
        {"select   cod_pais,cod_dpto,cod_mpio,nom_mpio from gn_divip where   cod_mpio  >  0 and cod_loca = 0", 2},
        {"select cod_pais,cod_dpto,cod_mpio,cod_loca,nom_mpio from gn_divip where cod_loca > 0", 1},
    };
    for (const auto& t : ok) {
        SCOPED_TRACE(t.text);
        r.commandText = QString::fromLatin1(t.text);
        EXPECT_EQ(c->openProvider(r).rows.size(), t.rows);
    }
    // The shape is that of the first accepted statement and only the table differs, which is
    // enough for a refusal.
    r.commandText = QStringLiteral("select * from GN_USUAR");
    EXPECT_EQ(errorOf([&] { c->openProvider(r); }),
              code(rpc::kStatementRefused) + "Sentencia no permitida para el proveedor DtsPTemporal");
}

TEST(Providers, RowsPerAnswerAreLimited)
{
    // The limit is 3 and the entries make four groups, one too many. The answer is an error and
    // not the first three rows, so a client can't take a cut list for a complete one.
    ServerProcess tight({QStringLiteral("--max-rows"), QStringLiteral("3")});
    auto c = connection(tight.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    c->connect();
    EXPECT_EQ(errorOf([&] { c->openProvider(entriesRequest(kCompany)); }),
              code(rpc::kLimitExceeded)
                  + "La respuesta del proveedor DtsPNmIxtal tiene más de 3 filas, el límite del servidor ([Limits] "
                    "MaxRows, --max-rows)");
    // Two rows are within the limit, so the same session gets its answer as usual after the
    // refusal.
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPTemporal");
    r.commandText = QStringLiteral("select * from gn_paise");
    EXPECT_EQ(c->openProvider(r).rows.size(), 2u);
}

// The request has no parameters: whose companies are listed follows from the session alone. The
// same request gives one row to OTRO, who has no access to company 2, and two rows to ADMIN.
TEST(Providers, CompaniesProviderListsTheUsersCompanies)
{
    auto c = connection(env().server->port(), QStringLiteral("OTRO"), QString::fromLatin1(kOtherPassword), kCompany);
    c->connect();
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPGnEmpre");
    const data::ProviderAnswer a = c->openProvider(r);
    ASSERT_EQ(a.rows.size(), 1u);
    EXPECT_EQ(a.rows[0][1].toText(), QStringLiteral("Comercial Andina S.A.S."));
    EXPECT_EQ(adminConnection()->openProvider(r).rows.size(), 2u);
}

}  // namespace
