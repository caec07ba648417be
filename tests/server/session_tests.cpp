// Sessions as rows of GN_SESIO: refused once the user is disabled or loses the company, sign-out,
// the absolute lifetime, tokens honoured by another instance; sign-in lock-out and its own pool;
// and the HTTP layer against idle, slow and crowding clients.
#include "server_fixture.h"

#include "rpc/jsonrpc.h"
#include "server/secrets.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace servertest;
using rtl::Variant;

namespace {

const std::string kDateCall = R"({"jsonrpc":"2.0","id":1,"method":"buscarfechaservidor","params":[]})";

std::string sessionBody(const QString& user, const QString& password, int company)
{
    return QStringLiteral(R"({"user":"%1","password":"%2","company":%3})")
        .arg(user, password)
        .arg(company)
        .toStdString();
}

// Signs in through the raw protocol; answers the token ("" when refused).
QString signIn(int port, const QString& user, const QString& password, int company = kCompany)
{
    const RawReply r = rawPost(port, "/session", sessionBody(user, password, company), {});
    if (r.status != 200)
        return QString();
    const std::string key = "\"token\":\"";
    const size_t at = r.body.find(key);
    return at == std::string::npos ? QString() : QString::fromStdString(r.body.substr(at + key.size(), 64));
}

// The state of a token's GN_SESIO row, "+fin" when its end time is set.
QString sessionState(const QString& token)
{
    const auto rows = queryDirect(QStringLiteral("SELECT EST_SESI, FEC_FINA FROM GN_SESIO WHERE TOK_HASH = :H"),
                                  {{"H", Variant(QString::fromLatin1(server::tokenDigest(token).toHex()))}});
    return rows.empty() ? QString()
                        : rows[0][0].toText().trimmed() + (rows[0][1].isNull() ? QString() : QStringLiteral("+fin"));
}

TEST(SessionRevocation, ADisabledUserOrARemovedAccessEndsTheSessionAtTheNextCall)
{
    ServerProcess strict({QStringLiteral("--session-check"), QStringLiteral("0")});
    const struct {
        const char* name;
        const char* revoke;
        const char* restore;
        const char* message;
    } cases[] = {
        {"user_disabled", "UPDATE GN_USUAR SET ACT_ESTA = 'I' WHERE COD_USUA = 'OTRO'",
         "UPDATE GN_USUAR SET ACT_ESTA = 'A' WHERE COD_USUA = 'OTRO'", "El usuario fue desactivado: la sesión terminó"},
        {"company_removed", "DELETE FROM GN_USEMP WHERE COD_USUA = 'OTRO' AND COD_EMPR = 1",
         "INSERT INTO GN_USEMP (COD_USUA, COD_EMPR) VALUES ('OTRO', 1)",
         "El usuario ya no tiene acceso a la empresa de la sesión: la sesión terminó"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString token = signIn(strict.port(), QStringLiteral("OTRO"), QString::fromLatin1(kOtherPassword));
        ASSERT_FALSE(token.isEmpty());
        EXPECT_EQ(rawPost(strict.port(), "/rpc", kDateCall, platformHeaders(token)).status, 200);
        execDirect(QString::fromLatin1(c.revoke));
        const RawReply r = rawPost(strict.port(), "/rpc", kDateCall, platformHeaders(token));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.errorMessage, QString::fromUtf8(c.message));
        EXPECT_EQ(sessionState(token), QStringLiteral("C+fin"));
        execDirect(QString::fromLatin1(c.restore));
        // The ended session stays ended when the access comes back.
        EXPECT_EQ(rawPost(strict.port(), "/rpc", kDateCall, platformHeaders(token)).errorMessage,
                  QStringLiteral("La sesión fue cerrada: abra una sesión nueva"));
    }
}

TEST(SessionRevocation, SignOutEndsTheSessionOnEveryInstance)
{
    ServerProcess other({QStringLiteral("--session-check"), QStringLiteral("0")});
    auto c = adminConnection();
    const QString token = c->sessionToken();
    // A token of one instance is honoured by another on the same database.
    EXPECT_EQ(rawPost(other.port(), "/rpc", kDateCall, platformHeaders(token)).status, 200);
    const RawReply out =
        rawPost(env().server->port(), "/session/end", "{}", {{"Authorization", "Bearer " + token.toStdString()}});
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.body.find(R"("ended":true)"), std::string::npos) << out.body;
    EXPECT_EQ(sessionState(token), QStringLiteral("C+fin"));
    for (int port : {env().server->port(), other.port()}) {
        const RawReply r = rawPost(port, "/rpc", kDateCall, platformHeaders(token));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.errorMessage, QStringLiteral("La sesión fue cerrada: abra una sesión nueva"));
    }
    EXPECT_EQ(rawPost(env().server->port(), "/session/end", "{}", {{"Authorization", "Bearer " + token.toStdString()}})
                  .status,
              401);
    // The connection component signs out the same way.
    auto d = adminConnection();
    const QString second = d->sessionToken();
    d->signOut();
    EXPECT_TRUE(d->sessionToken().isEmpty());
    EXPECT_EQ(rawPost(env().server->port(), "/rpc", kDateCall, platformHeaders(second)).status, 401);
}

TEST(SessionRevocation, TheAbsoluteLifetimeEndsASessionInUseOnEveryInstance)
{
    ServerProcess shortLived({QStringLiteral("--session-lifetime"), QStringLiteral("2"),
                              QStringLiteral("--session-check"), QStringLiteral("0")});
    const QString token = signIn(shortLived.port(), QStringLiteral("ADMIN"), env().demoPassword);
    ASSERT_FALSE(token.isEmpty());
    // Used all the time, so the idle expiry never comes: the session still ends, also on the
    // main instance, whose own lifetime is twelve hours: the expiry is the one set at sign-in.
    RawReply r;
    for (int i = 0; i < 100; ++i) {
        r = rawPost(env().server->port(), "/rpc", kDateCall, platformHeaders(token));
        if (r.status != 200)
            break;
        QThread::msleep(100);
    }
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.errorMessage, QStringLiteral("La sesión venció: abra una sesión nueva"));
    EXPECT_EQ(sessionState(token), QStringLiteral("V+fin"));
}

TEST(Logins, RepeatedFailuresLockTheUserAndTheAddressForAWhile)
{
    ServerProcess guarded({QStringLiteral("--login-lock"), QStringLiteral("2")});
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rawPost(guarded.port(), "/session",
                          sessionBody(QStringLiteral("ADMIN"), QStringLiteral("adivino"), kCompany), {})
                      .status,
                  401);
    // Locked: even the right password is not checked, the message says how long to wait.
    const RawReply locked =
        rawPost(guarded.port(), "/session", sessionBody(QStringLiteral("ADMIN"), env().demoPassword, kCompany), {});
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.errorCode, rpc::kLockedOut);
    EXPECT_TRUE(
        locked.errorMessage.startsWith(QStringLiteral("Demasiados intentos fallidos para el usuario ADMIN: espere ")))
        << locked.errorMessage.toStdString();
    // The address that guessed is locked for other users too.
    const RawReply other =
        rawPost(guarded.port(), "/session",
                sessionBody(QStringLiteral("OTRO"), QString::fromLatin1(kOtherPassword), kCompany), {});
    EXPECT_EQ(other.status, 429);
    EXPECT_TRUE(other.errorMessage.startsWith(
        QStringLiteral("Demasiados intentos fallidos desde la dirección 127.0.0.1: espere ")))
        << other.errorMessage.toStdString();
    // Other instances and existing sessions are not affected; the lock passes.
    EXPECT_FALSE(signIn(env().server->port(), QStringLiteral("ADMIN"), env().demoPassword).isEmpty());
    QString token;
    for (int i = 0; i < 50 && token.isEmpty(); ++i) {
        QThread::msleep(100);
        token = signIn(guarded.port(), QStringLiteral("ADMIN"), env().demoPassword);
    }
    EXPECT_FALSE(token.isEmpty());
}

TEST(Logins, BehindATrustedProxyTheLockCountsTheForwardedClientAddress)
{
    const struct {
        const char* name;
        QStringList args;
        const char* lockedAddress;  // the address the lock names
        bool otherClientLocked;     // whether a second client behind the proxy is locked too
    } cases[] = {
        {"trusted proxy", {QStringLiteral("--trusted-proxies"), QStringLiteral("127.0.0.1")}, "10.9.8.7", false},
        // Without trust the header is a client's claim: ignored, so it cannot dodge the lock.
        {"untrusted header", {}, "127.0.0.1", true},
    };
    auto forwarded = [](const char* address) {
        return std::vector<std::pair<std::string, std::string>>{{"X-Forwarded-For", address}};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess proxied(c.args);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(rawPost(proxied.port(), "/session",
                              sessionBody(QStringLiteral("ADMIN"), QStringLiteral("adivino"), kCompany),
                              forwarded("192.0.2.1, 10.9.8.7"))
                          .status,
                      401);
        const RawReply same = rawPost(
            proxied.port(), "/session",
            sessionBody(QStringLiteral("OTRO"), QString::fromLatin1(kOtherPassword), kCompany), forwarded("10.9.8.7"));
        EXPECT_EQ(same.status, 429);
        EXPECT_TRUE(same.errorMessage.startsWith(
            QStringLiteral("Demasiados intentos fallidos desde la dirección %1: espere ").arg(c.lockedAddress)))
            << same.errorMessage.toStdString();
        const RawReply other = rawPost(
            proxied.port(), "/session",
            sessionBody(QStringLiteral("OTRO"), QString::fromLatin1(kOtherPassword), kCompany), forwarded("10.9.8.6"));
        EXPECT_EQ(other.status, c.otherClientLocked ? 429 : 200) << other.errorMessage.toStdString();
        // The request lines name the client behind a trusted proxy, and only then.
        // Every sign-in above has its line (eight of them) before the lines are looked at.
        const QString log = proxied.waitForLog(QStringLiteral("method=\"session\""), 8);
        EXPECT_EQ(log.contains(QStringLiteral("peer=\"127.0.0.1\" client=\"10.9.8.7\" user=\"OTRO\" session=0")),
                  !c.otherClientLocked)
            << log.toStdString();
    }
}

TEST(Logins, SignInsHaveAPoolOfTheirOwn)
{
    ServerProcess one({QStringLiteral("--max-logins"), QStringLiteral("1")});
    const QString token = signIn(one.port(), QStringLiteral("ADMIN"), env().demoPassword);
    ASSERT_FALSE(token.isEmpty());
    std::atomic<int> busy{0}, ok{0}, calls{0};
    std::vector<std::jthread> ts;
    // One hash at a time and sixteen waiting: of forty sign-ins at once, some are told "busy".
    for (int i = 0; i < 40; ++i)
        ts.emplace_back([&] {
            const RawReply r =
                rawPost(one.port(), "/session", sessionBody(QStringLiteral("ADMIN"), env().demoPassword, kCompany), {});
            if (r.status == 503 && r.errorCode == rpc::kBusy
                && r.errorMessage
                       == QStringLiteral("Servidor ocupado: se comprueban 1 inicios de sesión a la vez y 16 esperan"))
                ++busy;
            else if (r.status == 200)
                ++ok;
        });
    // Calls go on while sign-ins fill their pool.
    std::jthread caller([&] {
        for (int i = 0; i < 20; ++i)
            if (rawPost(one.port(), "/rpc", kDateCall, platformHeaders(token)).status == 200)
                ++calls;
    });
    for (auto& t : ts)
        t.join();
    caller.join();
    EXPECT_GE(ok.load(), 1);
    EXPECT_GE(busy.load(), 1);
    EXPECT_EQ(ok.load() + busy.load(), 40);
    EXPECT_EQ(calls.load(), 20);
}

TEST(HttpLayer, TheTokenIsCheckedBeforeTheBodyIsRead)
{
    const int fd = rawSocket(env().server->port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(64, 'b')
                             + "\r\nX-Orv-Server-Class: " + rpc::kServerGuid
                             + "\r\nX-Orv-Server-Name: " + rpc::kServerName
                             + "\r\nContent-Type: application/json\r\nContent-Length: 8000000\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // No byte of the body was sent: the refusal comes anyway.
    const std::string answer = awaitPeer(fd, 10000);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("Sesión no válida o vencida"), std::string::npos) << answer;
}

TEST(HttpLayer, IdleAndSlowConnectionsAreClosedAndCannotCrowdOthersOut)
{
    ServerProcess strict({QStringLiteral("--keep-alive"), QStringLiteral("1"), QStringLiteral("--read-timeout"),
                          QStringLiteral("2"), QStringLiteral("--max-per-address"), QStringLiteral("400")});
    const QString token = signIn(strict.port(), QStringLiteral("ADMIN"), env().demoPassword);
    ASSERT_FALSE(token.isEmpty());
    // 300 connections each holding half a request head: more than every worker of the server.
    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
        const int fd = rawSocket(strict.port());
        ASSERT_GE(fd, 0);
        const std::string part = "POST /rpc HTTP/1.1\r\nHost: x\r\n";
        ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(rawPost(strict.port(), "/rpc", kDateCall, platformHeaders(token)).status, 200);
    // The unfinished heads are dropped at their deadline; a connection that sends nothing at its
    // keep-alive time.
    EXPECT_EQ(awaitPeer(slow.front(), 10000), "");
    const int idle = rawSocket(strict.port());
    EXPECT_EQ(awaitPeer(idle, 10000), "");
    ::close(idle);
    for (int fd : slow)
        ::close(fd);
}

TEST(HttpLayer, ConnectionsPerAddressAreCapped)
{
    ServerProcess capped({QStringLiteral("--max-per-address"), QStringLiteral("4"), QStringLiteral("--keep-alive"),
                          QStringLiteral("30")});
    // A failed sign-in's line names the peer and the user tried, escaped.
    EXPECT_EQ(rawPost(capped.port(), "/session",
                      sessionBody(QStringLiteral("ana\\nmethod=ProgramLogin"), QStringLiteral("x"), kCompany), {})
                  .status,
              401);
    const QString signInLine =
        QStringLiteral("method=\"session\" peer=\"127.0.0.1\" user=\"ANA\\u000aMETHOD=PROGRAMLOGIN\" session=0");
    const QString log = capped.waitForLog(signInLine);
    EXPECT_TRUE(log.contains(signInLine)) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("\nMETHOD")));
    std::vector<int> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(rawSocket(capped.port()));
    // Accepted connections stay open, the fifth is answered and closed at once.
    const int fifth = rawSocket(capped.port());
    const std::string answer = awaitPeer(fifth, 10000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("Demasiadas conexiones abiertas desde esta dirección (máximo 4)"), std::string::npos)
        << answer;
    // The refusal's line names the address refused.
    const QString refusal = QStringLiteral("method=\"http\" peer=\"127.0.0.1\" session=0");
    EXPECT_TRUE(capped.waitForLog(refusal).contains(refusal)) << capped.log().toStdString();
    ::close(fifth);
    EXPECT_EQ(awaitPeer(held.front(), 300), "<timeout>");
    // Closing one makes room again.
    ::close(held.front());
    held.erase(held.begin());
    RawReply r;
    for (int i = 0; i < 50 && r.status != 401; ++i)
        r = rawPost(capped.port(), "/rpc", kDateCall, platformHeaders(QString(64, u'c')));
    EXPECT_EQ(r.status, 401);
    for (int fd : held)
        ::close(fd);
}

}  // namespace
