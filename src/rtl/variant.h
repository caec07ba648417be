#pragma once
// COM-style variant with OLE Automation conversions, comparison and ordering under the regional
// settings. Arrays are one-dimensional and indexed from 0.

#include "rtl/datetime.h"
#include "rtl/formatsettings.h"

#include <QSharedDataPointer>
#include <QString>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace rtl {

// Currency: 64-bit integer scaled by 10 000 (four decimals, exact).
struct Currency {
    int64_t scaled = 0;
    static Currency fromScaled(int64_t v) { return Currency{v}; }
    // Rounds to four decimals, halves to even (banker's rounding, as the OLE conversion does);
    // throws EVariantOverflowError "Desbordamiento de variante" outside the 64-bit range or for NaN/infinity.
    static Currency fromDouble(long double v);
    long double toLongDouble() const { return static_cast<long double>(scaled) / 10000.0L; }
    double toDouble() const { return static_cast<double>(scaled) / 10000.0; }
    // Exact decimal text with '.' and up to four decimals, trailing zeros dropped ("12.5", "-3").
    QString toDecimalText() const;
    // Parses exact decimal text ("12.5", "-0.0001"); decimals beyond the fourth round halves to
    // even. Throws EConvertError "'<text>' no es un valor monetario válido" on anything else and
    // EVariantOverflowError "Desbordamiento de variante" outside the 64-bit range.
    static Currency fromDecimalText(const QString& s);
    friend bool operator==(Currency a, Currency b) { return a.scaled == b.scaled; }
};

enum class VarType : uint8_t {
    Empty,
    Null,
    I1,
    U1,
    I2,
    U2,
    I4,
    U4,
    I8,
    U8,
    Single,
    Double,
    Currency,
    Date,
    Boolean,
    Text,
    Array
};

// Name of the kind as the runtime's messages show it: "Empty", "Null", "ShortInt", "Byte",
// "Smallint", "Word", "Integer", "LongWord", "Int64", "UInt64", "Single", "Double", "Currency",
// "Date", "Boolean", "String", "Array".
QString varTypeName(VarType t);
// Whether a kind is one of the integer kinds (I1, U1, I2, U2, I4, U4, I8, U8).
bool isIntegerKind(VarType t);

class Variant;
using VariantArray = std::vector<Variant>;

struct SharedArrayData;  // the elements behind a SharedArray (below, once Variant is complete)

// The elements of an array variant: shared by copies and copied on the first write, with Qt's
// implicit sharing. The members follow Variant, where the elements' type is complete.
class SharedArray {
public:
    explicit SharedArray(VariantArray elements);
    SharedArray(const SharedArray& other);
    SharedArray(SharedArray&& other) noexcept;
    SharedArray& operator=(const SharedArray& other);
    SharedArray& operator=(SharedArray&& other) noexcept;
    ~SharedArray();
    const VariantArray& elements() const;
    // The elements for a change: copied first while another variant shares them.
    VariantArray& elementsForWrite();

private:
    QSharedDataPointer<SharedArrayData> d;
};

class Variant {
public:
    Variant() = default;  // Empty
    Variant(bool v) : m_type(VarType::Boolean), m_v(v) {}
    Variant(int v) : m_type(VarType::I4), m_v(static_cast<int64_t>(v)) {}
    Variant(int64_t v) : m_type(VarType::I8), m_v(v) {}
    Variant(double v) : m_type(VarType::Double), m_v(static_cast<long double>(v)) {}
    Variant(Currency v) : m_type(VarType::Currency), m_v(v) {}
    Variant(const QString& v) : m_type(VarType::Text), m_v(v) {}
    Variant(const char* v) : Variant(QString::fromUtf8(v)) {}
    Variant(VariantArray v);

    static Variant null();
    static Variant empty() { return Variant(); }
    static Variant fromI1(int8_t v);
    static Variant fromU1(uint8_t v);
    static Variant fromI2(int16_t v);
    static Variant fromU2(uint16_t v);
    static Variant fromI4(int32_t v);
    static Variant fromU4(uint32_t v);
    static Variant fromI8(int64_t v);
    static Variant fromU8(uint64_t v);
    static Variant fromSingle(float v);
    static Variant fromDouble(double v);
    static Variant fromDate(TDateTime v);
    static Variant fromCurrency(Currency v);
    static Variant array(VariantArray elements);
    // An array of `count` Empty elements (the runtime's VarArrayCreate([0, count-1], varVariant)).
    static Variant arrayOf(size_t count);

    VarType type() const { return m_type; }
    bool isEmpty() const { return m_type == VarType::Empty; }
    bool isNull() const { return m_type == VarType::Null; }
    bool isArray() const { return m_type == VarType::Array; }
    bool isNumeric() const;  // the integer kinds, Single, Double, Currency
    bool isText() const { return m_type == VarType::Text; }

    // Conversions under the OLE Automation rules. Empty gives 0, false or the empty text; Null and
    // arrays raise EVariantTypeCastError "No es posible convertir una variante de tipo (Null) into type
    // (Double)"; text is read by the regional settings (numbers with the decimal separator,
    // dates with the short date format, "True"/"False" and numbers for Boolean); a value outside
    // the target's range raises EVariantOverflowError "Desbordamiento de variante" (an EVariantError);
    // integers from reals round halves to even, as the OLE conversion does. Boolean True is -1
    // (every bit set for the unsigned kinds).
    int8_t toI1(const FormatSettings& fs = formatSettings()) const;
    uint8_t toU1(const FormatSettings& fs = formatSettings()) const;
    int16_t toI2(const FormatSettings& fs = formatSettings()) const;
    uint16_t toU2(const FormatSettings& fs = formatSettings()) const;
    int32_t toI4(const FormatSettings& fs = formatSettings()) const;
    uint32_t toU4(const FormatSettings& fs = formatSettings()) const;
    int64_t toI8(const FormatSettings& fs = formatSettings()) const;
    uint64_t toU8(const FormatSettings& fs = formatSettings()) const;
    float toSingle(const FormatSettings& fs = formatSettings()) const;
    double toDouble(const FormatSettings& fs = formatSettings()) const;
    long double toExtended(const FormatSettings& fs = formatSettings()) const;
    Currency toCurrency(const FormatSettings& fs = formatSettings()) const;
    TDateTime toDate(const FormatSettings& fs = formatSettings()) const;
    bool toBool(const FormatSettings& fs = formatSettings()) const;
    // Text form: numbers in the general form with the regional decimal separator, dates as the
    // runtime writes them (short date, plus long time when not midnight), Booleans "True"/"False",
    // Empty "". Null raises EVariantTypeCastError.
    QString toText(const FormatSettings& fs = formatSettings()) const;
    // The value converted to another kind (VarAsType); Empty and Null convert only as above.
    Variant asType(VarType t, const FormatSettings& fs = formatSettings()) const;

    // Array access; EVariantBadIndexError "Índice de variante o de matriz fuera de los límites" outside
    // 0..size()-1, EVariantError "Operación no válida con variantes" when not an array.
    size_t size() const;
    const Variant& operator[](size_t i) const;
    Variant& operator[](size_t i);
    const VariantArray& elements() const;
    VariantArray& elements();

    // Raw payload of each kind, for codecs that must keep the exact value (no conversion).
    int64_t rawInt() const;       // I1..I8, U1..U4 (U8 as its bit pattern), Boolean 0/1
    uint64_t rawUInt() const;     // U8
    long double rawReal() const;  // Single, Double, Date
    Currency rawCurrency() const;
    const QString& rawText() const;

    // Exact equality of kind and value (arrays element by element); not the variant comparison.
    bool identical(const Variant& other) const;

private:
    // A variant of kind t holding v, the storage of that kind.
    template <class T>
    static Variant holding(VarType t, T v)
    {
        Variant r;
        r.m_type = t;
        r.m_v = std::move(v);
        return r;
    }

    VarType m_type = VarType::Empty;
    std::variant<std::monostate, int64_t, uint64_t, long double, Currency, QString, SharedArray, bool> m_v;
};

struct SharedArrayData : QSharedData {
    explicit SharedArrayData(VariantArray e) : elements(std::move(e)) {}
    VariantArray elements;
};

inline SharedArray::SharedArray(VariantArray elements) : d(new SharedArrayData(std::move(elements))) {}
inline SharedArray::SharedArray(const SharedArray& other) = default;
inline SharedArray::SharedArray(SharedArray&& other) noexcept = default;
inline SharedArray& SharedArray::operator=(const SharedArray& other) = default;
inline SharedArray& SharedArray::operator=(SharedArray&& other) noexcept = default;
inline SharedArray::~SharedArray() = default;
inline const VariantArray& SharedArray::elements() const
{
    return d->elements;
}

// Variant comparison (VarCompareValue): numbers compare numerically, texts with each other by
// text, a text with a number by converting the text to a number, dates as numbers, Empty as 0 or
// "", Null equal only to Null. Returns <0, 0 or >0. Throws EVariantInvalidOpError "Invalid variant
// operation" for kinds that cannot be compared (a text that is not a number against a number,
// arrays, Null against a value in an ordering).
int compare(const Variant& a, const Variant& b, const FormatSettings& fs = formatSettings());
bool operator==(const Variant& a, const Variant& b);
bool operator!=(const Variant& a, const Variant& b);
bool operator<(const Variant& a, const Variant& b);
bool operator<=(const Variant& a, const Variant& b);
bool operator>(const Variant& a, const Variant& b);
bool operator>=(const Variant& a, const Variant& b);

}  // namespace rtl
