// Provider openings on the wire.
#include "rpc/providercodec.h"

#include "rpc/jsonrpc.h"
#include "rpc/jsonscan.h"
#include "rpc/variantcodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace rpc {

using data::FieldType;
using rtl::Variant;
using rtl::VarType;

// Raised for requests and answers alike, always as kInvalidParams. Being [[noreturn]], it lets
// callers go straight on after a failed check: typeFromName, for one, has no return after its
// catch.
[[noreturn]] static void bad(const QString& message)
{
    throw RpcError(kInvalidParams, message);
}

static QString typeName(FieldType t)
{
    return data::fieldTypeName(t);
}

// The lookup reports an unknown name with rtl::Exception; it is turned into an RpcError here so
// that bad input reaches the peer as an RPC error naming the offending type.
static FieldType typeFromName(const QString& name)
{
    try {
        return data::fieldTypeFromName(name);
    } catch (const rtl::Exception&) {
        bad(QStringLiteral("Tipo de campo desconocido: %1").arg(name));
    }
}

// These four words are the ones decodeProviderRequest compares against, so a change to one has to
// be made in both places.
static const char* directionName(data::ParamDirection d)
{
    switch (d) {
    case data::ParamDirection::Input:
        return "input";
    case data::ParamDirection::Output:
        return "output";
    case data::ParamDirection::InputOutput:
        return "inputOutput";
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumeration.
    case data::ParamDirection::Unknown:
        break;
    }
    return "unknown";
}

// Writes each parameter with its type, direction and value, whatever its direction. The value goes
// through writeVariant, which keeps its own kind, because the declared type and the kind of the
// value may differ; decodeProviderRequest reads it back with decodeVariant.
std::string encodeProviderRequest(const data::ProviderRequest& r)
{
    JsonWriter w;
    w.beginObject();
    w.key("provider");
    w.string(r.provider);
    w.key("params");
    w.beginArray();
    for (const data::Param& p : r.params) {
        w.beginObject();
        w.key("name");
        w.string(p.name);
        w.key("type");
        w.string(typeName(p.dataType));
        w.key("direction");
        w.string(directionName(p.direction));
        w.key("value");
        writeVariant(w, p.value);
        w.endObject();
    }
    w.endArray();
    w.key("commandText");
    w.string(r.commandText);
    w.endObject();
    return w.take();
}

// The member `key` of `o`, a text that must not be empty; refused with `missing` otherwise.
static QString nonEmptyText(const QJsonObject& o, const char* key, const QString& missing)
{
    // An absent member comes back as Undefined, which is not a string, so absent, null, a number
    // and "" are all refused with the same message.
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString() || v.toString().isEmpty())
        bad(missing);
    return v.toString();
}

// Only "provider" is required. "commandText" and "params" may be left out, but when present they
// must have the right JSON type: an explicit null is not Undefined and is refused.
data::ProviderRequest decodeProviderRequest(const QJsonValue& params)
{
    if (!params.isObject())
        bad(QStringLiteral("La apertura de un proveedor lleva un objeto {\"provider\", \"params\", \"commandText\"}"));
    const QJsonObject o = params.toObject();
    data::ProviderRequest r;
    r.provider = nonEmptyText(o, "provider", QStringLiteral("Falta el nombre del proveedor"));
    const QJsonValue ct = o.value(QLatin1String("commandText"));
    if (!ct.isUndefined() && !ct.isString())
        bad(QStringLiteral("\"commandText\" debe ser un texto"));
    r.commandText = ct.toString();
    const QJsonValue ps = o.value(QLatin1String("params"));
    if (!ps.isUndefined() && !ps.isArray())
        bad(QStringLiteral("\"params\" del proveedor debe ser un arreglo"));
    // With "params" absent, toArray gives an empty array and the request simply has no parameters.
    for (const QJsonValue& pv : ps.toArray()) {
        if (!pv.isObject())
            bad(QStringLiteral("Cada parámetro del proveedor es un objeto {\"name\", \"type\", \"value\"}"));
        const QJsonObject po = pv.toObject();
        data::Param p;
        p.name = nonEmptyText(po, "name", QStringLiteral("Parámetro del proveedor sin nombre"));
        const QJsonValue t = po.value(QLatin1String("type"));
        if (!t.isString())
            bad(QStringLiteral("Parámetro %1 sin tipo").arg(p.name));
        p.dataType = typeFromName(t.toString());
        // The default applies when the member is absent or not a string; a string outside the four
        // known words is refused below.
        const QString dir = po.value(QLatin1String("direction")).toString(QStringLiteral("input"));
        if (dir == QLatin1String("input"))
            p.direction = data::ParamDirection::Input;
        else if (dir == QLatin1String("output"))
            p.direction = data::ParamDirection::Output;
        else if (dir == QLatin1String("inputOutput"))
            p.direction = data::ParamDirection::InputOutput;
        else if (dir == QLatin1String("unknown"))
            p.direction = data::ParamDirection::Unknown;
        else
            bad(QStringLiteral("Dirección de parámetro desconocida: %1").arg(dir));
        const QJsonValue v = po.value(QLatin1String("value"));
        // An absent value becomes a default Variant, while an explicit null is passed to
        // decodeVariant like any other value.
        p.value = v.isUndefined() ? Variant() : decodeVariant(v);
        r.params.push_back(std::move(p));
    }
    return r;
}

// The plain form of a value in a column of type `t`, when the value's kind allows it.
static bool writePlain(JsonWriter& w, FieldType t, const Variant& v)
{
    const VarType k = v.type();
    // U8 is left out because its value is not in rawInt; such a value fails the test in every
    // integer column and travels wrapped.
    const bool signedInteger = rtl::isIntegerKind(k) && k != VarType::U8;  // its value in rawInt
    // Null is settled before looking at the column, so it has the same plain form in every type.
    if (k == VarType::Null) {
        w.null();
        return true;
    }
    switch (t) {
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
    case FieldType::Blob:
        if (k != VarType::Text)
            return false;
        w.string(v.rawText());
        return true;
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::AutoInc: {
        if (!signedInteger)
            return false;
        const int64_t i = v.rawInt();
        // The limits are those the readers enforce. 40000 in a SmallInt column is above 32767, so
        // it is not written plainly but wrapped, and arrives intact instead of being refused.
        const int64_t lo = t == FieldType::SmallInt ? INT16_MIN : INT32_MIN;
        const int64_t hi = t == FieldType::SmallInt ? INT16_MAX : INT32_MAX;
        if (i < lo || i > hi)
            return false;
        w.integer(i);
        return true;
    }
    case FieldType::LargeInt:
        if (!signedInteger)
            return false;
        // Sent as text because a JSON reader that holds numbers as doubles is exact only up to
        // 2^53: 9007199254740993 would arrive as 9007199254740992.
        w.string(QString::number(v.rawInt()));
        return true;
    case FieldType::Float:
    case FieldType::DateTime:
        // One test serves both types: a Float column takes only a Double and a DateTime column
        // only a Date. A Date in a Float column is wrapped, since as a bare number it would come
        // back as a Double.
        if (k != (t == FieldType::Float ? VarType::Double : VarType::Date))
            return false;
        writeReal(w, static_cast<double>(v.rawReal()));
        return true;
    case FieldType::Currency:
        if (k != VarType::Currency)
            return false;
        // Decimal text keeps the four decimals exact, which a binary double could not promise.
        w.string(v.rawCurrency().toDecimalText());
        return true;
    case FieldType::Boolean:
        if (k != VarType::Boolean)
            return false;
        w.boolean(v.rawInt() != 0);
        return true;
    }
    return false;
}

// The order of this list gives the cells of each row their meaning: rows carry no names, only
// positions. decodeFields reads the same member names back.
void writeProviderFields(JsonWriter& w, const data::FieldDefs& fields)
{
    w.beginArray();
    for (const data::FieldDef& f : fields) {
        w.beginObject();
        w.key("name");
        w.string(f.name);
        w.key("type");
        w.string(typeName(f.type));
        w.key("size");
        w.integer(f.size);
        w.key("required");
        w.boolean(f.required);
        w.key("readOnly");
        w.boolean(f.readOnly);
        w.key("inKey");
        w.boolean(f.inKey);
        w.key("inUpdate");
        w.boolean(f.inUpdate);
        w.key("displayLabel");
        w.string(f.displayLabel);
        w.endObject();
    }
    w.endArray();
}

void writeProviderRows(JsonWriter& w, const data::FieldDefs& fields, const std::vector<std::vector<Variant>>& rows)
{
    w.beginArray();
    const size_t n = fields.size();
    // Stands in for missing cells. It is a named constant so that the reference taken in the loop
    // binds to it without copying a Variant for each cell.
    const Variant null = Variant::null();
    for (const auto& row : rows) {
        w.beginArray();
        for (size_t c = 0; c < n; ++c) {
            // Each row is written with exactly n cells, since the readers refuse any other count:
            // a short row is filled up with nulls and values beyond the last field are left out.
            const Variant& v = c < row.size() ? row[c] : null;
            // writePlain must write nothing when it returns false, or the wrapped form would
            // follow a half-written cell; its false returns all come before any call on the
            // writer.
            if (!writePlain(w, fields[c].type, v)) {
                // A value whose kind is not its column's travels wrapped, kept exactly as it is.
                w.beginArray();
                // The array is what marks the cell: both readers take an array of one element as a
                // wrapped value, in a column of any type.
                writeVariant(w, v);
                w.endArray();
            }
        }
        w.endArray();
    }
    w.endArray();
}

// Currency as exact decimal text (Currency::toDecimalText) without building a QString.
static void writeCurrencyText(JsonWriter& w, int64_t scaled)
{
    // Digits are laid down from the end of the buffer backwards. The longest result,
    // "-922337203685477.5808", takes 21 characters, so 32 are enough.
    char buf[32];
    char* end = buf + sizeof buf;
    char* p = end;
    const bool negative = scaled < 0;
    // The subtraction is done unsigned because negating the smallest int64_t would overflow; this
    // way its magnitude, 2^63, comes out right.
    uint64_t mag = negative ? uint64_t(0) - uint64_t(scaled) : uint64_t(scaled);
    uint64_t frac = mag % 10000;
    mag /= 10000;
    if (frac != 0) {
        // Trailing zeros are dropped while counting the decimals left. For -125000, mag becomes 12
        // and frac 5000, which shrinks to 5 with digits 1, giving "-12.5".
        int digits = 4;
        while (frac % 10 == 0) {
            frac /= 10;
            --digits;
        }
        // Runs by the count of digits, not until frac is zero, to keep the zeros after the point:
        // 10050 leaves frac 5 with digits 3 and is written "1.005".
        for (int k = 0; k < digits; ++k) {
            *--p = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        *--p = '.';
    }
    // A do loop, so that a zero whole part still gives one digit: 5000 becomes "0.5" and 0 becomes
    // "0".
    do {
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    if (negative)
        *--p = '-';
    w.stringUtf8(p, static_cast<size_t>(end - p));
}

// The streaming counterpart of writePlain. There is no kind to test and no wrapped form: the
// column type alone chooses which member of the cell is read, so whoever fills the cell must have
// set that one. Text is passed on as UTF-8, and currency is expected in cell.i as an integer
// scaled by 10000.
void writeProviderCell(JsonWriter& w, FieldType type, const data::StreamCell& cell)
{
    if (cell.null) {
        w.null();
        return;
    }
    switch (type) {
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
    case FieldType::Blob:
        w.stringUtf8(cell.text, cell.len);
        return;
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::AutoInc:
        w.integer(cell.i);
        return;
    case FieldType::LargeInt: {
        // The longest int64_t, "-9223372036854775808", has 20 characters, so to_chars cannot run
        // out of room and its error code needs no test.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, cell.i);
        w.stringUtf8(buf, static_cast<size_t>(r.ptr - buf));
        return;
    }
    case FieldType::Float:
    case FieldType::DateTime:
        writeReal(w, cell.d);
        return;
    case FieldType::Currency:
        writeCurrencyText(w, cell.i);
        return;
    case FieldType::Boolean:
        w.boolean(cell.i != 0);
        return;
    }
    w.null();
}

// "fields" must be written before "rows": decodeProviderResponse and ProviderResponseReader can
// hand rows on as they read them only when the column types are already known. In the other order
// the whole answer has to be held and parsed first.
void writeProviderAnswer(JsonWriter& w, const data::ProviderAnswer& a)
{
    w.beginObject();
    w.key("fields");
    writeProviderFields(w, a.fields);
    w.key("rows");
    writeProviderRows(w, a.fields, a.rows);
    w.endObject();
}

std::string encodeProviderAnswer(const data::ProviderAnswer& a)
{
    JsonWriter w;
    // An estimate to spare regrowth: 256 bytes for the head and 16 per cell, so 1000 rows of 10
    // fields reserve 160256 bytes.
    w.reserve(256 + a.rows.size() * a.fields.size() * 16);
    writeProviderAnswer(w, a);
    return w.take();
}

// Undoes writePlain for one cell. Null and the wrapped array are handled before the type is
// considered, as either may stand in any column; `field` serves only the error messages.
static Variant readPlain(FieldType t, const QJsonValue& v, const QString& field)
{
    switch (v.type()) {
    case QJsonValue::Null:
        return Variant::null();
    case QJsonValue::Array: {
        const QJsonArray wrapped = v.toArray();
        // A wrapped cell holds exactly one value, so [] and [a, b] are refused rather than partly
        // read.
        if (wrapped.size() != 1)
            bad(QStringLiteral("Valor envuelto no válido en el campo %1").arg(field));
        return decodeVariant(wrapped.at(0));
    }
    default:
        break;
    }
    // Never returns, since bad throws; the declared Variant result only lets the cases below say
    // `return wrong()`.
    auto wrong = [&]() -> Variant {
        bad(QStringLiteral("Valor no válido en el campo %1 de tipo %2").arg(field, typeName(t)));
    };
    switch (t) {
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
    case FieldType::Blob:
        if (!v.isString())
            return wrong();
        return Variant(v.toString());
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::AutoInc: {
        const bool small = t == FieldType::SmallInt;
        const double d = v.toDouble(std::nan(""));
        // The range is checked before the casts below, because converting a double that does not
        // fit the integer type is undefined. 3.0 is accepted as 3, while 3.5 fails the floor test.
        if (!v.isDouble() || std::floor(d) != d || d < (small ? INT16_MIN : INT32_MIN)
            || d > (small ? INT16_MAX : INT32_MAX))
            return wrong();
        return small ? Variant::fromI2(static_cast<int16_t>(d)) : Variant::fromI4(static_cast<int32_t>(d));
    }
    case FieldType::LargeInt: {
        bool ok = false;
        const qint64 i = v.toString().toLongLong(&ok);
        // A value that is not a string is refused even though toString was already called on it;
        // ok is false for text that is no integer or does not fit 64 bits.
        if (!v.isString() || !ok)
            return wrong();
        return Variant::fromI8(i);
    }
    case FieldType::Float:
        return Variant::fromDouble(readReal(v, "r8"));
    case FieldType::DateTime:
        return Variant::fromDate(readReal(v, "date"));
    case FieldType::Currency: {
        rtl::Currency c;
        if (!v.isString() || !readCurrencyText(v.toString(), c))
            return wrong();
        return Variant::fromCurrency(c);
    }
    case FieldType::Boolean:
        if (!v.isBool())
            return wrong();
        return Variant(v.toBool());
    }
    return wrong();
}

// Shared by the whole and the streaming decoders. An element that is not an object reads as an
// empty one and is refused for having no name. Other than name and type, absent members take
// defaults: size 0, flags false, except inUpdate, which is true.
static data::FieldDefs decodeFields(const QJsonArray& fs)
{
    data::FieldDefs out;
    for (const QJsonValue& fv : fs) {
        const QJsonObject fo = fv.toObject();
        data::FieldDef f;
        f.name = fo.value(QLatin1String("name")).toString();
        if (f.name.isEmpty())
            bad(QStringLiteral("Campo sin nombre en la respuesta del proveedor"));
        f.type = typeFromName(fo.value(QLatin1String("type")).toString());
        f.size = fo.value(QLatin1String("size")).toInt();
        f.required = fo.value(QLatin1String("required")).toBool();
        f.readOnly = fo.value(QLatin1String("readOnly")).toBool();
        f.inKey = fo.value(QLatin1String("inKey")).toBool();
        f.inUpdate = fo.value(QLatin1String("inUpdate")).toBool(true);
        f.displayLabel = fo.value(QLatin1String("displayLabel")).toString();
        out.push_back(std::move(f));
    }
    return out;
}

// Works on a parsed tree and builds every row in memory. The fields are decoded before the rows,
// whatever their order in the JSON, because each cell is read by the type of the field at its
// position.
data::ProviderAnswer decodeProviderAnswer(const QJsonValue& result)
{
    if (!result.isObject())
        bad(QStringLiteral("Respuesta de proveedor mal formada"));
    const QJsonObject o = result.toObject();
    data::ProviderAnswer a;
    const QJsonValue fs = o.value(QLatin1String("fields"));
    const QJsonValue rs = o.value(QLatin1String("rows"));
    if (!fs.isArray() || !rs.isArray())
        bad(QStringLiteral("Respuesta de proveedor sin \"fields\" o \"rows\""));
    a.fields = decodeFields(fs.toArray());
    const QJsonArray rows = rs.toArray();
    const size_t n = a.fields.size();
    a.rows.reserve(static_cast<size_t>(rows.size()));
    for (const QJsonValue& rv : rows) {
        if (!rv.isArray())
            bad(QStringLiteral("Fila de proveedor que no es un arreglo"));
        const QJsonArray cells = rv.toArray();
        // The count must match exactly: it keeps cells.at(c) in range and each value under its own
        // field.
        if (static_cast<size_t>(cells.size()) != n)
            bad(QStringLiteral("Fila de proveedor con %1 valores para %2 campos").arg(cells.size()).arg(n));
        std::vector<Variant> row;
        row.reserve(n);
        for (size_t c = 0; c < n; ++c)
            row.push_back(readPlain(a.fields[c].type, cells.at(static_cast<qsizetype>(c)), a.fields[c].name));
        a.rows.push_back(std::move(row));
    }
    return a;
}

data::ProviderAnswer decodeProviderAnswer(const QByteArray& resultJson)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(resultJson, &pe);
    if (pe.error != QJsonParseError::NoError)
        bad(QStringLiteral("Respuesta de proveedor mal formada"));
    // A document whose top level is an array gives an empty object here, and is then refused for
    // lacking "fields" and "rows".
    return decodeProviderAnswer(doc.object());
}

// ---- one-pass decoding of a provider response ------------------------------------------------

namespace {

using detail::malformedJson;
using detail::Scanner;

// Succeeds only when the whole token is consumed, so "1.5x" fails although from_chars would read
// 1.5 from it. A number out of the range of double fails too. The locale plays no part.
bool parseDouble(std::string_view t, double& out)
{
    const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Exact decimal text ("-12.5", at most four decimals) as scaled currency; false for anything
// else (then the general reader decides).
bool quickCurrency(const std::u16string& s, int64_t& out)
{
    size_t i = 0;
    const bool negative = !s.empty() && s[0] == u'-';
    if (negative)
        ++i;
    if (i >= s.size())
        return false;
    uint64_t whole = 0;
    size_t digits = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i, ++digits) {
        // At most 14 whole digits are taken, so that the scaled result is at most
        // 999999999999999999 and fits int64_t. Longer numbers are left to readCurrencyText.
        if (digits >= 14)
            return false;
        whole = whole * 10 + (s[i] - u'0');
    }
    if (digits == 0)
        return false;
    uint64_t frac = 0;
    int scale = 0;
    if (i < s.size() && s[i] == u'.') {
        ++i;
        for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
            // A fifth decimal is not rounded here; the text goes to the general reader.
            if (scale == 4)
                return false;
            frac = frac * 10 + (s[i] - u'0');
            ++scale;
        }
        if (scale == 0)
            return false;
    }
    if (i != s.size())
        return false;
    // Pads the decimals to four: "-12.5" has whole 12, frac 5 and scale 1, so frac becomes 5000
    // and the result is -125000.
    for (; scale < 4; ++scale)
        frac *= 10;
    const auto v = static_cast<int64_t>(whole * 10000 + frac);
    out = negative ? -v : v;
    return true;
}

// What one row is decoded into: its cells, and the texts and odd values they refer to.
struct RowBuffers {
    // Each column has its own slot in the three vectors, reused from row to row to spare
    // allocations. Cells point into texts and wrapped, so a row's cells hold good only until the
    // next row is read.
    std::vector<std::u16string> texts;
    std::vector<Variant> wrapped;
    std::vector<data::AnswerCell> cells;
    // To be called before the first row and not while cells are in use: growing the vectors would
    // leave the cells pointing at freed memory.
    void resize(size_t n)
    {
        texts.resize(n);
        wrapped.resize(n);
        cells.resize(n);
    }
};

// Decodes the row at the scanner (its opening bracket next) into `b`, one cell per field.
void readRow(Scanner& sc, const data::FieldDefs& fields, RowBuffers& b)
{
    const size_t n = fields.size();
    if (sc.peek() != '[')
        bad(QStringLiteral("Fila de proveedor que no es un arreglo"));
    ++sc.p;
    size_t count = 0;
    if (sc.peek() != ']') {
        do {
            // Surplus values are skipped, as there is no cell for them, but still counted, so the
            // error at the end can give the real number. In this do loop `continue` goes on to
            // sc.more, which must run after each value.
            if (count >= n) {
                sc.skip();
                ++count;
                continue;
            }
            data::AnswerCell& cell = b.cells[count];
            const data::FieldDef& f = fields[count];
            // Advanced before the value is read so that the paths that leave with `continue` are
            // counted too; from here on the column's index is count - 1.
            ++count;
            // The cell still holds the previous row's content. Starting afresh clears its old
            // pointers and leaves it null, which the null branch below relies on.
            cell = data::AnswerCell();
            auto wrong = [&]() {
                bad(QStringLiteral("Valor no válido en el campo %1 de tipo %2").arg(f.name, typeName(f.type)));
            };
            const char c = sc.peek();
            if (c == 'n') {
                if (!sc.literal("null"))
                    malformedJson();
                continue;
            }
            cell.null = false;
            if (c == '[') {
                const QJsonArray w = sc.value().toArray();
                if (w.size() != 1)
                    bad(QStringLiteral("Valor envuelto no válido en el campo %1").arg(f.name));
                // The decoded Variant is kept in the column's slot because the cell only stores a
                // pointer to it.
                b.wrapped[count - 1] = decodeVariant(w.at(0));
                cell.other = &b.wrapped[count - 1];
                continue;
            }
            std::u16string& text = b.texts[count - 1];
            switch (f.type) {
            case FieldType::String:
            case FieldType::FixedString:
            case FieldType::Memo:
            case FieldType::Blob:
                if (c != '"')
                    wrong();
                // Plain ASCII (the usual text) is handed on where it stands, without decoding.
                if (std::string_view ascii; sc.asciiString(ascii)) {
                    // The cell refers to the scanner's own text, so that text must not be moved or
                    // erased until the sink has been given the row.
                    cell.text = QLatin1StringView(ascii.data(), static_cast<qsizetype>(ascii.size()));
                    break;
                }
                sc.string(text);
                cell.text = QStringView(text.data(), static_cast<qsizetype>(text.size()));
                break;
            case FieldType::SmallInt:
            case FieldType::Integer:
            case FieldType::AutoInc: {
                // Well-formed JSON of the wrong kind is caught here to get an error naming the
                // field; anything else that is no number is reported as malformed JSON.
                if (c == '"' || c == '{' || c == 't' || c == 'f')
                    wrong();
                double d = 0;
                if (!parseDouble(sc.number(), d))
                    malformedJson();
                const double lo = f.type == FieldType::SmallInt ? INT16_MIN : INT32_MIN;
                const double hi = f.type == FieldType::SmallInt ? INT16_MAX : INT32_MAX;
                // Going through double loses nothing at these sizes, as it holds every 32-bit
                // integer exactly. 1e3 is accepted as 1000; 1.5 and, in a SmallInt column, 40000
                // are refused.
                if (std::floor(d) != d || d < lo || d > hi)
                    wrong();
                cell.i = static_cast<int64_t>(d);
                break;
            }
            case FieldType::LargeInt: {
                if (c != '"')
                    wrong();
                sc.string(text);
                bool ok = false;
                cell.i = QStringView(text.data(), static_cast<qsizetype>(text.size())).toLongLong(&ok);
                if (!ok)
                    wrong();
                break;
            }
            case FieldType::Float:
            case FieldType::DateTime:
                if (c == '"') {
                    // A real that comes as text is left to readReal, as in readPlain; ordinary
                    // numbers take the shorter path below without building a QJsonValue.
                    cell.d = readReal(sc.value(), f.type == FieldType::Float ? "r8" : "date");
                } else {
                    if (c == '{' || c == 't' || c == 'f')
                        wrong();
                    if (!parseDouble(sc.number(), cell.d))
                        malformedJson();
                }
                break;
            case FieldType::Currency:
                if (c != '"')
                    wrong();
                sc.string(text);
                // quickCurrency handles the usual short form. Its false does not mean the text is
                // wrong, only that readCurrencyText has to decide, for example with 15 whole
                // digits.
                if (!quickCurrency(text, cell.i)) {
                    rtl::Currency cy;
                    if (!readCurrencyText(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())), cy))
                        wrong();
                    cell.i = cy.scaled;
                }
                break;
            case FieldType::Boolean:
                if (sc.literal("true"))
                    cell.i = 1;
                else if (sc.literal("false"))
                    cell.i = 0;
                else
                    wrong();
                break;
            }
        } while (sc.more(']'));
    } else {
        ++sc.p;
    }
    // Also catches a row that is too short. Its last cells would still hold the previous row, but
    // the error keeps them from reaching the sink.
    if (count != n)
        bad(QStringLiteral("Fila de proveedor con %1 valores para %2 campos").arg(count).arg(n));
}

// The value at the scanner as the answer's field definitions; false when it is not an array.
bool readFields(Scanner& sc, data::FieldDefs& fields)
{
    const QJsonValue fs = sc.value();
    if (!fs.isArray())
        return false;
    fields = decodeFields(fs.toArray());
    return true;
}

}  // namespace

// Reads a complete body once and gives each row to the sink as soon as it is decoded. An error
// further on therefore throws after the sink may already have received the fields and some rows.
void decodeProviderResponse(const char* body, size_t size, qint64 id, data::ProviderSink& sink)
{
    Scanner sc{body, body + size};
    std::u16string key;
    detail::scanResponse(sc, id, [&](Scanner&) {
        if (sc.peek() != '{')
            bad(QStringLiteral("Respuesta de proveedor mal formada"));
        // Fields come before rows in the server's answers; any other order is read whole.
        const char* start = sc.p;
        ++sc.p;
        bool haveFields = false, haveRows = false;
        data::FieldDefs fields;
        RowBuffers b;
        if (sc.peek() != '}') {
            do {
                sc.string(key);
                sc.expect(':');
                // Once rows have been read, a later "fields" falls through to the skip below, so
                // the column types cannot change under rows already delivered.
                if (key == u"fields" && !haveRows) {
                    if (!readFields(sc, fields))
                        bad(QStringLiteral("Respuesta de proveedor sin \"fields\" o \"rows\""));
                    haveFields = true;
                    continue;
                }
                if (key != u"rows") {
                    sc.skip();
                    continue;
                }
                if (!haveFields) {
                    // Rows came first, so their types are not known yet. The scanner goes back to
                    // the opening brace and the object is parsed whole, which is possible because
                    // the entire body is in memory.
                    sc.p = start;
                    const QJsonValue whole = sc.value();
                    data::feedProviderSink(decodeProviderAnswer(whole), sink);
                    haveRows = haveFields = true;
                    // sc.value has already consumed the closing brace, so the loop must be left
                    // without calling sc.more.
                    break;
                }
                haveRows = true;
                if (sc.peek() != '[')
                    bad(QStringLiteral("Respuesta de proveedor sin \"fields\" o \"rows\""));
                ++sc.p;
                // The sink is told the fields before any row, and also when there are no rows at
                // all.
                sink.fields(fields);
                b.resize(fields.size());
                if (sc.peek() == ']') {
                    ++sc.p;
                    continue;
                }
                bool next = true;
                while (next) {
                    readRow(sc, fields, b);
                    next = sc.more(']');
                    sink.row(b.cells.data());
                }
            } while (sc.more('}'));
        } else {
            ++sc.p;
        }
        // Reached with {} or with an object lacking either member; an empty "rows" array counts as
        // present.
        if (!haveFields || !haveRows)
            bad(QStringLiteral("Respuesta de proveedor sin \"fields\" o \"rows\""));
    });
}

// ---- reading a provider response as it arrives ---------------------------------------------

struct ProviderResponseReader::Impl {
    // An answer whose head (all before its rows) is longer than this is read whole at the end.
    static constexpr size_t kHeadLimit = 1024 * 1024;
    // The phase goes Head, Rows, Tail, or from Head to Whole. Whole is entered only while the sink
    // has received nothing, so reading the answer again from its start cannot deliver anything
    // twice.
    enum class Phase { Head, Rows, Tail, Whole };

    qint64 id;
    // Held by reference: the sink must outlive the reader.
    data::ProviderSink& sink;
    // Unread bytes that must gather before feed tries to read. A larger value means fewer attempts
    // on incomplete rows, but rows reach the sink later.
    size_t step;
    Phase phase = Phase::Head;
    std::string text;  // what has come and is not read yet
    // Counts every byte fed, whereas text shrinks as rows are consumed.
    size_t received = 0;
    // True until a row has been delivered. Only then may a closing bracket stand where a row
    // would; after a comma a row must follow.
    bool firstRow = true;
    detail::Envelope env;
    data::FieldDefs fields;
    RowBuffers b;
    std::u16string key;

    Impl(qint64 i, data::ProviderSink& s, size_t st) : id(i), sink(s), step(st), env{i} {}

    // The envelope and the result up to the opening bracket of its rows, read from the start
    // each time (it is short). False when the answer is not in the server's order.
    bool head(Scanner& sc)
    {
        // An earlier attempt may have stopped halfway through the envelope; what it recorded must
        // not carry over into this one.
        env = detail::Envelope{id};
        sc.expect('{');
        if (sc.peek() == '}')
            return false;
        do {
            sc.string(key);
            sc.expect(':');
            // The envelope takes its own members; the one it does not take is treated as the
            // result, whose value is next.
            if (env.member(sc, key))
                continue;
            if (sc.peek() != '{')
                return false;
            ++sc.p;
            if (sc.peek() == '}')
                return false;
            bool haveFields = false;
            do {
                sc.string(key);
                sc.expect(':');
                if (key == u"fields") {
                    if (!readFields(sc, fields))
                        return false;
                    haveFields = true;
                    continue;
                }
                if (key != u"rows") {
                    sc.skip();
                    continue;
                }
                // Rows before fields cannot be streamed. Returning false leads to
                // decodeProviderResponse, which can go back and parse the object whole.
                if (!haveFields || sc.peek() != '[')
                    return false;
                ++sc.p;
                // Called only when the bracket of the rows is open, with nothing left to scan in
                // this method. An attempt cut short by NeedMore therefore never gets this far, and
                // the sink is told the fields once.
                sink.fields(fields);
                b.resize(fields.size());
                return true;
            } while (sc.more('}'));
            return false;
        } while (sc.more('}'));
        return false;
    }

    // Reads as far as the text goes; `last` when no more will come.
    void read(bool last)
    {
        // While more text may come, the scanner signals its end with NeedMore instead of an error.
        // It points into `text`, which must stay unchanged until the erase below.
        Scanner sc{text.data(), text.data() + text.size(), !last};
        if (phase == Phase::Head) {
            try {
                if (!head(sc)) {
                    phase = Phase::Whole;
                    return;
                }
            } catch (const detail::NeedMore&) {
                // The text is kept and the head is read again from the start on the next call.
                // Past the limit that is given up, since rereading an ever longer head on each
                // feed would grow costly; the text then gathers until finish.
                if (text.size() > kHeadLimit)
                    phase = Phase::Whole;
                return;
            }
            phase = Phase::Rows;
        }
        if (phase == Phase::Rows) {
            // Marks the end of what has been fully handled. With [1],[2 in the text, the first row
            // is delivered and `done` stands after the comma, so [2 stays and is read again when
            // the rest arrives.
            const char* done = sc.p;
            try {
                while (true) {
                    if (firstRow && sc.peek() == ']') {
                        ++sc.p;
                        done = sc.p;
                        phase = Phase::Tail;
                        break;
                    }
                    readRow(sc, fields, b);
                    // The separator is read before the row is delivered. If it has not arrived,
                    // NeedMore is thrown here and the row is read again later; delivering first
                    // would give it to the sink twice.
                    const bool next = sc.more(']');
                    sink.row(b.cells.data());
                    firstRow = false;
                    done = sc.p;
                    if (!next) {
                        phase = Phase::Tail;
                        break;
                    }
                }
            } catch (const detail::NeedMore&) {
            }
            // Done only after the loop, because the scanner and the cells refer to this text. The
            // first time it also drops the head, even if no row was complete.
            text.erase(0, static_cast<size_t>(done - text.data()));
        }
    }

    // The rest of the result after its rows, and of the envelope after its result.
    void tail()
    {
        // The text now starts just after the closing bracket of the rows. Everything has arrived
        // by this point, so the scanner is not told to expect more, and the first loop passes over
        // what remains of the result object.
        Scanner sc{text.data(), text.data() + text.size()};
        while (sc.more('}')) {
            sc.string(key);
            sc.expect(':');
            sc.skip();
        }
        while (sc.more('}')) {
            sc.string(key);
            sc.expect(':');
            // The result has already been read, so here the envelope must accept every remaining
            // member; one it does not take is refused.
            if (!env.member(sc, key))
                throw detail::Envelope::otherRequest();
        }
        // Has to come last: the envelope's members may stand on either side of the result, some
        // taken in head and the others just above.
        env.end(sc);
    }
};

ProviderResponseReader::ProviderResponseReader(qint64 id, data::ProviderSink& sink, size_t step)
    : d(std::make_unique<Impl>(id, sink, step))
{}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ProviderResponseReader::~ProviderResponseReader() = default;

size_t ProviderResponseReader::received() const
{
    return d->received;
}

// Calls to the sink, and errors from bad rows, happen inside this call once enough text has
// gathered. In the Tail and Whole phases the text is only stored for finish.
void ProviderResponseReader::feed(const char* data, size_t size)
{
    d->text.append(data, size);
    d->received += size;
    if ((d->phase == Impl::Phase::Head || d->phase == Impl::Phase::Rows) && d->text.size() >= d->step)
        d->read(false);
}

// To be called once, after the last feed. The first step may change the phase, so it is tested
// again afterwards: a short answer that never reached `step` passes through Head and Rows here and
// then goes on to tail, or is decoded whole.
void ProviderResponseReader::finish()
{
    if (d->phase == Impl::Phase::Head || d->phase == Impl::Phase::Rows)
        d->read(true);
    if (d->phase == Impl::Phase::Whole)
        decodeProviderResponse(d->text.data(), d->text.size(), d->id, d->sink);
    else
        d->tail();
}

}  // namespace rpc
