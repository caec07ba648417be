// Fuzz target of the client's provider decoder: any response body of "rpc.openProvider" is read
// without a crash and refused only with an RpcError; an accepted answer hands its fields once and
// before any row, and the decoder that reads the whole document agrees with the one-pass reader
// on the fields and the number of rows.

#include "rpc/jsonrpc.h"
#include "rpc/providercodec.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdlib>

namespace {

class Sink : public data::ProviderSink {
public:
    void fields(const data::FieldDefs& f) override
    {
        if (fieldCalls++ != 0 || rows != 0)
            std::abort();  // fields come once, before the rows
        names.clear();
        for (const data::FieldDef& d : f)
            names << d.name;
    }
    void row(const data::AnswerCell* cells) override
    {
        if (fieldCalls != 1 || (!names.isEmpty() && cells == nullptr))
            std::abort();
        ++rows;
    }
    int fieldCalls = 0;
    size_t rows = 0;
    QStringList names;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Sink sink;
    try {
        rpc::decodeProviderResponse(reinterpret_cast<const char*>(data), size, 1, sink);
    } catch (const rpc::RpcError&) {
        return 0;
    } catch (const rtl::Exception&) {
        return 0;
    }
    if (sink.fieldCalls != 1)
        std::abort();  // accepted without fields
    // The same body read as a document.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!doc.isObject())
        return 0;
    data::ProviderAnswer whole;
    try {
        whole = rpc::decodeProviderAnswer(doc.object().value(QLatin1String("result")));
    } catch (const rtl::Exception&) {
        std::abort();  // the one-pass reader took what the document reader refuses
    }
    QStringList names;
    for (const data::FieldDef& d : whole.fields)
        names << d.name;
    if (names != sink.names || whole.rows.size() != sink.rows)
        std::abort();
    return 0;
}
