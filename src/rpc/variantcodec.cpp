// Variant codec of the wire protocol.
#include "rpc/variantcodec.h"

#include "rpc/jsonscan.h"

#include "rpc/jsonrpc.h"
#include "rtl/spool.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace rpc {

using rtl::Variant;
using rtl::VarType;

bool readCurrencyText(const QString& s, rtl::Currency& out)
{
    qsizetype i = s.startsWith(u'-') ? 1 : 0;
    const qsizetype whole = i;
    while (i < s.size() && s.at(i) >= u'0' && s.at(i) <= u'9')
        ++i;
    if (i == whole)
        return false;
    if (i < s.size() && s.at(i) == u'.') {
        const qsizetype point = ++i;
        while (i < s.size() && s.at(i) >= u'0' && s.at(i) <= u'9')
            ++i;
        if (i == point || i - point > 4)
            return false;
    }
    if (i != s.size())
        return false;
    try {
        out = rtl::Currency::fromDecimalText(s);
    } catch (const rtl::Exception&) {
        return false;  // beyond the currency range
    }
    return true;
}

const char* kindName(VarType t)
{
    switch (t) {
    case VarType::Empty:
        return "empty";
    case VarType::I1:
        return "i1";
    case VarType::U1:
        return "u1";
    case VarType::I2:
        return "i2";
    case VarType::U2:
        return "u2";
    case VarType::I4:
        return "i4";
    case VarType::U4:
        return "u4";
    case VarType::I8:
        return "i8";
    case VarType::U8:
        return "u8";
    case VarType::Single:
        return "r4";
    case VarType::Double:
        return "r8";
    case VarType::Currency:
        return "cy";
    case VarType::Date:
        return "date";
    default:
        return "";
    }
}

static bool specialReal(JsonWriter& w, double v)
{
    if (std::isnan(v)) {
        w.string("NaN");
        return true;
    }
    if (std::isinf(v)) {
        w.string(v > 0 ? "Infinity" : "-Infinity");
        return true;
    }
    if (v == 0 && std::signbit(v)) {
        // JSON readers turn the number -0 into the integer 0; the text keeps the sign.
        w.string("-0");
        return true;
    }
    return false;
}

void writeReal(JsonWriter& w, double v)
{
    if (!specialReal(w, v))
        w.number(v);
}

void writeSingle(JsonWriter& w, float v)
{
    if (specialReal(w, static_cast<double>(v)))
        return;
    const std::string s = shortestFloat(v);
    w.rawNumber(s.data(), s.size());
}

static void tagged(JsonWriter& w, const char* kind)
{
    w.beginObject();
    w.key("t");
    w.string(kind);
    w.key("v");
}

void writeVariant(JsonWriter& w, const Variant& v)
{
    switch (v.type()) {
    case VarType::Null:
        w.null();
        return;
    case VarType::Boolean:
        w.boolean(v.rawInt() != 0);
        return;
    case VarType::Text:
        w.string(v.rawText());
        return;
    case VarType::Array:
        w.beginArray();
        for (const Variant& e : v.elements())
            writeVariant(w, e);
        w.endArray();
        return;
    case VarType::Empty:
        w.beginObject();
        w.key("t");
        w.string("empty");
        w.endObject();
        return;
    case VarType::I1:
    case VarType::U1:
    case VarType::I2:
    case VarType::U2:
    case VarType::I4:
    case VarType::U4:
        tagged(w, kindName(v.type()));
        w.integer(v.rawInt());
        break;
    case VarType::I8:
        tagged(w, "i8");
        w.string(QString::number(v.rawInt()));
        break;
    case VarType::U8:
        tagged(w, "u8");
        w.string(QString::number(v.rawUInt()));
        break;
    case VarType::Currency:
        tagged(w, "cy");
        w.string(v.rawCurrency().toDecimalText());
        break;
    case VarType::Single:
        tagged(w, "r4");
        writeSingle(w, static_cast<float>(v.rawReal()));
        break;
    case VarType::Double:
        tagged(w, "r8");
        writeReal(w, static_cast<double>(v.rawReal()));
        break;
    case VarType::Date:
        tagged(w, "date");
        writeReal(w, static_cast<double>(v.rawReal()));
        break;
    }
    w.endObject();
}

std::string encodeVariant(const Variant& v)
{
    JsonWriter w;
    writeVariant(w, v);
    return w.take();
}

[[noreturn]] static void bad(const QString& message)
{
    throw RpcError(kInvalidParams, message);
}

double readReal(const QJsonValue& v, const char* what)
{
    if (v.isDouble())
        return v.toDouble();
    if (v.isString()) {
        const QString s = v.toString();
        if (s == QLatin1String("NaN"))
            return std::numeric_limits<double>::quiet_NaN();
        if (s == QLatin1String("Infinity"))
            return std::numeric_limits<double>::infinity();
        if (s == QLatin1String("-Infinity"))
            return -std::numeric_limits<double>::infinity();
        if (s == QLatin1String("-0"))
            return -0.0;
    }
    bad(QStringLiteral("Valor no válido para el tipo %1").arg(QLatin1String(what)));
}

// An integral JSON number within [lo, hi].
static int64_t readInt(const QJsonValue& v, int64_t lo, int64_t hi, const char* kind)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isfinite(d) && std::floor(d) == d && d >= static_cast<double>(lo) && d <= static_cast<double>(hi))
            return static_cast<int64_t>(d);
    }
    bad(QStringLiteral("Valor no válido para el tipo %1: se espera un entero entre %2 y %3")
            .arg(QLatin1String(kind))
            .arg(lo)
            .arg(hi));
}

template <typename T>
static T readDecimal(const QJsonValue& v, const char* kind)
{
    if (v.isString()) {
        const QByteArray s = v.toString().toLatin1();
        T out{};
        const char* b = s.constData();
        const char* e = b + s.size();
        auto r = std::from_chars(b, e, out);
        if (!s.isEmpty() && r.ec == std::errc() && r.ptr == e)
            return out;
    }
    bad(QStringLiteral("Valor no válido para el tipo %1: se espera un texto decimal entero").arg(QLatin1String(kind)));
}

static Variant decode(const QJsonValue& v, int depth)
{
    switch (v.type()) {
    case QJsonValue::Null:
        return Variant::null();
    case QJsonValue::Bool:
        return Variant(v.toBool());
    case QJsonValue::String:
        return Variant(v.toString());
    case QJsonValue::Array: {
        if (depth >= kMaxVariantDepth)
            bad(QStringLiteral("Arreglos anidados a más de %1 niveles").arg(kMaxVariantDepth));
        const QJsonArray a = v.toArray();
        rtl::VariantArray out;
        out.reserve(static_cast<size_t>(a.size()));
        for (const QJsonValue& e : a)
            out.push_back(decode(e, depth + 1));
        return Variant::array(std::move(out));
    }
    case QJsonValue::Double:
        bad(QStringLiteral("Número sin tipo: los números viajan como {\"t\": tipo, \"v\": valor}"));
    case QJsonValue::Undefined:
        bad(QStringLiteral("Falta un valor"));
    case QJsonValue::Object:
        break;
    }
    const QJsonObject o = v.toObject();
    const QJsonValue tv = o.value(QLatin1String("t"));
    if (!tv.isString())
        bad(QStringLiteral("Objeto sin tipo: un valor con tipo es {\"t\": tipo, \"v\": valor}"));
    const QString t = tv.toString();
    const bool hasV = o.contains(QLatin1String("v"));
    if (o.size() != (hasV ? 2 : 1))
        bad(QStringLiteral("Un valor con tipo lleva solo los miembros \"t\" y \"v\""));
    if (t == QLatin1String("empty")) {
        if (hasV)
            bad(QStringLiteral("El tipo empty no lleva valor"));
        return Variant();
    }
    if (!hasV)
        bad(QStringLiteral("Falta el valor del tipo %1").arg(t));
    const QJsonValue x = o.value(QLatin1String("v"));
    if (t == QLatin1String("i1"))
        return Variant::fromI1(static_cast<int8_t>(readInt(x, INT8_MIN, INT8_MAX, "i1")));
    if (t == QLatin1String("u1"))
        return Variant::fromU1(static_cast<uint8_t>(readInt(x, 0, UINT8_MAX, "u1")));
    if (t == QLatin1String("i2"))
        return Variant::fromI2(static_cast<int16_t>(readInt(x, INT16_MIN, INT16_MAX, "i2")));
    if (t == QLatin1String("u2"))
        return Variant::fromU2(static_cast<uint16_t>(readInt(x, 0, UINT16_MAX, "u2")));
    if (t == QLatin1String("i4"))
        return Variant::fromI4(static_cast<int32_t>(readInt(x, INT32_MIN, INT32_MAX, "i4")));
    if (t == QLatin1String("u4"))
        return Variant::fromU4(static_cast<uint32_t>(readInt(x, 0, UINT32_MAX, "u4")));
    if (t == QLatin1String("i8"))
        return Variant::fromI8(readDecimal<int64_t>(x, "i8"));
    if (t == QLatin1String("u8"))
        return Variant::fromU8(readDecimal<uint64_t>(x, "u8"));
    if (t == QLatin1String("cy")) {
        rtl::Currency c;
        if (x.isString() && readCurrencyText(x.toString(), c))
            return Variant::fromCurrency(c);
        bad(QStringLiteral("Valor no válido para el tipo cy: se espera un texto decimal de hasta cuatro decimales"));
    }
    if (t == QLatin1String("r4")) {
        const double d = readReal(x, "r4");
        const float f = static_cast<float>(d);
        if (std::isfinite(d) && !std::isfinite(f))
            bad(QStringLiteral("Valor fuera del rango del tipo r4"));
        return Variant::fromSingle(f);
    }
    if (t == QLatin1String("r8"))
        return Variant::fromDouble(readReal(x, "r8"));
    if (t == QLatin1String("date"))
        return Variant::fromDate(readReal(x, "date"));
    bad(QStringLiteral("Tipo de valor desconocido: %1").arg(t));
}

Variant decodeVariant(const QJsonValue& v)
{
    return decode(v, 0);
}

// One value read from the scanner as decode() reads it from a document: texts and arrays
// straight from the text, the rare rest (typed objects, and what decode() refuses) through it.
// Texts decoded while the body arrived (CallResponseReader), by the place of their opening quote
// in the text kept of the body; the kept text holds the rest of their characters. One of them may
// have gone to a spool instead, as UTF-8.
// A surrogate without its pair: a text holding one has no UTF-8 form, so it cannot go through a
// spool without losing that character.
static bool hasLoneSurrogate(const QString& s)
{
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = s.at(i);
        if (c.isHighSurrogate() && i + 1 < n && s.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return true;
    }
    return false;
}

struct LongTexts {
    std::map<size_t, QString> texts;
    const char* base = nullptr;  // the kept text
    rtl::Spool* spool = nullptr;
    size_t spooledQuote = std::string::npos;
    std::vector<size_t> spoolAt;  // where the spooled text may stay
    std::vector<size_t> path;     // where the value being read stands
    bool spooled = false;         // the spooled text stayed in the spool

    // The spooled text's characters so far, taken out of the spool, which is free again.
    QString takeBack()
    {
        QString back = QString::fromUtf8(spool->whole());
        spool->clear();
        spooledQuote = std::string::npos;
        return back;
    }

    Variant text(const char* quote, QString rest)
    {
        const auto at = static_cast<size_t>(quote - base);
        if (at == spooledQuote) {
            if (path == spoolAt && !hasLoneSurrogate(rest)) {
                const QByteArray tail = rest.toUtf8();
                spool->append(tail.constData(), tail.size());
                spooled = true;
                return Variant(QString());
            }
            // Not the text the spool was meant for, or its last characters have no UTF-8 form:
            // it is read back into its place, and the spool is free again.
            return Variant(takeBack() + rest);
        }
        const auto it = texts.find(at);
        if (it != texts.end()) {
            it->second.append(rest);
            rest = std::move(it->second);
            texts.erase(it);
        }
        if (spool && !spooled && spooledQuote == std::string::npos && path == spoolAt && !hasLoneSurrogate(rest)) {
            // The text meant for the spool, though it was not long while it arrived.
            const QByteArray bytes = rest.toUtf8();
            spool->append(bytes.constData(), bytes.size());
            spooled = true;
            return Variant(QString());
        }
        return Variant(rest);
    }
};

static Variant scanVariant(detail::Scanner& sc, int depth, LongTexts* longs = nullptr)
{
    switch (sc.peek()) {
    case '"': {
        const char* quote = sc.p;
        QString text;
        sc.string(text);
        if (longs)
            return longs->text(quote, std::move(text));
        return Variant(text);
    }
    case '[': {
        if (depth >= kMaxVariantDepth)
            bad(QStringLiteral("Arreglos anidados a más de %1 niveles").arg(kMaxVariantDepth));
        ++sc.p;
        rtl::VariantArray out;
        if (sc.peek() == ']') {
            ++sc.p;
        } else {
            do {
                if (longs)
                    longs->path.push_back(out.size());
                out.push_back(scanVariant(sc, depth + 1, longs));
                if (longs)
                    longs->path.pop_back();
            } while (sc.more(']'));
        }
        return Variant::array(std::move(out));
    }
    case 'n':
        if (!sc.literal("null"))
            detail::malformedJson();
        return Variant::null();
    case 't':
        if (!sc.literal("true"))
            detail::malformedJson();
        return Variant(true);
    case 'f':
        if (!sc.literal("false"))
            detail::malformedJson();
        return Variant(false);
    default:
        return decode(sc.value(), depth);
    }
}

static CallAnswer decodeCall(const char* body, size_t size, qint64 id, LongTexts* longs)
{
    detail::Scanner sc{body, body + size};
    CallAnswer a;
    std::u16string key;
    detail::scanResponse(sc, id, [&](detail::Scanner&) {
        if (sc.peek() != '{') {
            sc.skip();
            return;
        }
        ++sc.p;
        if (sc.peek() == '}') {
            ++sc.p;
            return;
        }
        do {
            sc.string(key);
            sc.expect(':');
            if (key == u"return") {
                if (longs)
                    longs->path = {std::numeric_limits<size_t>::max()};
                a.value = scanVariant(sc, 0, longs);
                a.haveReturn = true;
            } else if (key == u"params" && sc.peek() == '[') {
                ++sc.p;
                a.params.clear();
                if (sc.peek() == ']') {
                    ++sc.p;
                    continue;
                }
                do {
                    if (longs)
                        longs->path = {a.params.size()};
                    a.params.push_back(scanVariant(sc, 0, longs));
                } while (sc.more(']'));
            } else {
                sc.skip();
            }
        } while (sc.more('}'));
    });
    if (longs)
        a.spooled = longs->spooled;
    return a;
}

CallAnswer decodeCallResponse(const char* body, size_t size, qint64 id)
{
    return decodeCall(body, size, id, nullptr);
}

// The characters of a JSON text between its quotes, [s, e), as UTF-8 into `out`, when they are
// plain characters, short escapes and well-formed UTF-8 only (what an XML answer holds); false
// for anything else (a \u escape, a control character, bytes that are not UTF-8), which the
// full decoding then reads or refuses.
static bool plainUtf8(const char* s, const char* e, QByteArray& out)
{
    out.resize(static_cast<qsizetype>(e - s));  // never more bytes than the JSON text has
    char* o = out.data();
    while (s < e) {
        const auto c = static_cast<unsigned char>(*s);
        if (c >= 0x20 && c < 0x80 && c != '\\') {
            *o++ = static_cast<char>(c);
            ++s;
            continue;
        }
        if (c == '\\') {
            if (e - s < 2)
                return false;
            const int plain = detail::shortEscape(s[1]);
            if (plain < 0)
                return false;
            *o++ = static_cast<char>(plain);
            s += 2;
            continue;
        }
        unsigned cp = 0;
        const int length = detail::utf8Sequence(s, e, cp);
        if (length == 0)
            return false;
        std::memcpy(o, s, static_cast<size_t>(length));
        o += length;
        s += length;
    }
    out.resize(static_cast<qsizetype>(o - out.data()));
    return true;
}

struct CallResponseReader::Impl {
    qint64 id;
    size_t longText;
    std::string kept;  // the body without the characters of long texts decoded so far
    size_t received = 0;
    int first = -1;  // the first byte that is not a blank
    // Where the text read stands: outside any string, in a string, after its backslash, in the
    // four digits of a \u escape.
    enum class At { Outside, String, Escape, Hex } at = At::Outside;
    int hexLeft = 0;
    std::string open;                      // the objects and arrays open, '{' or '['
    size_t quote = 0;                      // the open string's quote in `kept`
    bool candidate = false;                // the open string is an element of an array inside the result
    size_t cut = 0;                        // where its characters can be cut: after a plain character
    QString* text = nullptr;               // its characters decoded so far (in `longs`)
    size_t unspooled = std::string::npos;  // the text that left the spool (a lone surrogate)
    LongTexts longs;

    void scan(size_t from)
    {
        const size_t n = kept.size();
        for (size_t i = from; i < n; ++i) {
            if (at == At::String) {
                // A run of plain characters, the usual case, passed over at once: the text can be
                // cut after its last one.
                size_t j = i;
                while (j < n) {
                    const auto b = static_cast<unsigned char>(kept[j]);
                    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\')
                        break;
                    ++j;
                }
                if (j > i) {
                    cut = j;
                    i = j;
                    if (i == n)
                        break;
                }
            }
            const auto c = static_cast<unsigned char>(kept[i]);
            switch (at) {
            case At::Outside:
                if (c == '"') {
                    at = At::String;
                    quote = i;
                    cut = i + 1;
                    // The envelope, the result and its arguments: an array three levels down.
                    candidate = first == '{' && open.size() >= 3 && open.back() == '[';
                    text = nullptr;
                } else if (c == '{' || c == '[') {
                    open.push_back(static_cast<char>(c));
                } else if ((c == '}' || c == ']') && !open.empty()) {
                    open.pop_back();
                }
                break;
            case At::String:
                if (c == '"')
                    at = At::Outside;
                else if (c == '\\')
                    at = At::Escape;
                else if (c >= 0x20 && c < 0x7F)
                    cut = i + 1;
                break;
            case At::Escape:
                if (c == 'u') {
                    at = At::Hex;
                    hexLeft = 4;
                } else {
                    at = At::String;
                }
                break;
            case At::Hex:
                if (--hexLeft == 0)
                    at = At::String;
                break;
            }
        }
    }
    // Decodes the characters of the open string up to its last cut and takes them out of `kept`.
    void decodeLong()
    {
        const size_t begin = quote + 1;
        if (!candidate || at == At::Outside || cut <= begin || cut - begin < longText)
            return;
        const auto decoded = [&] {
            std::string piece;
            piece.reserve(cut - begin + 2);
            piece += '"';
            piece.append(kept, begin, cut - begin);
            piece += '"';
            detail::Scanner sc{piece.data(), piece.data() + piece.size()};
            QString part;
            sc.string(part);
            return part;
        };
        if (longs.spool && quote != unspooled
            && (longs.spooledQuote == std::string::npos || longs.spooledQuote == quote)) {
            // The piece never ends inside a character or an escape: it is whole UTF-8 on its own,
            // copied as it is when it holds only what an XML text does, else decoded.
            QByteArray bytes;
            if (!plainUtf8(kept.data() + begin, kept.data() + cut, bytes)) {
                QString part = decoded();
                if (hasLoneSurrogate(part)) {
                    // A character without a UTF-8 form: this text is decoded as a text from here
                    // on, with what the spool took of it so far, and the spool is free again.
                    QString& held = longs.texts[quote];
                    if (longs.spooledQuote == quote) {
                        held = longs.takeBack();
                    }
                    held.append(part);
                    text = &held;
                    unspooled = quote;
                    kept.erase(begin, cut - begin);
                    cut = begin;
                    return;
                }
                bytes = part.toUtf8();
            }
            longs.spooledQuote = quote;
            longs.spool->append(bytes.constData(), bytes.size());
        } else {
            if (!text)
                text = &longs.texts[quote];
            text->append(decoded());
        }
        kept.erase(begin, cut - begin);
        cut = begin;
    }
};

CallResponseReader::CallResponseReader(qint64 id, size_t longText, rtl::Spool* spool, std::vector<size_t> spoolAt)
    : d(std::make_unique<Impl>())
{
    d->id = id;
    d->longText = std::max<size_t>(longText, 1);
    d->longs.spool = spool;
    d->longs.spoolAt = std::move(spoolAt);
}

CallResponseReader::~CallResponseReader() = default;

void CallResponseReader::feed(const char* data, size_t size)
{
    d->received += size;
    if (d->first < 0) {
        for (size_t i = 0; i < size; ++i)
            if (data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n') {
                d->first = static_cast<unsigned char>(data[i]);
                break;
            }
    }
    const size_t from = d->kept.size();
    d->kept.append(data, size);
    d->scan(from);
    d->decodeLong();
}

CallAnswer CallResponseReader::finish()
{
    d->longs.base = d->kept.data();
    CallAnswer a = decodeCall(d->kept.data(), d->kept.size(), d->id, &d->longs);
    d->kept.clear();
    d->longs.texts.clear();
    return a;
}

size_t CallResponseReader::received() const
{
    return d->received;
}

bool CallResponseReader::opensObject() const
{
    return d->first == '{';
}

}  // namespace rpc
