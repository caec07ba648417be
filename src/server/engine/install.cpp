// Wiring of the run engine into the application server's method registry.
#include "server/engine/install.h"

#include "rpc/dispatcher.h"
#include "rtl/errors.h"
#include "rtl/ini.h"

#include <QFile>
#include <QLoggingCategory>

// Exposes the run engine as methods of the application server and reads the settings they work
// with. The Settings that readSettings returns go to install, which hands the server three
// callables, each with its own copy. A call turns the session into a Caller, builds a RunEngine on
// the server's database, runs or reverses with the first argument as input and sends the Outcome
// back through answer. No engine outlives its call, so calls share nothing here but those fixed
// settings.
Q_DECLARE_LOGGING_CATEGORY(lcEngine)

namespace engine {

namespace {

Caller callerOf(const server::ServerCall& call)
{
    Caller caller;
    caller.company = static_cast<int16_t>(call.session.company);
    caller.sessionId = call.session.id;
    caller.user = call.session.user;
    caller.program = call.session.program.isEmpty() ? QStringLiteral("ONmIxtal") : call.session.program;
    return caller;
}

// The method's answer: the outcome's output and error text in the by-reference arguments, its
// result as the value.
rtl::Variant answer(const Outcome& out, std::vector<rtl::Variant>& args)
{
    // A call with fewer arguments loses the output or the error text, but still gets its result.
    if (args.size() > 1)
        args[1] = out.output;
    if (args.size() > 2)
        args[2] = rtl::Variant(out.errorText);
    return rtl::Variant::fromI4(out.result);
}

rpc::LateBoundMethod runMethod(Kind kind, Settings settings)
{
    return [kind, settings](rpc::CallContext& ctx, std::vector<rtl::Variant>& args) -> rtl::Variant {
        auto& call = dynamic_cast<server::ServerCall&>(ctx);
        RunEngine engine(call.app->database(), settings);
        // With no arguments, at(0) throws before the run starts; the timing line below is written
        // only when run returns, whatever its result.
        const Outcome out = engine.run(kind, callerOf(call), args.at(0));
        // Where a run's time went, one line a run (operators compare runs of different sizes).
        const Timings& t = engine.lastTimings();
        qCInfo(lcEngine, "run result=%d read_s=%.3f check_s=%.3f build_s=%.3f send_s=%.3f write_s=%.3f", out.result,
               t.read, t.check, t.build, t.send, t.write);
        return answer(out, args);
    };
}

rpc::LateBoundMethod reverseMethod(Settings settings)
{
    return [settings](rpc::CallContext& ctx, std::vector<rtl::Variant>& args) -> rtl::Variant {
        auto& call = dynamic_cast<server::ServerCall&>(ctx);
        RunEngine engine(call.app->database(), settings);
        return answer(engine.reverse(callerOf(call), args.at(0)), args);
    };
}

}  // namespace

Settings readSettings(const QString& iniPath, const QString& url)
{
    Settings s;
    const rtl::IniFile ini(iniPath);
    const QString sec = QStringLiteral("Accounting");
    s.serviceUrl = ini.readString(sec, QStringLiteral("Url"), s.serviceUrl);
    if (!url.isEmpty())
        s.serviceUrl = url;
    s.connectTimeoutMs = ini.readInteger(sec, QStringLiteral("ConnectTimeoutMs"), s.connectTimeoutMs);
    s.timeoutMs = ini.readInteger(sec, QStringLiteral("TimeoutMs"), s.timeoutMs);
    s.retries = ini.readInteger(sec, QStringLiteral("Retries"), s.retries);
    // Megabytes to bytes: 8 becomes 8388608. The value is widened to qint64 before the shift, so
    // 4096 does not overflow an int.
    s.maxReceiptBytes = qint64(ini.readInteger(sec, QStringLiteral("MaxReceiptMB"), int(s.maxReceiptBytes >> 20)))
                        << 20;
    s.progressEveryMs = ini.readInteger(sec, QStringLiteral("ProgressEveryMs"), s.progressEveryMs);
    s.progressEveryRows = ini.readInteger(sec, QStringLiteral("ProgressEveryRows"), s.progressEveryRows);
    s.roundingAccount = ini.readString(sec, QStringLiteral("RoundingAccount"), s.roundingAccount);
    s.answerWriteMs = ini.readInteger(sec, QStringLiteral("AnswerWriteSeconds"), s.answerWriteMs / 1000) * 1000;
    s.streamedSend = ini.readBool(sec, QStringLiteral("StreamedSend"), s.streamedSend);
    bool ok = false;
    const double tol = ini.readString(sec, QStringLiteral("RoundingTolerance"), QString()).toDouble(&ok);
    if (ok)
        s.roundingTolerance = tol;
    // Zero is accepted for the retries, the tolerance and the answer's write time, but not for the
    // two timeouts.
    if (s.connectTimeoutMs <= 0 || s.timeoutMs <= 0 || s.retries < 0 || s.roundingTolerance < 0 || s.answerWriteMs < 0)
        throw rtl::Exception(
            QStringLiteral("Configuración [Accounting] inválida: tiempos y reintentos deben ser positivos"));
    const QString keyFile = ini.readString(sec, QStringLiteral("KeyFile"), QString());
    // The environment wins: the key file is opened only when the variable is empty. Trimming drops
    // the newline that would otherwise end the key.
    s.serviceKey = qEnvironmentVariable("ORV_ACCOUNTING_KEY");
    if (s.serviceKey.isEmpty() && !keyFile.isEmpty()) {
        QFile f(keyFile);
        if (!f.open(QIODevice::ReadOnly))
            throw rtl::Exception(
                QStringLiteral("No es posible leer la clave del servicio contable en %1").arg(keyFile));
        s.serviceKey = QString::fromUtf8(f.readAll()).trimmed();
    }
    return s;
}

void install(server::AppServer& app, const Settings& settings)
{
    // The order matters: the first two callables have the same type, so swapping them would still
    // compile.
    app.installRunEngine(server::RunEngineMethods{runMethod(Kind::Contable, settings),
                                                  runMethod(Kind::Factura, settings), reverseMethod(settings)});
}

}  // namespace engine
