#pragma once
// Provider openings on the wire: the request (provider, parameters, statement text) and the answer
// (field definitions, then rows whose values are typed by the field definitions).

#include "data/remote.h"
#include "rpc/jsonwriter.h"

#include <QJsonValue>
#include <memory>
#include <string>
#include <vector>

namespace rpc {

// The params object of "rpc.openProvider":
// {"provider": name, "params": [{"name","type","value"}...], "commandText": text}
std::string encodeProviderRequest(const data::ProviderRequest& r);
// Throws RpcError kInvalidParams naming what is missing or malformed.
data::ProviderRequest decodeProviderRequest(const QJsonValue& params);

// {"fields":[{"name","type","size","required","readOnly","inKey","displayLabel"}...],
//  "rows":[[value per field]...]}. A value is written in the plain form of its field's type
// (text; integer; "i8"/"cy" decimal text; real/date number; true/false) or null; a value whose
// kind does not match the field's type travels wrapped in a one-element array [<variant>].
void writeProviderAnswer(JsonWriter& w, const data::ProviderAnswer& a);
// The two halves of an answer, for a writer that holds the rows elsewhere (no copy).
void writeProviderFields(JsonWriter& w, const data::FieldDefs& fields);
void writeProviderRows(JsonWriter& w, const data::FieldDefs& fields,
                       const std::vector<std::vector<rtl::Variant>>& rows);
// One cell of a streamed row (data::SQuery::stream) in the plain form of its field's type, as
// writeProviderRows writes a value of that kind.
void writeProviderCell(JsonWriter& w, data::FieldType type, const data::StreamCell& cell);
std::string encodeProviderAnswer(const data::ProviderAnswer& a);
// Throws RpcError kInvalidParams for a malformed answer.
data::ProviderAnswer decodeProviderAnswer(const QJsonValue& result);
// Moves the rows out of the parsed document while decoding (same as above, less copying).
data::ProviderAnswer decodeProviderAnswer(const QByteArray& resultJson);
// Reads the JSON-RPC response `body` of an "rpc.openProvider" call with id `id` in one pass and
// hands the answer to `sink` while it is read, without building a document or rows. Throws the
// RpcError an error response carries, kParseError for text that is not JSON, kInvalidRequest
// for the answer of another request, and kInvalidParams (as decodeProviderAnswer) for a malformed
// answer.
void decodeProviderResponse(const char* body, size_t size, qint64 id, data::ProviderSink& sink);

// Reads the same response as it arrives, a piece at a time: each row goes to the sink once it is
// whole, and only the text not read yet is held (a row at most, not the whole answer). Gives what
// decodeProviderResponse gives for the whole text; an answer whose parts come in another order
// than the server's (envelope, fields, rows) is held and read whole at the end.
class ProviderResponseReader {
public:
    // The text that has come is read once `step` bytes of it wait (fewer, larger steps).
    ProviderResponseReader(qint64 id, data::ProviderSink& sink, size_t step = 64 * 1024);
    ~ProviderResponseReader();
    ProviderResponseReader(const ProviderResponseReader&) = delete;
    ProviderResponseReader& operator=(const ProviderResponseReader&) = delete;
    // The next piece of the response; throws as decodeProviderResponse for what it has read.
    void feed(const char* data, size_t size);
    // The response has ended: reads the rest and checks it is complete.
    void finish();
    // Bytes fed so far.
    size_t received() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace rpc
