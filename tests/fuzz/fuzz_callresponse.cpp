// Fuzz target: a call's answer read as it arrives, in pieces and with long texts decoded while
// they come (once as texts, once with the first of them spooled as UTF-8 for the first element of
// the second argument), against the same answer read whole. All refuse it with the protocol's
// error, or all give the same values; nothing else may escape and nothing may crash.
#include "rpc/jsonrpc.h"
#include "rpc/variantcodec.h"
#include "rtl/spool.h"

#include <QDir>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The answer's values in their wire form (NaN compares equal to itself there).
std::string wireOf(const rpc::CallAnswer& a)
{
    std::string out = a.haveReturn ? rpc::encodeVariant(a.value) : std::string("-");
    for (const rtl::Variant& p : a.params)
        out += '|' + rpc::encodeVariant(p);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes choose the size of the pieces and the length of a long text.
    const size_t piece = 1 + data[0] % 16, longText = 1 + data[1] % 32;
    const char* body = reinterpret_cast<const char*>(data + 2);
    const size_t n = size - 2;
    std::optional<std::string> whole, streamed, spooled;
    try {
        whole = wireOf(rpc::decodeCallResponse(body, n, 7));
    } catch (const rpc::RpcError&) {
    }
    try {
        rpc::CallResponseReader reader(7, longText);
        for (size_t at = 0; at < n; at += piece)
            reader.feed(body + at, std::min(piece, n - at));
        streamed = wireOf(reader.finish());
    } catch (const rpc::RpcError&) {
    }
    try {
        rtl::Spool spool(QDir::tempPath());
        rpc::CallResponseReader reader(7, longText, &spool, {1, 0});
        for (size_t at = 0; at < n; at += piece)
            reader.feed(body + at, std::min(piece, n - at));
        rpc::CallAnswer a = reader.finish();
        if (a.spooled) {
            // The spooled text stands in its place as an empty text; its characters are the spool's.
            if (a.params.size() < 2 || !a.params[1].isArray() || a.params[1].size() < 1 || !a.params[1][0].isText()
                || !a.params[1][0].toText().isEmpty())
                std::abort();
            a.params[1][0] = rtl::Variant(QString::fromUtf8(spool.whole()));
        }
        spooled = wireOf(a);
    } catch (const rpc::RpcError&) {
    }
    if (whole != streamed || whole != spooled)
        std::abort();
    return 0;
}
