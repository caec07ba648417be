#pragma once
// JSON-RPC 2.0 messages of the wire protocol: error codes, the protocol error, request parsing and
// response building on the server side, request building and response parsing on the client side.

#include "rpc/jsonwriter.h"
#include "rtl/errors.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <string>

namespace rpc {

// JSON-RPC error codes; the -320xx codes are the application server's own.
enum ErrorCode : int {
    kParseError = -32700,      // body is not JSON
    kInvalidRequest = -32600,  // JSON but not a JSON-RPC 2.0 request (or body over the limit)
    kMethodNotFound = -32601,
    kInvalidParams = -32602,  // wrong number or kind of arguments, malformed variant
    kInternalError = -32603,
    kUnauthorized = -32001,      // no token, unknown or expired token, wrong password at /session
    kForbidden = -32002,         // the session's user may not work with the company named
    kIdentityRefused = -32003,   // server identity (class id, name, key token) not accepted
    kStatementRefused = -32004,  // SQL text not on an allowlist
    kLimitExceeded = -32005,     // rows per answer, body size
    kNotAvailable = -32006,      // a method that exists but cannot run on this server
    kBusy = -32007,              // too many requests at once
    kTimeout = -32008,           // call time exceeded
    kLockedOut = -32009,         // too many failed sign-ins of a user or from an address: wait
    kDatabaseError = -32010      // the database refused or failed a statement
};

// An error that travels as a JSON-RPC error object: code and message.
class RpcError : public rtl::ERemoteError {
public:
    RpcError(int code, const QString& message);
    RpcError(const RpcError& other);
    ~RpcError() override;
    int code() const noexcept { return m_code; }
    std::unique_ptr<rtl::Exception> clone() const override;
    [[noreturn]] void raise() const override;

private:
    int m_code;
};

struct RpcRequest {
    QJsonValue id;  // number or string
    QString method;
    QJsonValue params;  // array or object; Undefined when absent
};

// Parses one JSON-RPC 2.0 request. Throws RpcError kParseError for text that is not JSON and
// kInvalidRequest for JSON that is not a request (batches and notifications are not supported).
RpcRequest parseRequest(const QByteArray& body);

// Writes any JSON value (used for ids and for echoing parameters).
void writeJson(JsonWriter& w, const QJsonValue& v);

// {"jsonrpc":"2.0","id":<id>,"result":<resultJson>}
std::string resultResponse(const QJsonValue& id, const std::string& resultJson);
// The same around a result that is let go: the response is built in its buffer (a provider's
// answer of many megabytes is not copied once more).
std::string resultResponse(const QJsonValue& id, std::string&& resultJson);
// {"jsonrpc":"2.0","id":<id or null>,"error":{"code":<code>,"message":<message>}}
std::string errorResponse(const QJsonValue& id, int code, const QString& message);

// Client side: {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<paramsJson>}
std::string makeRequest(qint64 id, const QString& method, const std::string& paramsJson);

// Client side: the result of a response, or the RpcError it carries (its code and message).
// Throws RpcError kParseError/kInvalidRequest for a body that is no JSON-RPC response or whose id
// is not `expectedId`.
QJsonValue parseResponse(const QByteArray& body, qint64 expectedId);

}  // namespace rpc
