#pragma once
// Provider openings on the wire: the request (provider, parameters, statement text) and the answer
// (field definitions, then rows whose values are typed by the field definitions).

#include "data/remote.h"
#include "rpc/jsonwriter.h"

#include <QJsonValue>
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

}  // namespace rpc
