// Variant codec and provider codec: every kind round-trips exactly, byte for byte on the wire.
#include "data/clientdataset.h"
#include "rpc/jsonrpc.h"
#include "rpc/providercodec.h"
#include "rpc/variantcodec.h"
#include "rtl/spool.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>

using rtl::Variant;

namespace {

// Parses one JSON value with Qt's reader. A text that does not parse is reported but does not stop
// the test, and the value returned is then undefined.
QJsonValue parseValue(const std::string& json)
{
    // QJsonDocument reads only objects and arrays at top level: wrap the value.
    const QByteArray doc = QByteArray("[") + QByteArray::fromStdString(json) + "]";
    QJsonParseError pe;
    const QJsonDocument d = QJsonDocument::fromJson(doc, &pe);
    EXPECT_EQ(pe.error, QJsonParseError::NoError) << json;
    return d.array().at(0);
}

// Bitwise comparison of reals (so that -0, NaN and the smallest values count), recursive on arrays.
bool sameBits(const Variant& a, const Variant& b)
{
    // The kind counts as well: an i4 of 3 and an r8 of 3 are different values here.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case rtl::VarType::Single: {
        // rawReal serves singles and doubles alike, so both values are brought to a float and
        // compared over its four bytes.
        const float x = static_cast<float>(a.rawReal()), y = static_cast<float>(b.rawReal());
        // Comparing bytes tells 0 from -0, which == does not. Two NaNs count as equal whatever
        // their bits, since the wire holds just the word NaN and no payload.
        return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    }
    case rtl::VarType::Double:
    case rtl::VarType::Date: {
        const double x = static_cast<double>(a.rawReal()), y = static_cast<double>(b.rawReal());
        return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    }
    case rtl::VarType::Array:
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameBits(a[i], b[i]))
                return false;
        return true;
    default:
        return a.identical(b);
    }
}

struct WireCase {
    const char* name;
    Variant value;
    std::string wire;
};

// Wire forms of the variant kinds, with the limits of many ranges. The variant tests and the call
// tests both go through this list, so a kind added here is checked alone, as a parameter, inside
// an array and as a return value.
std::vector<WireCase> wireCases()
{
    const double inf = std::numeric_limits<double>::infinity();
    // Null, booleans, texts and arrays travel bare; the rest carry their kind in t. Eight-byte
    // integers and currency go as text, because a reader that keeps JSON numbers as doubles is
    // exact only up to 2^53. Infinities and NaN go as text too, JSON having no number for them.
    // Currency counts ten-thousandths: 125000 is 12.5 and -1 is -0.0001. The single nearest to 0.1
    // is written 0.1, not with the longer digits of the same value as a double.
    return {
        {"empty", Variant(), R"({"t":"empty"})"},
        {"null", Variant::null(), "null"},
        {"true", Variant(true), "true"},
        {"false", Variant(false), "false"},
        {"text", Variant(QStringLiteral("Año \"ñ\"\\\r\n\t")), "\"A\xC3\xB1o \\\"\xC3\xB1\\\"\\\\\\r\\n\\t\""},
        {"text_control", Variant(QString(QChar(1)) + QChar(0)), R"("\u0001\u0000")"},
        {"text_astral", Variant(QString::fromUtf8("\xF0\x9F\x98\x80")), "\"\xF0\x9F\x98\x80\""},
        {"text_lone_surrogate", Variant(QString(QChar(0xD800))), R"("\ud800")"},
        {"text_empty", Variant(QString()), R"("")"},
        {"i1_min", Variant::fromI1(-128), R"({"t":"i1","v":-128})"},
        {"u1_max", Variant::fromU1(255), R"({"t":"u1","v":255})"},
        {"i2_min", Variant::fromI2(-32768), R"({"t":"i2","v":-32768})"},
        {"u2_max", Variant::fromU2(65535), R"({"t":"u2","v":65535})"},
        {"i4_min", Variant::fromI4(INT32_MIN), R"({"t":"i4","v":-2147483648})"},
        {"u4_max", Variant::fromU4(UINT32_MAX), R"({"t":"u4","v":4294967295})"},
        {"i8_min", Variant::fromI8(INT64_MIN), R"({"t":"i8","v":"-9223372036854775808"})"},
        {"i8_max", Variant::fromI8(INT64_MAX), R"({"t":"i8","v":"9223372036854775807"})"},
        {"u8_max", Variant::fromU8(UINT64_MAX), R"({"t":"u8","v":"18446744073709551615"})"},
        {"r4_tenth", Variant::fromSingle(0.1f), R"({"t":"r4","v":0.1})"},
        {"r4_max", Variant::fromSingle(std::numeric_limits<float>::max()), R"({"t":"r4","v":3.4028235e+38})"},
        {"r4_denormal", Variant::fromSingle(std::numeric_limits<float>::denorm_min()), R"({"t":"r4","v":1e-45})"},
        {"r8_tenth", Variant::fromDouble(0.1), R"({"t":"r8","v":0.1})"},
        {"r8_third", Variant::fromDouble(1.0 / 3.0), R"({"t":"r8","v":0.3333333333333333})"},
        {"r8_integral", Variant::fromDouble(123.0), R"({"t":"r8","v":123})"},
        {"r8_big", Variant::fromDouble(1e300), R"({"t":"r8","v":1e+300})"},
        {"r8_denormal", Variant::fromDouble(5e-324), R"({"t":"r8","v":5e-324})"},
        {"r8_max", Variant::fromDouble(std::numeric_limits<double>::max()),
         R"({"t":"r8","v":1.7976931348623157e+308})"},
        {"r8_2pow63", Variant::fromDouble(9223372036854775808.0), R"({"t":"r8","v":9223372036854775808})"},
        {"r8_negzero", Variant::fromDouble(-0.0), R"({"t":"r8","v":"-0"})"},
        {"r8_inf", Variant::fromDouble(inf), R"({"t":"r8","v":"Infinity"})"},
        {"r8_neginf", Variant::fromDouble(-inf), R"({"t":"r8","v":"-Infinity"})"},
        {"r8_nan", Variant::fromDouble(std::nan("")), R"({"t":"r8","v":"NaN"})"},
        {"cy_min", Variant::fromCurrency(rtl::Currency::fromScaled(INT64_MIN)),
         R"({"t":"cy","v":"-922337203685477.5808"})"},
        {"cy_half", Variant::fromCurrency(rtl::Currency::fromScaled(125000)), R"({"t":"cy","v":"12.5"})"},
        {"cy_tiny", Variant::fromCurrency(rtl::Currency::fromScaled(-1)), R"({"t":"cy","v":"-0.0001"})"},
        {"date", Variant::fromDate(46356.75), R"({"t":"date","v":46356.75})"},
        {"date_before_epoch", Variant::fromDate(-1.25), R"({"t":"date","v":-1.25})"},
        {"array_empty", Variant::array({}), "[]"},
        {"array_nested",
         Variant::array(
             {Variant::fromI4(1), Variant::array({Variant(QStringLiteral("x")), Variant()}), Variant::null()}),
         R"([{"t":"i4","v":1},["x",{"t":"empty"}],null])"},
    };
}

// Each value is encoded, then decoded from the expected text rather than from what was just
// encoded, and encoded again, so a fault in one direction cannot be hidden by a matching fault in
// the other.
TEST(VariantCodec, EveryKindRoundTripsByteForByte)
{
    for (const WireCase& c : wireCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rpc::encodeVariant(c.value), c.wire);
        const Variant back = rpc::decodeVariant(parseValue(c.wire));
        EXPECT_TRUE(sameBits(back, c.value)) << "kind " << rtl::varTypeName(back.type()).toStdString();
        EXPECT_EQ(rpc::encodeVariant(back), c.wire);
    }
}

// Adds 40 000 reals to the chosen ones of the list, one double and one single in each of 20 000
// rounds. They are bit patterns rather than numbers drawn from a range, so very small and very
// large values, infinities and NaNs can come up too.
TEST(VariantCodec, RandomRealsRoundTripExactly)
{
    // Bit patterns over the whole range, through the codec and Qt's JSON reader.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        // An xorshift generator with a fixed start: each run goes through the same values, so a
        // failure comes back. A state that is not 0 never becomes 0 through these steps.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double d;
        // The bits are copied, not converted: the 64-bit pattern itself becomes the double.
        std::memcpy(&d, &state, sizeof d);
        float f;
        const uint32_t low = static_cast<uint32_t>(state);
        std::memcpy(&f, &low, sizeof f);
        for (const Variant& v : {Variant::fromDouble(d), Variant::fromSingle(f)}) {
            const std::string wire = rpc::encodeVariant(v);
            ASSERT_TRUE(sameBits(rpc::decodeVariant(parseValue(wire)), v)) << wire;
        }
    }
}

struct BadCase {
    const char* name;
    const char* json;
    const char* message;
};

// Each row breaks a rule of the wire form and must be refused as invalid parameters, with its
// message word for word.
TEST(VariantCodec, MalformedValuesAreRefusedWithClearMessages)
{
    // Limits are tried just past their end: 128 for an i1, 9223372036854775808 for an i8. A form
    // that is wrong for the kind is refused even when the number would fit: an i4 as text, an i8
    // as a number, an r8 of "1.5", although an r8 takes the texts -0, Infinity and NaN. For
    // currency a plus sign, a blank, a missing digit on either side of the point or a fifth
    // decimal is enough.
    const BadCase cases[] = {
        {"bare_number", "5", "Número sin tipo: los números viajan como {\"t\": tipo, \"v\": valor}"},
        {"no_kind", R"({"v":1})", "Objeto sin tipo: un valor con tipo es {\"t\": tipo, \"v\": valor}"},
        {"unknown_kind", R"({"t":"i16","v":1})", "Tipo de valor desconocido: i16"},
        {"missing_value", R"({"t":"i4"})", "Falta el valor del tipo i4"},
        {"extra_member", R"({"t":"i4","v":1,"x":2})", "Un valor con tipo lleva solo los miembros \"t\" y \"v\""},
        {"empty_with_value", R"({"t":"empty","v":1})", "El tipo empty no lleva valor"},
        {"i1_overflow", R"({"t":"i1","v":128})",
         "Valor no válido para el tipo i1: se espera un entero entre -128 y 127"},
        {"u1_negative", R"({"t":"u1","v":-1})", "Valor no válido para el tipo u1: se espera un entero entre 0 y 255"},
        {"i4_fraction", R"({"t":"i4","v":1.5})",
         "Valor no válido para el tipo i4: se espera un entero entre -2147483648 y 2147483647"},
        {"i4_text", R"({"t":"i4","v":"1"})",
         "Valor no válido para el tipo i4: se espera un entero entre -2147483648 y 2147483647"},
        {"i8_number", R"({"t":"i8","v":1})", "Valor no válido para el tipo i8: se espera un texto decimal entero"},
        {"i8_overflow", R"({"t":"i8","v":"9223372036854775808"})",
         "Valor no válido para el tipo i8: se espera un texto decimal entero"},
        {"i8_trailing", R"({"t":"i8","v":"12x"})",
         "Valor no válido para el tipo i8: se espera un texto decimal entero"},
        {"u8_negative", R"({"t":"u8","v":"-1"})", "Valor no válido para el tipo u8: se espera un texto decimal entero"},
        {"cy_garbage", R"({"t":"cy","v":"1.2.3"})",
         "Valor no válido para el tipo cy: se espera un texto decimal de hasta cuatro decimales"},
        {"cy_five_decimals", R"({"t":"cy","v":"1.12345"})",
         "Valor no válido para el tipo cy: se espera un texto decimal de hasta cuatro decimales"},
        {"cy_plus", R"({"t":"cy","v":"+1"})",
         "Valor no válido para el tipo cy: se espera un texto decimal de hasta cuatro decimales"},
        {"cy_bare_point", R"({"t":"cy","v":"1."})",
         "Valor no válido para el tipo cy: se espera un texto decimal de hasta cuatro decimales"},
        {"cy_no_whole", R"({"t":"cy","v":".5"})",
         "Valor no válido para el tipo cy: se espera un texto decimal de hasta cuatro decimales"},
        {"cy_blank", R"({"t":"cy","v":" 1"})",
         "Valor no válido para el tipo cy: se espera un texto decimal de hasta cuatro decimales"},
        {"r8_text", R"({"t":"r8","v":"1.5"})", "Valor no válido para el tipo r8"},
        {"r4_overflow", R"({"t":"r4","v":1e39})", "Valor fuera del rango del tipo r4"},
        {"date_bool", R"({"t":"date","v":true})", "Valor no válido para el tipo date"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Reaching the next line means the value was taken. An exception of another type is
            // not caught here and fails the test as well.
            rpc::decodeVariant(parseValue(c.json));
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const rpc::RpcError& e) {
            EXPECT_EQ(e.code(), rpc::kInvalidParams);
            EXPECT_EQ(e.message().toStdString(), c.message);
        }
    }
}

// With the limit of 32 that the message names, 33 nested arrays are refused and 32 are still
// decoded. The bracket that parseValue adds is taken off again before decoding and does not count.
TEST(VariantCodec, NestingDepthIsLimited)
{
    std::string deep(rpc::kMaxVariantDepth + 1, '[');
    deep += std::string(rpc::kMaxVariantDepth + 1, ']');
    try {
        rpc::decodeVariant(parseValue(deep));
        ADD_FAILURE() << "accepted too deep nesting";
    } catch (const rpc::RpcError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Arreglos anidados a más de 32 niveles"));
    }
    std::string ok(rpc::kMaxVariantDepth, '[');
    ok += std::string(rpc::kMaxVariantDepth, ']');
    EXPECT_TRUE(rpc::decodeVariant(parseValue(ok)).isArray());
}

// An answer for the provider tests: eight fields of different types, a row with a value in each,
// and a row of nulls and exceptions. Tests that need harder texts or limits append a third row to
// their copy.
data::ProviderAnswer sampleAnswer()
{
    using data::FieldType;
    data::ProviderAnswer a;
    auto field = [](const char* n, FieldType t, int size) {
        data::FieldDef f;
        f.name = QString::fromLatin1(n);
        f.type = t;
        f.size = size;
        return f;
    };
    a.fields = {field("FEC_PROC", FieldType::DateTime, 0), field("COD_CUEN", FieldType::FixedString, 30),
                field("VAL_TRAN", FieldType::Float, 0),    field("COD_IPRO", FieldType::SmallInt, 0),
                field("RMT_LOGP", FieldType::Integer, 0),  field("BIG", FieldType::LargeInt, 0),
                field("VAL_CURR", FieldType::Currency, 0), field("IND_ACTI", FieldType::Boolean, 0)};
    // Set on one field alone, so the round trip is checked for fields with these attributes and
    // for fields without.
    a.fields[1].required = true;
    a.fields[1].displayLabel = QStringLiteral("Cuenta");
    a.rows.push_back({Variant::fromDate(46356.0), Variant(QStringLiteral("110505")), Variant::fromDouble(-0.1),
                      Variant::fromI2(-7), Variant::fromI4(2000000000), Variant::fromI8(INT64_MIN),
                      Variant::fromCurrency(rtl::Currency::fromScaled(123456789)), Variant(true)});
    // Nulls, and a value whose kind differs from its field's type (travels tagged, kept as is).
    a.rows.push_back({Variant::null(), Variant::null(), Variant::fromDouble(-0.0), Variant::null(),
                      Variant(QStringLiteral("no es entero")), Variant::null(), Variant::null(), Variant(false)});
    return a;
}

// In an answer the field says the type, so ordinary cells travel without a kind of their own. The
// rows must come back bit for bit, and encoding the decoded answer again must give the same text.
TEST(ProviderCodec, AnswerRowsAreTypedByTheirFieldsAndRoundTrip)
{
    const data::ProviderAnswer a = sampleAnswer();
    const std::string wire = rpc::encodeProviderAnswer(a);
    // The smaller integers and the date are plain numbers; the large integer and the currency are
    // texts, as they are in a variant. The currency of 123456789 ten-thousandths reads 12345.6789.
    EXPECT_NE(wire.find(R"([46356,"110505",-0.1,-7,2000000000,"-9223372036854775808","12345.6789",true])"),
              std::string::npos)
        << wire;
    // A value whose kind is not its field's is wrapped in an array of one element, as the text in
    // the integer field RMT_LOGP is here, which sets it apart from an ordinary cell. The real -0
    // goes as text and keeps its sign.
    EXPECT_NE(wire.find(R"([null,null,"-0",null,["no es entero"],null,null,false])"), std::string::npos) << wire;
    const data::ProviderAnswer b = rpc::decodeProviderAnswer(QByteArray::fromStdString(wire));
    ASSERT_EQ(b.fields.size(), a.fields.size());
    for (size_t i = 0; i < a.fields.size(); ++i) {
        EXPECT_EQ(b.fields[i].name, a.fields[i].name);
        EXPECT_EQ(b.fields[i].type, a.fields[i].type);
        EXPECT_EQ(b.fields[i].size, a.fields[i].size);
        EXPECT_EQ(b.fields[i].required, a.fields[i].required);
        EXPECT_EQ(b.fields[i].displayLabel, a.fields[i].displayLabel);
    }
    ASSERT_EQ(b.rows.size(), a.rows.size());
    for (size_t r = 0; r < a.rows.size(); ++r)
        for (size_t c = 0; c < a.fields.size(); ++c)
            EXPECT_TRUE(sameBits(b.rows[r][c], a.rows[r][c])) << "row " << r << " col " << c;
    EXPECT_EQ(rpc::encodeProviderAnswer(b), wire);
}

// A parameter is sent with its name and type also when it has no value, and must still count as
// not assigned on the other side.
TEST(ProviderCodec, RequestRoundTripsWithTypedParameters)
{
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPGnRgpro");
    r.commandText = QStringLiteral("SELECT 1\r\n");
    data::Param p1;
    p1.name = QStringLiteral("PSM_COD_EMPR");
    p1.dataType = data::FieldType::SmallInt;
    p1.value = Variant::fromI2(3);
    data::Param p2;
    p2.name = QStringLiteral("PST_COD_PROG");
    p2.dataType = data::FieldType::String;  // unassigned: Empty
    r.params = {p1, p2};
    const std::string wire = rpc::encodeProviderRequest(r);
    QJsonParseError pe;
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(wire), &pe);
    ASSERT_EQ(pe.error, QJsonParseError::NoError);
    const data::ProviderRequest back = rpc::decodeProviderRequest(d.object());
    EXPECT_EQ(back.provider, r.provider);
    EXPECT_EQ(back.commandText, r.commandText);
    ASSERT_EQ(back.params.size(), 2u);
    EXPECT_EQ(back.params[0].name, QStringLiteral("PSM_COD_EMPR"));
    EXPECT_EQ(back.params[0].dataType, data::FieldType::SmallInt);
    EXPECT_TRUE(back.params[0].value.identical(Variant::fromI2(3)));
    EXPECT_FALSE(back.params[1].assigned());
}

// Answers that are JSON but break the rules between fields and rows: both members must be there, a
// row needs one cell for each field, and a cell must fit the field's type. 70000 is past the 32767
// of an i2.
TEST(ProviderCodec, MalformedAnswersAreRefused)
{
    const struct {
        const char* name;
        const char* json;
        const char* message;
    } cases[] = {
        {"no_rows", R"({"fields":[]})", "Respuesta de proveedor sin \"fields\" o \"rows\""},
        {"short_row", R"({"fields":[{"name":"A","type":"i4"}],"rows":[[]]})",
         "Fila de proveedor con 0 valores para 1 campos"},
        {"wrong_cell", R"({"fields":[{"name":"A","type":"i2"}],"rows":[[70000]]})",
         "Valor no válido en el campo A de tipo i2"},
        {"unknown_type", R"({"fields":[{"name":"A","type":"xx"}],"rows":[]})", "Tipo de campo desconocido: xx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            rpc::decodeProviderAnswer(QByteArray(c.json));
            ADD_FAILURE() << "accepted";
        } catch (const rpc::RpcError& e) {
            EXPECT_EQ(e.message().toStdString(), c.message);
        }
    }
}

// Collects a one-pass decoding as rows of variants typed by the fields.
struct Collected : data::ProviderSink {
    data::ProviderAnswer a;
    // Has to come before the first row: row() counts its cells and picks their types from these
    // fields.
    void fields(const data::FieldDefs& f) override { a.fields = f; }
    // Turns the cells of one row into variants. A cell is looked at in a fixed order: a value of
    // another kind first, then null, then the member that the field's type fills.
    void row(const data::AnswerCell* cells) override
    {
        using data::FieldType;
        std::vector<Variant> r;
        for (size_t c = 0; c < a.fields.size(); ++c) {
            const data::AnswerCell& x = cells[c];
            // Points to a value whose kind is not its field's; it is copied out as it is, without
            // a look at the field's type.
            if (x.other) {
                r.push_back(*x.other);
                continue;
            }
            if (x.null) {
                r.push_back(Variant::null());
                continue;
            }
            // Texts stand in text, reals and dates in d, integers, currency and booleans in i. A
            // field type without a case here would add nothing to the row, and the columns after
            // it would move one place to the left.
            switch (a.fields[c].type) {
            case FieldType::String:
            case FieldType::FixedString:
            case FieldType::Memo:
            case FieldType::Blob:
                r.emplace_back(x.text.toString());
                break;
            case FieldType::SmallInt:
                // The narrowing loses nothing, since the decoder refuses a number out of the
                // field's range, such as 70000 for an i2.
                r.push_back(Variant::fromI2(static_cast<int16_t>(x.i)));
                break;
            case FieldType::Integer:
            case FieldType::AutoInc:
                r.push_back(Variant::fromI4(static_cast<int32_t>(x.i)));
                break;
            case FieldType::LargeInt:
                r.push_back(Variant::fromI8(x.i));
                break;
            case FieldType::Currency:
                // i already counts ten-thousandths, so -5 stands for -0.0005.
                r.push_back(Variant::fromCurrency(rtl::Currency::fromScaled(x.i)));
                break;
            case FieldType::Float:
                r.push_back(Variant::fromDouble(x.d));
                break;
            case FieldType::DateTime:
                r.push_back(Variant::fromDate(x.d));
                break;
            case FieldType::Boolean:
                r.emplace_back(x.i != 0);
                break;
            }
        }
        a.rows.push_back(std::move(r));
    }
};

// Wraps a result in a JSON-RPC 2.0 response. The readers here are told to expect the answer to
// request 7, so the default id fits, and a test of an answer to some other request passes another.
std::string envelope(const std::string& result, int id = 7)
{
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + result + "}";
}

// The one-pass decoder hands cells to a sink instead of returning an answer. Its rows must match
// those of the document decoder, which serves as the reference.
TEST(ProviderCodec, OnePassDecodingGivesTheDocumentsValues)
{
    data::ProviderAnswer a = sampleAnswer();
    // Escapes, a character outside the BMP, a control character and an unpaired surrogate.
    QString odd = QStringLiteral("Año \"q\" \\ \n\t 😀 ");
    odd += QChar(1);
    odd += QChar(0xD800);
    a.rows.push_back({Variant::fromDate(-1.5), Variant(odd), Variant::fromDouble(1e300), Variant::fromI2(INT16_MIN),
                      Variant::fromI4(INT32_MIN), Variant::fromI8(INT64_MAX),
                      Variant::fromCurrency(rtl::Currency::fromScaled(-5)), Variant(false)});
    const std::string wire = envelope(rpc::encodeProviderAnswer(a));
    Collected got;
    rpc::decodeProviderResponse(wire.data(), wire.size(), 7, got);
    const data::ProviderAnswer want =
        rpc::decodeProviderAnswer(QByteArray::fromStdString(rpc::encodeProviderAnswer(a)));
    ASSERT_EQ(got.a.fields.size(), want.fields.size());
    for (size_t i = 0; i < want.fields.size(); ++i) {
        EXPECT_EQ(got.a.fields[i].name, want.fields[i].name);
        EXPECT_EQ(got.a.fields[i].type, want.fields[i].type);
        EXPECT_EQ(got.a.fields[i].displayLabel, want.fields[i].displayLabel);
    }
    ASSERT_EQ(got.a.rows.size(), want.rows.size());
    for (size_t r = 0; r < want.rows.size(); ++r)
        for (size_t c = 0; c < want.fields.size(); ++c)
            EXPECT_TRUE(sameBits(got.a.rows[r][c], want.rows[r][c])) << "row " << r << " col " << c;
}

// The first rows bring faults in the fields and rows and expect the document decoder's messages.
// The last ones are faults of the response around them: an error from the server, whose message is
// passed on, an answer to request 8, broken JSON and a byte that is not UTF-8.
TEST(ProviderCodec, OnePassDecodingRefusesWhatTheDocumentDecodingRefuses)
{
    const struct {
        const char* name;
        std::string body;
        const char* message;
    } cases[] = {
        {"no_rows", envelope(R"({"fields":[]})"), "Respuesta de proveedor sin \"fields\" o \"rows\""},
        {"short_row", envelope(R"({"fields":[{"name":"A","type":"i4"}],"rows":[[]]})"),
         "Fila de proveedor con 0 valores para 1 campos"},
        {"long_row", envelope(R"({"fields":[{"name":"A","type":"i4"}],"rows":[[1,2]]})"),
         "Fila de proveedor con 2 valores para 1 campos"},
        {"wrong_cell", envelope(R"({"fields":[{"name":"A","type":"i2"}],"rows":[[70000]]})"),
         "Valor no válido en el campo A de tipo i2"},
        {"text_for_int", envelope(R"({"fields":[{"name":"A","type":"i4"}],"rows":[["1"]]})"),
         "Valor no válido en el campo A de tipo i4"},
        {"bad_currency", envelope(R"({"fields":[{"name":"A","type":"cy"}],"rows":[["1,5"]]})"),
         "Valor no válido en el campo A de tipo cy"},
        {"currency_five_decimals", envelope(R"({"fields":[{"name":"A","type":"cy"}],"rows":[["1.12345"]]})"),
         "Valor no válido en el campo A de tipo cy"},
        {"long_currency_five_decimals",
         envelope(R"({"fields":[{"name":"A","type":"cy"}],"rows":[["123456789012345.12345"]]})"),
         "Valor no válido en el campo A de tipo cy"},
        {"row_not_array", envelope(R"({"fields":[{"name":"A","type":"i4"}],"rows":[1]})"),
         "Fila de proveedor que no es un arreglo"},
        {"unknown_type", envelope(R"({"fields":[{"name":"A","type":"xx"}],"rows":[]})"),
         "Tipo de campo desconocido: xx"},
        {"error", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32005,"message":"Demasiadas filas"}})",
         "Demasiadas filas"},
        {"other_id", envelope(R"({"fields":[],"rows":[]})", 8),
         "Respuesta del servidor de aplicaciones sin resultado o de otra solicitud"},
        {"not_json", envelope(R"({"fields":[],"rows":[[1,]})"), "Respuesta del servidor de aplicaciones mal formada"},
        {"bad_utf8", envelope("{\"fields\":[{\"name\":\"A\",\"type\":\"string\"}],\"rows\":[[\"\xff\"]]}"),
         "Respuesta del servidor de aplicaciones mal formada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collected got;
        try {
            rpc::decodeProviderResponse(c.body.data(), c.body.size(), 7, got);
            ADD_FAILURE() << "accepted";
        } catch (const rpc::RpcError& e) {
            EXPECT_EQ(e.message().toStdString(), c.message);
        }
    }
}

// What decoding a body gives: its fields and rows, or the error's message.
std::string outcomeOf(const std::function<void(data::ProviderSink&)>& decode)
{
    // Fields and rows are encoded into one text and an error becomes another, so two ways of
    // decoding can be compared with a single ==. Rows that arrived before an error are left out of
    // the outcome, because how many have come by then may depend on how the text was cut.
    Collected got;
    try {
        decode(got);
    } catch (const rpc::RpcError& e) {
        return "error " + std::to_string(e.code()) + ": " + e.message().toStdString();
    }
    std::string out = rpc::encodeProviderAnswer(got.a);
    return out;
}

// The answer read as it arrives, in pieces ending anywhere (inside a name, a number, an escape,
// a UTF-8 sequence, between two rows), gives what the whole text gives: the same rows or the
// same error.
TEST(ProviderCodec, ReadingAsTheAnswerArrivesGivesWhatTheWholeTextGives)
{
    data::ProviderAnswer a = sampleAnswer();
    QString odd = QStringLiteral("Año \"q\" \\ \n\t 😀 ");
    odd += QChar(0xD800);
    a.rows.push_back({Variant::fromDate(-1.5), Variant(odd), Variant::fromDouble(1e300), Variant::fromI2(INT16_MIN),
                      Variant::fromI4(INT32_MIN), Variant::fromI8(INT64_MAX),
                      Variant::fromCurrency(rtl::Currency::fromScaled(-5)), Variant(false)});
    // Left open, without the closing brace, so that a case can add its rows. Where the fields come
    // after another member, substr(1) drops the opening brace.
    const std::string fields = R"({"fields":[{"name":"A","type":"i4"},{"name":"B","type":"string"}])";
    // The shapes vary as well as the faults: members to be skipped, one of them with a brace
    // inside a text, rows that stand before their fields, blanks between the marks, an id that
    // comes after the result or not at all, a faulty row behind a good one. No outcome is written
    // down; it is whatever the whole text gives.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"sample", envelope(rpc::encodeProviderAnswer(a))},
        {"no_rows", envelope(R"({"fields":[{"name":"A","type":"i4"}],"rows":[]})")},
        {"members_around", "{\"jsonrpc\":\"2.0\",\"x\":[1,{\"y\":\"}\"}],\"result\":{\"z\":null," + fields.substr(1)
                               + ",\"rows\":[[1,\"a\"],[null,\"b\"]],\"after\":[[2]]},\"id\":7}"},
        {"rows_first", envelope(R"({"rows":[[1,"a"]],)" + fields.substr(1) + "}")},
        {"spaces", " { \"id\" : 7 , \"result\" : { \"fields\" : [ {\"name\":\"A\",\"type\":\"i4\"} ] , \"rows\" : [ "
                   "[ 1 ] , [ 22 ] ] } } \n"},
        {"error", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32005,"message":"Demasiadas filas"}})"},
        {"other_id", envelope(R"({"fields":[],"rows":[]})", 8)},
        {"other_id_after", R"({"result":{"fields":[],"rows":[]},"id":8})"},
        {"no_id", R"({"result":{"fields":[],"rows":[]}})"},
        {"short_row", envelope(fields + R"(,"rows":[[1,"a"],[2]]})")},
        {"wrong_cell", envelope(fields + R"(,"rows":[[1,"a"],[1.5,"b"]]})")},
        {"cut_in_row", envelope(fields + R"(,"rows":[[1,"a"],[2,"b)")},
        {"cut_after_rows", envelope(fields + R"(,"rows":[[1,"a"]])").substr(0, 70)},
        {"trailing", envelope(fields + R"(,"rows":[[1,"a"]]})") + "x"},
        {"bad_utf8", envelope(fields + ",\"rows\":[[1,\"\xc3\"]]}")},
        {"empty", ""},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        // The reference for all piece sizes. The capture spells out body because a C++17 lambda
        // cannot capture a name from a structured binding.
        const std::string whole = outcomeOf(
            [&, &body = body](data::ProviderSink& s) { rpc::decodeProviderResponse(body.data(), body.size(), 7, s); });
        // Pieces of 1 byte cut at each place there is; a piece of 1 MiB takes any of these bodies
        // whole. In between, the cuts fall in different places for each size.
        for (const size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(1) << 20}) {
            const std::string streamed = outcomeOf([&, &body = body](data::ProviderSink& s) {
                rpc::ProviderResponseReader reader(7, s, 1);
                for (size_t at = 0; at < body.size(); at += piece)
                    reader.feed(body.data() + at, std::min(piece, body.size() - at));
                // Tells the reader that nothing more will come. An answer that breaks off can be
                // recognised here at the latest, and for the empty body, which is never fed, this
                // is the only call.
                reader.finish();
            });
            EXPECT_EQ(streamed, whole) << "pieces of " << piece;
        }
    }
    // A long answer read in the pieces a socket gives, with the default step: every row arrives.
    data::ProviderAnswer big;
    big.fields = a.fields;
    for (int i = 0; i < 20000; ++i)
        big.rows.push_back(a.rows[static_cast<size_t>(i) % a.rows.size()]);
    const std::string body = envelope(rpc::encodeProviderAnswer(big));
    Collected got;
    rpc::ProviderResponseReader reader(7, got);
    for (size_t at = 0; at < body.size(); at += 4096)
        reader.feed(body.data() + at, std::min<size_t>(4096, body.size() - at));
    reader.finish();
    EXPECT_EQ(reader.received(), body.size());
    EXPECT_EQ(rpc::encodeProviderAnswer(got.a), rpc::encodeProviderAnswer(big));
}

// A dataset fed by a provider's answer as it arrives holds its texts exactly: plain ASCII texts
// are taken where they stand in the answer, others decoded, in a column that starts with one
// byte a character and turns to UTF-16 at its first text beyond Latin-1; fixed-width texts are
// held without their padding and read back with it.
TEST(ProviderCodec, TextsOfAnAnswerReadIntoADatasetComeBackExactly)
{
    // A server that plays back a prepared body in pieces of a chosen size, so the dataset is
    // filled through the reader as it would be from a connection.
    class Streamed : public data::IRemoteServer {
    public:
        std::string body;
        size_t piece = 1;
        // Required by the interface. It gives no fields and no rows, so if the dataset took this
        // way the record count below would not match.
        data::ProviderAnswer openProvider(const data::ProviderRequest&) override { return {}; }
        void openProvider(const data::ProviderRequest&, data::ProviderSink& sink) override
        {
            rpc::ProviderResponseReader reader(7, sink, 1);
            for (size_t at = 0; at < body.size(); at += piece)
                reader.feed(body.data() + at, std::min(piece, body.size() - at));
            reader.finish();
        }
    };
    // All for a field of width 6: padded to it, exactly filling it, or shorter without padding.
    // The six blanks and the empty text must stay different. The euro sign in the sixth row is the
    // column's first character beyond Latin-1, so the rows before it must survive the column's
    // change to UTF-16.
    const QStringList fixed = {QStringLiteral("AB    "), QStringLiteral("Año   "), QStringLiteral("a\"b\\ "),
                               QStringLiteral("      "), QStringLiteral(""),       QStringLiteral("€uro  "),
                               QStringLiteral("AB    "), QStringLiteral("ABCDEF"), QStringLiteral("ñ")};
    // In a plain text field the blanks at the end are part of the value. Here the emoji in the
    // seventh row is the first character beyond Latin-1, and it takes two UTF-16 units.
    const QStringList plain = {QStringLiteral("x  "), QStringLiteral("Ñandú"), QStringLiteral("tab\t"),
                               QStringLiteral(""),    QStringLiteral("  "),    QStringLiteral("y"),
                               QStringLiteral("😀"),   QStringLiteral("z "),    QStringLiteral("end")};
    data::ProviderAnswer a;
    data::FieldDef f;
    f.name = QStringLiteral("F");
    f.type = data::FieldType::FixedString;
    f.size = 6;
    data::FieldDef s;
    s.name = QStringLiteral("S");
    s.type = data::FieldType::String;
    s.size = 10;
    a.fields = {f, s};
    for (qsizetype r = 0; r < fixed.size(); ++r)
        a.rows.push_back({Variant(fixed[r]), Variant(plain[r])});
    Streamed server;
    server.body = envelope(rpc::encodeProviderAnswer(a));
    for (const size_t piece : {size_t(1), size_t(5), size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        server.piece = piece;
        data::SClientDataSet ds;
        ds.setRemoteServer(&server);
        ds.setProviderName(QStringLiteral("P"));
        ds.open();
        ASSERT_EQ(ds.recordCount(), fixed.size());
        for (int r = 0; r < ds.recordCount(); ++r) {
            EXPECT_EQ(ds.cell(r, 0).toText(), fixed[r]) << "row " << r;
            EXPECT_EQ(ds.cell(r, 1).toText(), plain[r]) << "row " << r;
        }
    }
}

// Each wire case stands three times in one response: as the first parameter, inside an array with
// a null behind it, and as the return value. A kind that is read well in one place but not in
// another is found that way.
TEST(CallCodec, OnePassDecodingGivesTheDocumentsValues)
{
    std::vector<WireCase> cases = wireCases();
    // Texts whose closing quote follows escaped backslashes (the text is measured before it is
    // decoded), and a long text with accents.
    cases.push_back({"text_backslash_end", Variant(QStringLiteral("x\\")), R"("x\\")"});
    // Ending the text at the first quote would cut it short here, while taking any quote after a
    // backslash as escaped would miss the end of the case above. The backslashes have to be paired
    // off from the left.
    cases.push_back({"text_quote_backslash", Variant(QStringLiteral("\\\"")), R"("\\\"")"});
    QString longText;
    for (int i = 0; i < 20000; ++i)
        longText += QStringLiteral("<Linea n=\"%1\" cuenta=\"Año\"/>\n").arg(i);
    // Too long to write out, so the wire text comes from the encoder itself; what is tested is the
    // decoding.
    cases.push_back({"text_long", Variant(longText), rpc::encodeVariant(Variant(longText))});
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body =
            envelope("{\"params\":[" + c.wire + ",[" + c.wire + ",null]],\"return\":" + c.wire + "}");
        const rpc::CallAnswer a = rpc::decodeCallResponse(body.data(), body.size(), 7);
        const Variant want = rpc::decodeVariant(parseValue(c.wire));
        ASSERT_TRUE(a.haveReturn);
        ASSERT_EQ(a.params.size(), 2u);
        EXPECT_TRUE(sameBits(a.value, want));
        EXPECT_TRUE(sameBits(a.params[0], want));
        ASSERT_TRUE(a.params[1].isArray());
        ASSERT_EQ(a.params[1].size(), 2u);
        EXPECT_TRUE(sameBits(a.params[1][0], want));
        EXPECT_TRUE(a.params[1][1].isNull());
    }
    // The server's members in another order, and members the client does not know.
    const std::string other =
        R"({"result":{"x":[1,{"a":2}],"return":{"t":"i4","v":3},"params":[]},"id":7,"jsonrpc":"2.0"})";
    // Members are found by name: return stands before params, and the id comes after the result.
    const rpc::CallAnswer a = rpc::decodeCallResponse(other.data(), other.size(), 7);
    EXPECT_TRUE(a.haveReturn);
    EXPECT_EQ(a.value.toI4(), 3);
    EXPECT_TRUE(a.params.empty());
    // A result that is not an object has no return value (the caller refuses it).
    const std::string plain = envelope("5");
    EXPECT_FALSE(rpc::decodeCallResponse(plain.data(), plain.size(), 7).haveReturn);
}

// The answer read as it arrives, in pieces of every size and with long texts decoded while they
// come, is the answer of the whole body: texts cut only between whole characters (escapes,
// surrogate pairs, UTF-8 sequences), in nested arrays, as the return value and in members the
// client skips.
TEST(CallCodec, AnswerReadWhileItArrivesIsTheWholeBodysAnswer)
{
    // Each line holds quotes and a backslash, which the wire escapes, and characters of two and
    // four UTF-8 bytes, so that the smallest pieces cut through all of them.
    QString receipt;
    for (int i = 0; i < 300; ++i)
        receipt += QStringLiteral("<Linea n=\"%1\" cuenta=\"Año \\ 😀\"/>\n").arg(i);
    const std::string text = rpc::encodeVariant(Variant(receipt));
    const std::string body = envelope("{\"x\":[\"skipped " + std::string(40, 'z') + "\"],\"params\":[" + text
                                      + ",[\"a\\u00e9\\ud83d\\ude00" + std::string(50, 'b')
                                      + "\\n\\\"\",{\"t\":\"i4\",\"v\":3}],\"\\u00e9\\\\\"],\"return\":" + text + "}");
    const rpc::CallAnswer whole = rpc::decodeCallResponse(body.data(), body.size(), 7);
    ASSERT_EQ(whole.params.size(), 3u);
    ASSERT_EQ(whole.params[0].toText(), receipt);
    // The length from which a text is decoded while it arrives. 1 MiB is more than the whole body,
    // so with it no text here counts as long.
    for (size_t longText : {size_t(1), size_t(5), size_t(1) << 20}) {
        for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(64), body.size()}) {
            SCOPED_TRACE("long text " + std::to_string(longText) + ", pieces of " + std::to_string(piece));
            rpc::CallResponseReader reader(7, longText);
            for (size_t at = 0; at < body.size(); at += piece)
                reader.feed(body.data() + at, std::min(piece, body.size() - at));
            EXPECT_TRUE(reader.opensObject());
            EXPECT_EQ(reader.received(), body.size());
            const rpc::CallAnswer a = reader.finish();
            ASSERT_TRUE(a.haveReturn);
            EXPECT_TRUE(sameBits(a.value, whole.value));
            ASSERT_EQ(a.params.size(), whole.params.size());
            for (size_t i = 0; i < a.params.size(); ++i)
                EXPECT_TRUE(sameBits(a.params[i], whole.params[i])) << "argument " << i;
        }
    }
    // A fault inside a long text is refused as in the whole body, whether it is met while the
    // text arrives or at the end.
    for (const std::string& bad : {std::string("\"") + std::string(20, 'a') + "\xc3" + std::string(20, 'b') + "\"",
                                   std::string("\"") + std::string(20, 'a') + "\\q" + std::string(20, 'b') + "\"",
                                   std::string("\"") + std::string(20, 'a') + "\x01" + std::string(20, 'b') + "\""}) {
        // The three faults are a first byte of a UTF-8 pair without its second, an escape that
        // JSON does not have, and a raw control character.
        const std::string b = envelope("{\"params\":[" + bad + "],\"return\":null}");
        EXPECT_THROW(rpc::decodeCallResponse(b.data(), b.size(), 7), rpc::RpcError);
        // Also when the text goes to a spool.
        QTemporaryDir dir;
        rtl::Spool spool(dir.path());
        // Without a spool first, then with one. The cast is needed because a bare nullptr and a
        // spool's address would give the list two types.
        for (rtl::Spool* to : {static_cast<rtl::Spool*>(nullptr), &spool}) {
            // Twenty characters stand before the fault, so with a limit of 4 the text already
            // counts as long when the fault is met; {0} names it as the first parameter.
            rpc::CallResponseReader reader(7, 4, to, {0});
            // Feeding and finishing stand in one block, since the fault may be raised by either.
            EXPECT_THROW(
                {
                    for (size_t at = 0; at < b.size(); at += 3)
                        reader.feed(b.data() + at, std::min<size_t>(3, b.size() - at));
                    reader.finish();
                },
                rpc::RpcError);
        }
    }
    // A proxy's page opens no object.
    rpc::CallResponseReader page(7);
    page.feed(" <html>", 7);
    EXPECT_FALSE(page.opensObject());
}

// With a spool, a long text goes to it as UTF-8 while it arrives: it stays there when it is the
// text the spool was meant for (an empty text in its place), and is read back into its place
// when it stands elsewhere; every other value is the whole body's.
TEST(CallCodec, LongTextSpooledWhileItArrives)
{
    // Now and then a control character, which the JSON text holds as a \u escape, so that some
    // of the pieces are decoded and most are copied.
    QString receipt;
    for (int i = 0; i < 3000; ++i) {
        receipt += QStringLiteral("<Linea n=\"%1\" cuenta=\"Año \\ \"😀\"/>\n").arg(i);
        if (i % 700 == 1)
            receipt += i % 1400 == 1 ? QChar(1) : QChar(0x1F);
    }
    // The paths in the cases below are read against this: {1, 0} is the receipt inside the array,
    // {2} is the text x, and {5} is past the three parameters.
    const std::string body = envelope("{\"params\":[\"corto\",[" + rpc::encodeVariant(Variant(receipt))
                                      + ",\"b\"],\"x\"],\"return\":{\"t\":\"i4\",\"v\":0}}");
    const rpc::CallAnswer whole = rpc::decodeCallResponse(body.data(), body.size(), 7);
    QTemporaryDir dir;
    const QByteArray receiptUtf8 = receipt.toUtf8(), x("x");
    // at is the path of the text meant for the spool, longText the length from which a text is
    // treated as long.
    const struct {
        const char* name;
        std::vector<size_t> at;
        size_t longText;
        const QByteArray* held;  // what the spool holds at the end (null: nothing spooled)
    } cases[] = {
        {"the long text meant", {1, 0}, 64, &receiptUtf8},
        {"the text meant, not long", {1, 0}, size_t(1) << 20, &receiptUtf8},
        // The receipt, long, went to the spool and is read back; "x" then takes the spool.
        {"a long text elsewhere", {2}, 64, &x},
        {"no text there", {5}, 64, nullptr},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1), size_t(7), size_t(4096), body.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            rtl::Spool spool(dir.path(), 1000);  // most of it in the spool's file
            rpc::CallResponseReader reader(7, c.longText, &spool, c.at);
            for (size_t at = 0; at < body.size(); at += piece)
                reader.feed(body.data() + at, std::min(piece, body.size() - at));
            rpc::CallAnswer a = reader.finish();
            ASSERT_EQ(a.params.size(), 3u);
            // Without a text at the path nothing may be left in the spool, even though the receipt
            // was long enough to go there.
            EXPECT_EQ(a.spooled, c.held != nullptr);
            EXPECT_EQ(spool.whole(), c.held ? *c.held : QByteArray());
            if (a.spooled) {
                // An index for the parameter and, when the text lies inside an array, a second one
                // for its place there.
                Variant& place = c.at.size() == 2 ? a.params[c.at[0]][c.at[1]] : a.params[c.at[0]];
                EXPECT_EQ(place.toText(), QString());
                // The spooled text is put back where it belongs, so that the loop below can
                // compare the complete parameters.
                place = Variant(QString::fromUtf8(spool.whole()));
            }
            EXPECT_TRUE(sameBits(a.value, whole.value));
            for (size_t i = 0; i < a.params.size(); ++i)
                EXPECT_TRUE(sameBits(a.params[i], whole.params[i])) << "argument " << i;
        }
    }
}

TEST(CallCodec, ALoneSurrogateKeepsItsTextOutOfTheSpool)
{
    // A surrogate without its pair has no UTF-8 form: the text that holds one, long or not, is
    // read as a text (with what the spool took of it before), so that nothing of it is lost.
    const QString line = QStringLiteral("<Linea n=\"1\" cuenta=\"Año\"/>\n");
    const QString lone(QChar(0xD83D));
    // The surrogate comes when much of the text has already passed, at its very end, or before
    // anything else, so what has to be brought back from the spool differs from case to case.
    const struct {
        const char* name;
        QString receipt;
    } texts[] = {
        {"after the spool took some", line.repeated(200) + lone + line.repeated(50)},
        {"in its last piece", line.repeated(200) + lone},
        {"at its start", lone + line.repeated(200)},
    };
    QTemporaryDir dir;
    for (const auto& t : texts) {
        const std::string body = envelope("{\"params\":[\"corto\",[" + rpc::encodeVariant(Variant(t.receipt))
                                          + ",\"b\"],\"x\"],\"return\":null}");
        const rpc::CallAnswer whole = rpc::decodeCallResponse(body.data(), body.size(), 7);
        ASSERT_EQ(whole.params.at(1)[0].toText(), t.receipt) << t.name;
        // With 64 the receipt counts as long while it arrives; with 1 MiB it does not, and is
        // meant for the spool by its place alone.
        for (size_t longText : {size_t(64), size_t(1) << 20}) {
            for (size_t piece : {size_t(1), size_t(7), size_t(4096), body.size()}) {
                SCOPED_TRACE(std::string(t.name) + ", long from " + std::to_string(longText) + ", pieces of "
                             + std::to_string(piece));
                rtl::Spool spool(dir.path(), 1000);
                rpc::CallResponseReader reader(7, longText, &spool, {1, 0});
                for (size_t at = 0; at < body.size(); at += piece)
                    reader.feed(body.data() + at, std::min(piece, body.size() - at));
                const rpc::CallAnswer a = reader.finish();
                // Not marked as spooled and nothing left behind: what the spool had taken is back
                // in the text.
                EXPECT_FALSE(a.spooled);
                EXPECT_EQ(spool.size(), 0);
                ASSERT_EQ(a.params.size(), 3u);
                for (size_t i = 0; i < a.params.size(); ++i)
                    EXPECT_TRUE(sameBits(a.params[i], whole.params[i])) << "argument " << i;
            }
        }
    }
}

// Besides the message the code is checked, since it separates three sorts of fault: an answer
// without a result or for another request, a value that breaks the wire form, and a body that is
// not JSON. An error from the server passes through with its own code and message.
TEST(CallCodec, OnePassDecodingRefusesWhatTheDocumentDecodingRefuses)
{
    std::string deep(rpc::kMaxVariantDepth + 1, '[');
    deep += std::string(rpc::kMaxVariantDepth + 1, ']');
    // An error is taken with a null id as well, the id JSON-RPC prescribes when the request's own
    // could not be read. A result is held to id 7 even when the id comes after it.
    const struct {
        const char* name;
        std::string body;
        int code;
        const char* message;
    } cases[] = {
        {"error_without_id", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32005,"message":"Cuerpo excedido"}})",
         -32005, "Cuerpo excedido"},
        {"error_after_id", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"La sesión venció"}})", -32001,
         "La sesión venció"},
        {"other_id", envelope(R"({"params":[],"return":null})", 8), rpc::kInvalidRequest,
         "Respuesta del servidor de aplicaciones sin resultado o de otra solicitud"},
        {"other_id_after_result", R"({"result":{"params":[],"return":null},"id":8})", rpc::kInvalidRequest,
         "Respuesta del servidor de aplicaciones sin resultado o de otra solicitud"},
        {"no_result", R"({"jsonrpc":"2.0","id":7})", rpc::kInvalidRequest,
         "Respuesta del servidor de aplicaciones sin resultado o de otra solicitud"},
        {"bare_number", envelope(R"({"params":[5],"return":null})"), rpc::kInvalidParams,
         "Número sin tipo: los números viajan como {\"t\": tipo, \"v\": valor}"},
        {"bad_kind", envelope(R"({"params":[],"return":{"t":"i1","v":300}})"), rpc::kInvalidParams,
         "Valor no válido para el tipo i1: se espera un entero entre -128 y 127"},
        {"cy_five_decimals", envelope(R"({"params":[],"return":{"t":"cy","v":"1.12345"}})"), rpc::kInvalidParams,
         "Valor no válido para el tipo cy: se espera un texto decimal de hasta cuatro decimales"},
        {"too_deep", envelope("{\"params\":[" + deep + "],\"return\":null}"), rpc::kInvalidParams,
         "Arreglos anidados a más de 32 niveles"},
        {"unterminated_text", envelope(R"({"params":["abc],"return":null})"), rpc::kParseError,
         "Respuesta del servidor de aplicaciones mal formada"},
        {"trailing_text", envelope(R"({"params":[],"return":null})") + "x", rpc::kParseError,
         "Respuesta del servidor de aplicaciones mal formada"},
        {"bad_utf8", envelope("{\"params\":[\"\xc3\"],\"return\":null}"), rpc::kParseError,
         "Respuesta del servidor de aplicaciones mal formada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            rpc::decodeCallResponse(c.body.data(), c.body.size(), 7);
            ADD_FAILURE() << "accepted";
        } catch (const rpc::RpcError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.message().toStdString(), c.message);
        }
    }
}

// stringUtf8 is given UTF-8 bytes, string the QString made from them. Both must write the same
// text, also for bytes that are not valid UTF-8: there the first has to put the same replacement
// characters, in the same number, as Qt's conversion.
TEST(JsonWriter, Utf8TextIsWrittenAsTheQtTextWouldBe)
{
    // The last one has runs of plain characters longer than the writer copies at once, ended by
    // each kind of character that is written otherwise.
    const std::string cases[] = {"plain", "a\"b\\c\n\x01", "Año 😀", "bad \xff byte", "cut \xe2\x82",
                                 "surrogate \xed\xa0\x80",
                                 std::string(2500, 'a') + "\"" + std::string(1024, 'b') + "é" + std::string(1023, 'c')
                                     + "😀" + std::string(1025, 'd') + "\\\n" + std::string(3000, 'e'),
                                 // Quotes and backslashes on both sides of the writer's 4 096-byte
                                 // buffer and its escape cut there; then an XML text, a quote every
                                 // few characters, over several buffers.
                                 std::string(4094, 'a') + "\"\\\"" + std::string(4093, 'b') + "\\\"é\"", [] {
                                     std::string xml;
                                     for (int i = 0; i < 400; ++i)
                                         xml += "<Linea n=\"" + std::to_string(i) + "\" estado=\"aceptada\"/>\n";
                                     return xml;
                                 }()};
    for (const std::string& c : cases) {
        rpc::JsonWriter a, b;
        // Between two elements: a text written again from its decoded form keeps its comma.
        a.beginArray();
        a.stringUtf8("w", 1);
        a.stringUtf8(c.data(), c.size());
        a.stringUtf8("x", 1);
        a.endArray();
        b.beginArray();
        b.string(QStringLiteral("w"));
        b.string(QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size())));
        b.string(QStringLiteral("x"));
        b.endArray();
        EXPECT_EQ(a.text(), b.text()) << c;
    }
}

}  // namespace
