// Fuzz target of the request decoder: any body must give a JSON-RPC answer (never a crash), and
// every variant the decoder accepts must encode back to text that decodes to the same variant.
#include "rpc/dispatcher.h"
#include "rpc/providercodec.h"
#include "rpc/variantcodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Strict comparison: the types must match before any value is looked at, so the same number under
// two types counts as a difference. Reals and arrays get their own rules below; the rest is left
// to identical().
bool sameVariant(const rtl::Variant& a, const rtl::Variant& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case rtl::VarType::Single:
    case rtl::VarType::Double:
    case rtl::VarType::Date: {
        // Both values are narrowed to double and compared by their bytes, so 0.0 and -0.0 differ.
        // Two NaNs count as equal whatever their bits, which == would deny.
        const double x = static_cast<double>(a.rawReal()), y = static_cast<double>(b.rawReal());
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    case rtl::VarType::Array:
        if (a.size() != b.size())
            return false;
        // The sizes are already equal here, so b[i] stays in range. The recursion applies the NaN
        // and signed-zero rules to reals in nested arrays too.
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameVariant(a[i], b[i]))
                return false;
        return true;
    default:
        return a.identical(b);
    }
}

void roundTrip(const QJsonValue& v)
{
    rtl::Variant decoded;
    try {
        decoded = rpc::decodeVariant(v);
    } catch (const rpc::RpcError&) {
        // A refusal is a valid end for the first decoding only. The second one, below, stands
        // outside this try, so an RpcError there leaves the target and ends the run.
        return;
    }
    // QJsonDocument parses only an array or an object at the top, so the encoded value is wrapped:
    // 5 travels as [5] and is taken back as element 0.
    const QByteArray wire = QByteArray("[") + QByteArray::fromStdString(rpc::encodeVariant(decoded)) + "]";
    const QJsonDocument again = QJsonDocument::fromJson(wire);
    if (!again.isArray() || !sameVariant(rpc::decodeVariant(again.array().at(0)), decoded))
        std::abort();
}

const rpc::Dispatcher& dispatcher()
{
    // Built by the lambda on the first call and never deleted, so every input meets the same
    // dispatcher and no destructor runs for it at exit.
    static rpc::Dispatcher* d = [] {
        auto* x = new rpc::Dispatcher;
        // The handler overwrites its second argument with the decoded array through the vector
        // reference; it relies on getting at least two arguments.
        x->addMethod(QStringLiteral("Progreso"), {rpc::ArgKind::Array, rpc::ArgKind::Any, rpc::ArgKind::Text},
                     [](rpc::CallContext&, std::vector<rtl::Variant>& a) {
                         a[1] = a[0];
                         return rtl::Variant::fromI4(0);
                     });
        // A raw method gets its params as JSON, not as variants, so this one passes them through
        // the provider request decoder and encoder.
        x->addRawMethod(QStringLiteral("rpc.openProvider"), [](rpc::CallContext&, const QJsonValue& p) {
            const data::ProviderRequest r = rpc::decodeProviderRequest(p);
            return rpc::encodeProviderRequest(r);
        });
        return x;
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    rpc::CallContext ctx;
    const std::string answer = dispatcher().handle(body, ctx);
    // The answer must be one JSON object even when the body is an array or no JSON at all; an
    // array as answer aborts as well.
    if (answer.empty() || !QJsonDocument::fromJson(QByteArray::fromStdString(answer)).isObject())
        std::abort();
    // Every element of an array body, and the params of a request, through the variant codec.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isArray())
        for (const QJsonValue& v : doc.array())
            roundTrip(v);
    if (doc.isObject()) {
        // A missing or non-array "params" becomes an empty array in toArray(), so the loop below
        // then does nothing.
        const QJsonValue params = doc.object().value(QStringLiteral("params"));
        for (const QJsonValue& v : params.toArray())
            roundTrip(v);
    }
    return 0;
}
