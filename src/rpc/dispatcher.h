#pragma once
// Request dispatcher of the application server: parses a JSON-RPC request, finds the method by
// name without regard to letter case, checks the number and kinds of the arguments, runs the
// method and writes the response. Late-bound methods take their arguments by reference: the answer
// carries the method's value and every argument as the method left it.

#include "rpc/jsonrpc.h"
#include "rtl/variant.h"

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rpc {

// What a method needs to know of the request it serves; the server derives its own context.
struct CallContext {
    virtual ~CallContext() = default;
};

// Kind an argument must have before the method runs.
enum class ArgKind { Any, Array, Text, Integer };

using LateBoundMethod = std::function<rtl::Variant(CallContext&, std::vector<rtl::Variant>& args)>;
// A method that reads its own JSON params and returns the result as JSON text.
using RawMethod = std::function<std::string(CallContext&, const QJsonValue& params)>;

// What became of one request, for the request log.
struct DispatchOutcome {
    QString method;     // as registered, or as sent when unknown
    int errorCode = 0;  // 0 = success
    QString message;    // error message; empty on success
};

class Dispatcher {
public:
    // A late-bound method with exactly `kinds.size()` arguments of the given kinds.
    void addMethod(const QString& name, std::vector<ArgKind> kinds, LateBoundMethod method);
    void addRawMethod(const QString& name, RawMethod method);
    bool hasMethod(const QString& name) const;
    // Marks a registered method as quick: it answers from its arguments and memory alone (no
    // database, no lock held for long, no wait), so a server may run it on the thread that read
    // the request instead of handing it to a worker.
    void markQuick(const QString& name);

    // Runs one request body and returns the response body. Never throws: every failure becomes a
    // JSON-RPC error (RpcError keeps its code; a database error is kDatabaseError with its text;
    // any other failure kInternalError).
    std::string handle(const QByteArray& body, CallContext& ctx, DispatchOutcome* outcome = nullptr) const;
    // The same for a request already parsed.
    std::string handle(const RpcRequest& request, CallContext& ctx, DispatchOutcome* outcome = nullptr) const;
    // Runs `body` only when it is a well-formed request for a quick method (markQuick); nullopt
    // otherwise (nothing ran: the request goes the usual way).
    std::optional<std::string> handleQuick(const QByteArray& body, CallContext& ctx,
                                           DispatchOutcome* outcome = nullptr) const;

    // Result JSON of a late-bound call: {"return": v, "params": [...]}.
    static std::string lateBoundResult(const rtl::Variant& value, const std::vector<rtl::Variant>& args);

private:
    struct Entry {
        QString name;
        bool raw = false;
        bool quick = false;
        std::vector<ArgKind> kinds;
        LateBoundMethod lateBound;
        RawMethod rawMethod;
    };
    QHash<QString, Entry> m_methods;  // keyed by the upper-cased name
};

}  // namespace rpc
