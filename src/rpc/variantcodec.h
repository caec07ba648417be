#pragma once
// Variant codec of the wire protocol. Null, Boolean, text and array travel as JSON's own null,
// true/false, string and array; every other kind as {"t": kind, "v": value}:
//   empty {"t":"empty"}; i1 u1 i2 u2 i4 u4 as JSON integers; i8 u8 and cy (currency) as exact
//   decimal text; r4 r8 and date (the day number) as JSON numbers in their shortest round-trip
//   text, with "NaN", "Infinity", "-Infinity" and "-0" as text for the values JSON numbers lack.

#include "rpc/jsonwriter.h"
#include "rtl/variant.h"

#include <QJsonValue>
#include <string>
#include <memory>
#include <vector>

namespace rtl {
class Spool;
}

namespace rpc {

// Deepest nesting of arrays a decoded variant may have.
constexpr int kMaxVariantDepth = 32;

void writeVariant(JsonWriter& w, const rtl::Variant& v);
std::string encodeVariant(const rtl::Variant& v);

// Decodes a variant; throws RpcError kInvalidParams with a message naming what is wrong
// (unknown kind, value out of range for its kind, malformed decimal text, nesting too deep).
rtl::Variant decodeVariant(const QJsonValue& v);

// The result of a late-bound call: {"params": [variant per argument], "return": variant}.
struct CallAnswer {
    bool haveReturn = false;
    rtl::Variant value;                // "return"
    std::vector<rtl::Variant> params;  // "params" (none when absent or not an array)
    // The text at the reader's spooled place went to its spool (an empty text stands there).
    bool spooled = false;
};
// Reads the JSON-RPC response `body` of a call with id `id` in one pass, each value decoded
// straight from the text (a receipt of many megabytes becomes its text once, with no document
// in between). Throws as decodeProviderResponse does for the envelope and as decodeVariant does
// for a malformed value; a result that is not an object gives an answer without return.
CallAnswer decodeCallResponse(const char* body, size_t size, qint64 id);

// Reads the same response as its pieces arrive, so that a long text in it (a receipt of many
// megabytes) is never held twice, once as the body and once decoded: the characters of a string
// in an array (the call's arguments) are decoded while they come once they pass `longText`
// bytes, and only the rest of the body is kept. finish() answers as decodeCallResponse does for
// the whole body.
// With a spool, the text at `spoolAt` (the index of its argument, then the indexes of the arrays
// it stands in: {1, 0} the first element of the second argument) goes to it as UTF-8, an empty
// text in its place, and the answer says `spooled` (a receipt is then never held as UTF-16 at
// all). Which text that is is known only at the end: the first long text goes to the spool while
// it arrives, and is read back into its place if it stands elsewhere; a text at `spoolAt` that
// was not long as it came goes to the spool at the end if the spool is free. Every other value
// is decodeCallResponse's. The spool must be empty and outlive the reader.
class CallResponseReader {
public:
    explicit CallResponseReader(qint64 id, size_t longText = 1 << 20, rtl::Spool* spool = nullptr,
                                std::vector<size_t> spoolAt = {});
    ~CallResponseReader();
    CallResponseReader(const CallResponseReader&) = delete;
    CallResponseReader& operator=(const CallResponseReader&) = delete;
    // The next piece of the body. Throws as decodeCallResponse for a malformed long text.
    void feed(const char* data, size_t size);
    // The body has ended: the answer.
    CallAnswer finish();
    // Bytes fed so far, and whether the first of them that is not a blank opens an object (a
    // proxy's own page of an error does not).
    size_t received() const;
    bool opensObject() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Reads a currency in the protocol's exact decimal text: an optional "-", digits, and optionally
// "." with one to four digits. False for any other text (five decimals, "+", blanks, a comma) and
// for a value beyond the currency range: the protocol never rounds a payroll amount.
bool readCurrencyText(const QString& s, rtl::Currency& out);

// Wire name of a kind ("empty", "i1", ... "date"); null, boolean, text and array have none ("").
const char* kindName(rtl::VarType t);

// Writes a real (r4/r8/date payload) as the codec does: a JSON number or one of the four texts.
void writeReal(JsonWriter& w, double v);
void writeSingle(JsonWriter& w, float v);
// Reads what writeReal wrote; throws RpcError kInvalidParams, naming `what`, otherwise.
double readReal(const QJsonValue& v, const char* what);

}  // namespace rpc
