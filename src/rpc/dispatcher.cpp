// Request dispatcher of the application server.
#include "rpc/dispatcher.h"

#include "rpc/variantcodec.h"

#include <QJsonArray>

namespace rpc {

// Registration and lookup must both go through this function: "Progreso" and "PROGRESO" give one
// key, and a lookup with the bare name would miss the entry.
static QString keyOf(const QString& name)
{
    return name.toUpper();
}

// A name registered again, even in other letter case, replaces the earlier entry and loses its
// quick mark. The table has no lock, so registration must be finished before requests are handled
// on other threads.
void Dispatcher::addMethod(const QString& name, std::vector<ArgKind> kinds, LateBoundMethod method)
{
    Entry e;
    e.name = name;
    e.kinds = std::move(kinds);
    e.lateBound = std::move(method);
    m_methods.insert(keyOf(name), std::move(e));
}

void Dispatcher::addRawMethod(const QString& name, RawMethod method)
{
    Entry e;
    e.name = name;
    // Makes handle() pass the params on unchecked: count, kinds and decoding are left to the
    // method, and `kinds` stays empty.
    e.raw = true;
    e.rawMethod = std::move(method);
    m_methods.insert(keyOf(name), std::move(e));
}

bool Dispatcher::hasMethod(const QString& name) const
{
    return m_methods.contains(keyOf(name));
}

std::string Dispatcher::lateBoundResult(const rtl::Variant& value, const std::vector<rtl::Variant>& args)
{
    JsonWriter w;
    w.beginObject();
    w.key("return");
    writeVariant(w, value);
    w.key("params");
    w.beginArray();
    // Writes all arguments, changed or not; the connection's late-bound call refuses an answer
    // with a different number of them.
    for (const rtl::Variant& a : args)
        writeVariant(w, a);
    w.endArray();
    w.endObject();
    return w.take();
}

static const char* kindText(ArgKind k)
{
    switch (k) {
    case ArgKind::Array:
        return "un arreglo";
    case ArgKind::Text:
        return "un texto";
    case ArgKind::Integer:
        return "un entero";
    case ArgKind::Any:
        // Leaves the switch for the general text below. handle() does not get here with Any, since
        // hasKind() accepts every value for it.
        break;
    }
    return "un valor";
}

static bool hasKind(const rtl::Variant& v, ArgKind k)
{
    switch (k) {
    case ArgKind::Any:
        return true;
    case ArgKind::Array:
        return v.isArray();
    case ArgKind::Text:
        // An empty value passes as text, so a method with a Text argument must be ready for both.
        return v.isText() || v.isEmpty();
    case ArgKind::Integer:
        return rtl::isIntegerKind(v.type());
    }
    return false;
}

// Call it after registering the method; an unknown name is ignored without notice.
void Dispatcher::markQuick(const QString& name)
{
    const auto it = m_methods.find(keyOf(name));
    if (it != m_methods.end())
        it->quick = true;
}

std::optional<std::string> Dispatcher::handleQuick(const QByteArray& body, CallContext& ctx,
                                                   DispatchOutcome* outcome) const
{
    RpcRequest req;
    try {
        req = parseRequest(body);
    } catch (const RpcError&) {
        // Writes no error answer and leaves `outcome` alone; handle() parses the body again and
        // reports the failure.
        return std::nullopt;
    }
    const auto it = m_methods.constFind(keyOf(req.method));
    if (it == m_methods.constEnd() || !it->quick)
        return std::nullopt;
    // Hands over the parsed request, so a quick call is parsed only once.
    return handle(req, ctx, outcome);
}

std::string Dispatcher::handle(const QByteArray& body, CallContext& ctx, DispatchOutcome* outcome) const
{
    RpcRequest req;
    try {
        req = parseRequest(body);
    } catch (const RpcError& e) {
        if (outcome) {
            outcome->method = QString();
            outcome->errorCode = e.code();
            outcome->message = e.message();
        }
        // The id is null because a request that failed to parse gives none to answer with.
        return errorResponse(QJsonValue(QJsonValue::Null), e.code(), e.message());
    }
    return handle(req, ctx, outcome);
}

std::string Dispatcher::handle(const RpcRequest& req, CallContext& ctx, DispatchOutcome* outcome) const
{
    DispatchOutcome local;
    // With no outcome from the caller a local one takes its place, so the code below writes to
    // `out` without testing for null.
    DispatchOutcome& out = outcome ? *outcome : local;
    out.method = req.method;
    out.errorCode = 0;
    out.message.clear();
    // Sets the outcome and builds the response together, so the request log and the client get the
    // same code and message.
    auto fail = [&](int code, const QString& message) {
        out.errorCode = code;
        out.message = message;
        return errorResponse(req.id, code, message);
    };
    const auto it = m_methods.constFind(keyOf(req.method));
    if (it == m_methods.constEnd())
        return fail(kMethodNotFound, QStringLiteral("Método desconocido: %1").arg(req.method));
    const Entry& e = it.value();
    // From here on the log shows the registered spelling instead of the one sent.
    out.method = e.name;
    try {
        if (e.raw)
            return resultResponse(req.id, e.rawMethod(ctx, req.params));
        // Absent params are let through and become an empty array below, which suits a method with
        // no arguments; an object such as {} is refused.
        if (!req.params.isUndefined() && !req.params.isArray())
            return fail(kInvalidParams,
                        QStringLiteral("%1: los argumentos van en un arreglo, por posición").arg(e.name));
        const QJsonArray a = req.params.toArray();
        if (static_cast<size_t>(a.size()) != e.kinds.size())
            return fail(
                kInvalidParams,
                QStringLiteral("%1 espera %2 argumentos y recibió %3").arg(e.name).arg(e.kinds.size()).arg(a.size()));
        std::vector<rtl::Variant> args;
        args.reserve(e.kinds.size());
        for (qsizetype i = 0; i < a.size(); ++i) {
            // Has its own try so that the message can name the argument, counted from 1: a failure
            // at i = 0 reads "argumento 1".
            try {
                args.push_back(decodeVariant(a.at(i)));
            } catch (const RpcError& de) {
                return fail(kInvalidParams,
                            QStringLiteral("%1, argumento %2: %3").arg(e.name).arg(i + 1).arg(de.message()));
            }
            if (!hasKind(args.back(), e.kinds[static_cast<size_t>(i)]))
                return fail(kInvalidParams, QStringLiteral("%1, argumento %2: se espera %3")
                                                .arg(e.name)
                                                .arg(i + 1)
                                                .arg(QLatin1String(kindText(e.kinds[static_cast<size_t>(i)]))));
        }
        // Must finish before the result is written, because the method changes `args` in place and
        // the answer carries them as it left them.
        const rtl::Variant value = e.lateBound(ctx, args);
        return resultResponse(req.id, lateBoundResult(value, args));
    } catch (const RpcError& ex) {
        // The handlers are tried in order, so the specific types must stay above the general ones
        // to keep their own codes.
        return fail(ex.code(), ex.message());
    } catch (const rtl::EDatabaseError& ex) {
        return fail(kDatabaseError, ex.message());
    } catch (const rtl::Exception& ex) {
        return fail(kInternalError, ex.message());
    } catch (const std::exception&) {
        // Only the method's name is sent; the text of a foreign exception appears neither in the
        // answer nor in the outcome.
        return fail(kInternalError, QStringLiteral("Error interno del servidor en %1").arg(e.name));
    }
}

}  // namespace rpc
