// JSON-RPC 2.0 request and response handling.
#include "rpc/jsonrpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cmath>

namespace rpc {

// Besides its message the exception carries only the numeric code, so whoever catches one from
// parseRequest gets no request id from it.
RpcError::RpcError(int code, const QString& message) : rtl::ERemoteError(message), m_code(code) {}
RpcError::RpcError(const RpcError& other) = default;
RpcError::~RpcError() = default;
std::unique_ptr<rtl::Exception> RpcError::clone() const
{
    // Copies through the most specific type, so the code survives along with the message.
    return std::make_unique<RpcError>(*this);
}
void RpcError::raise() const
{
    // Throws with static type RpcError, so a handler for RpcError matches even when raise() was
    // called through a base reference.
    throw *this;
}

// Checks run from the outside in and the first failure throws, so the caller gets either a
// complete request or an RpcError.
RpcRequest parseRequest(const QByteArray& body)
{
    QJsonParseError pe;
    QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
    if (pe.error != QJsonParseError::NoError)
        throw RpcError(kParseError,
                       QStringLiteral("JSON mal formado en la posición %1: %2").arg(pe.offset).arg(pe.errorString()));
    if (doc.isArray())
        throw RpcError(kInvalidRequest, QStringLiteral("Las solicitudes por lotes no están soportadas"));
    if (!doc.isObject())
        throw RpcError(kInvalidRequest, QStringLiteral("La solicitud debe ser un objeto JSON-RPC"));
    const QJsonObject o = doc.object();
    // A missing member reads as Undefined and fails this comparison too, as does the number 2.0.
    if (o.value(QLatin1String("jsonrpc")) != QJsonValue(QStringLiteral("2.0")))
        throw RpcError(kInvalidRequest, QStringLiteral("La solicitud debe llevar \"jsonrpc\": \"2.0\""));
    RpcRequest r;
    if (!o.contains(QLatin1String("id")))
        throw RpcError(kInvalidRequest,
                       QStringLiteral("La solicitud no lleva \"id\": las notificaciones no están soportadas"));
    r.id = o.value(QLatin1String("id"));
    // An explicit null id passes the presence check above and is refused here.
    if (!r.id.isString() && !r.id.isDouble())
        throw RpcError(kInvalidRequest, QStringLiteral("El \"id\" debe ser un número o un texto"));
    const QJsonValue m = o.value(QLatin1String("method"));
    if (!m.isString() || m.toString().isEmpty())
        throw RpcError(kInvalidRequest, QStringLiteral("La solicitud no lleva el nombre del método"));
    r.method = m.toString();
    r.params = o.value(QLatin1String("params"));
    // Absent params stay Undefined in the request; an explicit null is refused.
    if (!r.params.isUndefined() && !r.params.isArray() && !r.params.isObject())
        throw RpcError(kInvalidRequest, QStringLiteral("\"params\" debe ser un arreglo o un objeto"));
    return r;
}

// Recurses once per nesting level. Undefined is written as null, so that a key or array slot still
// gets a value.
void writeJson(JsonWriter& w, const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        w.null();
        break;
    case QJsonValue::Bool:
        w.boolean(v.toBool());
        break;
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // The minimum qint64 marks "not an exact integer": 5.0 is written as 5, while 2.5 yields
        // the marker and goes to number(). Comparing as doubles lets integers beyond 2^53 keep
        // their digits: 9007199254740993 rounds alike on both sides and is written exactly.
        // Infinity and NaN have no JSON form, hence null.
        const qint64 i = v.toInteger(std::numeric_limits<qint64>::min());
        if (i != std::numeric_limits<qint64>::min() && static_cast<double>(i) == d)
            w.integer(i);
        else if (std::isfinite(d))
            w.number(d);
        else
            w.null();
        break;
    }
    case QJsonValue::String:
        w.string(v.toString());
        break;
    case QJsonValue::Array: {
        w.beginArray();
        for (const QJsonValue& e : v.toArray())
            writeJson(w, e);
        w.endArray();
        break;
    }
    case QJsonValue::Object: {
        w.beginObject();
        const QJsonObject o = v.toObject();
        // QJsonObject iterates in key order, so members come out sorted, not as they were
        // received.
        for (auto it = o.begin(); it != o.end(); ++it) {
            w.key(it.key());
            writeJson(w, it.value());
        }
        w.endObject();
        break;
    }
    }
}

namespace {

// A response's opening up to its result or error member: {"jsonrpc":"2.0","id":…,"<member>":
void beginResponse(JsonWriter& w, const QJsonValue& id, const char* member)
{
    // Leaves the object open after the key: the caller must write exactly one value and close it.
    w.beginObject();
    w.key("jsonrpc");
    w.string("2.0");
    w.key("id");
    writeJson(w, id);
    w.key(member);
}

}  // namespace

std::string resultResponse(const QJsonValue& id, const std::string& resultJson)
{
    JsonWriter w;
    // The fixed text takes 33 bytes, leaving 7 for the id; a longer id merely grows the buffer.
    w.reserve(resultJson.size() + 40);
    beginResponse(w, id, "result");
    w.raw(resultJson);
    w.endObject();
    return w.take();
}

// Reuses the caller's buffer for a large result instead of copying it into a writer.
std::string resultResponse(const QJsonValue& id, std::string&& resultJson)
{
    JsonWriter w;
    beginResponse(w, id, "result");
    // Taken while the object is still open, so the closing brace is appended by hand below. Id 7
    // and [1] give {"jsonrpc":"2.0","id":7,"result":[1]}.
    const std::string head = w.take();
    std::string out = std::move(resultJson);
    out.insert(0, head);
    out.push_back('}');
    return out;
}

std::string errorResponse(const QJsonValue& id, int code, const QString& message)
{
    JsonWriter w;
    // An Undefined id, as when the request could not be parsed, goes out as null.
    beginResponse(w, id, "error");
    w.beginObject();
    w.key("code");
    w.integer(code);
    w.key("message");
    w.string(message);
    w.endObject();
    w.endObject();
    return w.take();
}

// paramsJson must already be a JSON array or object, since parseRequest refuses other kinds and
// the key is written even for an empty string.
std::string makeRequest(qint64 id, const QString& method, const std::string& paramsJson)
{
    JsonWriter w;
    w.reserve(paramsJson.size() + 64);
    w.beginObject();
    w.key("jsonrpc");
    w.string("2.0");
    w.key("id");
    w.integer(id);
    w.key("method");
    w.string(method);
    w.key("params");
    w.raw(paramsJson);
    w.endObject();
    return w.take();
}

QJsonValue parseResponse(const QByteArray& body, qint64 expectedId)
{
    QJsonParseError pe;
    QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject())
        throw RpcError(kParseError, QStringLiteral("Respuesta del servidor de aplicaciones mal formada"));
    const QJsonObject o = doc.object();
    // Tested before the id, because an error reply may carry a null id that would not match.
    if (o.contains(QLatin1String("error"))) {
        const QJsonObject e = o.value(QLatin1String("error")).toObject();
        // An error that is not an object, or lacks an integer code, becomes kInternalError.
        throw RpcError(e.value(QLatin1String("code")).toInt(kInternalError),
                       e.value(QLatin1String("message")).toString());
    }
    // Missing, text or fractional ids read as -1, so expectedId must not be -1. A null result is
    // accepted, since only its presence is tested.
    if (o.value(QLatin1String("id")).toInteger(-1) != expectedId || !o.contains(QLatin1String("result")))
        throw RpcError(kInvalidRequest,
                       QStringLiteral("Respuesta del servidor de aplicaciones sin resultado o de otra solicitud"));
    return o.value(QLatin1String("result"));
}

}  // namespace rpc
