// XML data packets of the in-memory dataset: <DATAPACKET Version="2.0"> with the field list in
// METADATA/FIELDS and one ROW element per row, each value an attribute named after its field.

#include "data/dataset_storage.h"
#include "rtl/datetime.h"

#include <QByteArray>
#include <QLocale>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <cmath>

namespace data {

namespace {

// Reads and writes a dataset as an XML data packet. Loading is a single pass over the stream that
// tracks the path of open elements: FIELD elements build the field list, ROWDATA creates the
// storage from it, and each ROW appends one row; the result is adopted only after the whole
// document was read without error. Saving goes through the records and leaves out null values,
// which loading restores as nulls. typeFromPacket and packetValue are the reading counterparts of
// kWritten and packetText, so a change to one side has to be matched on the other.
[[noreturn]] void packetError(const QString& reason)
{
    throw rtl::EXmlError(QStringLiteral("Malformed data packet: %1").arg(reason));
}

// One entry of the table saveToXml searches to turn a field type into its fieldtype and SUBTYPE
// attributes.
struct TypeName {
    FieldType type;
    const char* fieldtype;
    const char* subtype;  // nullptr: none
};

// The names written for each kind; reading also accepts the extra names below.
const TypeName kWritten[] = {
    {FieldType::String, "string", nullptr},   {FieldType::FixedString, "string", "FixedChar"},
    {FieldType::SmallInt, "i2", nullptr},     {FieldType::Integer, "i4", nullptr},
    {FieldType::LargeInt, "i8", nullptr},     {FieldType::Float, "r8", nullptr},
    {FieldType::Currency, "r8", "Money"},     {FieldType::DateTime, "dateTime", nullptr},
    {FieldType::Boolean, "boolean", nullptr}, {FieldType::Memo, "bin.hex", "Text"},
    {FieldType::Blob, "bin.hex", "Binary"},   {FieldType::AutoInc, "i4", "Autoinc"},
};

// Both names are lower-cased first, so the literals below must be lower case. An unknown subtype
// falls back to the plain kind, as "i4" with any subtype but "autoinc" gives Integer; only an
// unknown fieldtype returns false.
bool typeFromPacket(const QString& ft, const QString& sub, FieldType& out)
{
    const QString t = ft.toLower();
    const QString s = sub.toLower();
    if (t == QLatin1String("string") || t == QLatin1String("string.uni")) {
        out = s == QLatin1String("fixedchar") ? FieldType::FixedString : FieldType::String;
        return true;
    }
    if (t == QLatin1String("i1") || t == QLatin1String("ui1") || t == QLatin1String("i2")
        || t == QLatin1String("ui2")) {
        out = FieldType::SmallInt;
        return true;
    }
    if (t == QLatin1String("i4")) {
        out = s == QLatin1String("autoinc") ? FieldType::AutoInc : FieldType::Integer;
        return true;
    }
    // Unsigned 32-bit values are widened, since 4294967295 does not fit i4.
    if (t == QLatin1String("ui4") || t == QLatin1String("i8")) {
        out = FieldType::LargeInt;
        return true;
    }
    if (t == QLatin1String("r8") || t == QLatin1String("r4")) {
        out = s == QLatin1String("money") ? FieldType::Currency : FieldType::Float;
        return true;
    }
    if (t == QLatin1String("fixed") || t == QLatin1String("fixedfmt")) {
        out = FieldType::Currency;
        return true;
    }
    if (t == QLatin1String("datetime") || t == QLatin1String("date") || t == QLatin1String("time")
        || t == QLatin1String("sqldatetime")) {
        out = FieldType::DateTime;
        return true;
    }
    if (t == QLatin1String("boolean")) {
        out = FieldType::Boolean;
        return true;
    }
    // Without a text subtype the content is taken as bytes.
    if (t == QLatin1String("bin.hex")) {
        out = (s == QLatin1String("text") || s == QLatin1String("widetext")) ? FieldType::Memo : FieldType::Blob;
        return true;
    }
    return false;
}

// "yyyymmddThh:nn:sszzz", "yyyymmdd", "hh:nn:ss[zzz]", or ISO 8601 "yyyy-mm-ddThh:mm:ss[.zzz]".
bool parsePacketDate(const QString& text, rtl::TDateTime& out)
{
    QString s = text.trimmed();
    QString date = s, time;
    // A 'T' separates date and time. Without one, a colon marks the text as a time alone, and
    // otherwise it is a date alone.
    const qsizetype t = s.indexOf(QLatin1Char('T'));
    if (t >= 0) {
        date = s.left(t);
        time = s.mid(t + 1);
    } else if (s.contains(QLatin1Char(':'))) {
        date.clear();
        time = s;
    }
    rtl::TDateTime d = 0, tm = 0;
    if (!date.isEmpty()) {
        // Removing the dashes brings both spellings to eight digits: "2024-01-31" becomes
        // "20240131".
        date.remove(QLatin1Char('-'));
        if (date.size() != 8)
            return false;
        bool ok1, ok2, ok3;
        const int y = date.left(4).toInt(&ok1), m = date.mid(4, 2).toInt(&ok2), dd = date.mid(6, 2).toInt(&ok3);
        if (!ok1 || !ok2 || !ok3 || !rtl::tryEncodeDate(y, m, dd, d))
            return false;
    }
    if (!time.isEmpty()) {
        // Seconds are required, so "10:20" is refused.
        const QStringList parts = time.split(QLatin1Char(':'));
        if (parts.size() != 3)
            return false;
        // ok3 and ok4 start as true because a time without a fraction never sets ok4.
        bool ok1, ok2, ok3 = true, ok4 = true;
        const int h = parts[0].toInt(&ok1), mi = parts[1].toInt(&ok2);
        QString sec = parts[2];
        int ms = 0;
        if (sec.contains(QLatin1Char('.'))) {
            // Cuts or pads the fraction to three digits: ".5" gives 500, ".1239" gives 123. It
            // must be taken before `sec` is shortened below.
            const QString frac = sec.section(QLatin1Char('.'), 1).left(3).leftJustified(3, QLatin1Char('0'));
            ms = frac.toInt(&ok4);
            sec = sec.section(QLatin1Char('.'), 0, 0);
        } else if (sec.size() > 2) {
            // In the packet's own form the milliseconds follow the seconds without a point:
            // "45123" is 45 seconds and 123 milliseconds.
            ms = sec.mid(2, 3).leftJustified(3, QLatin1Char('0')).toInt(&ok4);
            sec = sec.left(2);
        }
        const int se = sec.toInt(&ok3);
        if (!ok1 || !ok2 || !ok3 || !ok4 || !rtl::tryEncodeTime(h, mi, se, ms, tm))
            return false;
    }
    // Before day zero the time is subtracted, as the fraction counts away from zero: day -1 at
    // 06:00 is -1.25. A time alone leaves d at 0 and yields just the fraction.
    out = d < 0 ? d - tm : d + tm;
    return true;
}

// The pattern puts no point between the last two parts, which is the run-together form that
// parsePacketDate splits after two digits.
QString packetDate(rtl::TDateTime v)
{
    return rtl::dateTimeText(v, QStringLiteral("%1%2%3T%4:%5:%6%7"));
}

// Reads one attribute value into the canonical variant of its field; false when it does not fit.
bool packetValue(const FieldDef& d, const QString& text, rtl::Variant& out)
{
    bool ok = true;
    // Numbers in a packet use the C locale, so a user's decimal comma has no influence on reading.
    const QLocale c = QLocale::c();
    switch (d.type) {
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
        out = rtl::Variant(text);
        return true;
    case FieldType::Blob: {
        // The content is Base64, although the type is called bin.hex. The strict option makes a
        // stray character fail the value instead of being skipped.
        const auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!r)
            return false;
        // One character per byte, as in the storage of blobs loaded from SQL; packetText reverses
        // this.
        out = rtl::Variant(QString::fromLatin1(*r));
        return true;
    }
    case FieldType::SmallInt: {
        // The conversion itself checks the range, so "40000" fails here. `out` is set even then,
        // and the caller must look at the result first.
        const short v = c.toShort(text, &ok);
        out = rtl::Variant::fromI2(v);
        return ok;
    }
    case FieldType::Integer:
    case FieldType::AutoInc: {
        const int v = c.toInt(text, &ok);
        out = rtl::Variant::fromI4(v);
        return ok;
    }
    case FieldType::LargeInt: {
        const qlonglong v = c.toLongLong(text, &ok);
        out = rtl::Variant::fromI8(v);
        return ok;
    }
    case FieldType::Float: {
        const double v = c.toDouble(text, &ok);
        out = rtl::Variant::fromDouble(v);
        return ok && std::isfinite(v);
    }
    case FieldType::Currency:
        try {
            // Parsed from the decimal text without passing through double, so no digits are lost
            // to binary rounding.
            out = rtl::Variant::fromCurrency(rtl::Currency::fromDecimalText(text));
            return true;
        } catch (const rtl::Exception&) {
            return false;
        }
    case FieldType::DateTime: {
        rtl::TDateTime v = 0;
        if (!parsePacketDate(text, v))
            return false;
        out = rtl::Variant::fromDate(v);
        return true;
    }
    case FieldType::Boolean: {
        // Letter case does not matter, so the TRUE and FALSE written by packetText are read back
        // here.
        const QString t = text.trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("1"))
            out = rtl::Variant(true);
        else if (t == QLatin1String("false") || t == QLatin1String("0"))
            out = rtl::Variant(false);
        else
            return false;
        return true;
    }
    }
    return false;
}

// Reads the raw member that belongs to `t`, so `t` must match how the value is stored and the
// value must not be null. saveToXml sees to both before the call.
QString packetText(FieldType t, const rtl::Variant& v)
{
    switch (t) {
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
        return v.rawText();
    case FieldType::Blob:
        // Latin-1 turns each character back into its byte before encoding.
        return QString::fromLatin1(v.rawText().toLatin1().toBase64());
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::AutoInc:
    case FieldType::LargeInt:
        return QString::number(v.rawInt());
    case FieldType::Float:
        // Seventeen significant digits are enough to get the same double back on reading; 0.1 is
        // written as 0.10000000000000001.
        return QString::number(static_cast<double>(v.rawReal()), 'g', 17);
    case FieldType::Currency:
        return v.rawCurrency().toDecimalText();
    case FieldType::DateTime:
        return packetDate(static_cast<double>(v.rawReal()));
    case FieldType::Boolean:
        return v.rawInt() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    }
    return {};
}

// Field names become attribute names of the rows, so they must be XML names (without ':').
bool isXmlName(const QString& n)
{
    // The first character is held to a stricter rule than the rest: "Total2" passes, "2Total" does
    // not. A blank, as in "Order No", fails in the loop below.
    if (n.isEmpty() || !(n[0].isLetter() || n[0] == QLatin1Char('_')))
        return false;
    for (QChar c : n)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('.')))
            return false;
    return true;
}

// Characters XML 1.0 cannot carry, not even as references.
bool xmlSafe(const QString& s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        // Tab, line feed and carriage return are the only characters below 0x20 that are allowed.
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            return false;
        if (c == 0xFFFE || c == 0xFFFF)
            return false;
        // A high surrogate needs its low half right behind it. The pair is then skipped as one, so
        // a low half met by the loop itself must be a lone one.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= s.size() || !QChar::isLowSurrogate(s[i + 1].unicode()))
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Builds the field list and rows in locals and adopts them at the very end. packetError throws
// from wherever a problem is found, so a packet that fails halfway never reaches adoptStorage().
void ClientDataSet::loadFromXml(const QString& packet)
{
    // Tested before the reader is created, so an oversized packet costs no parsing.
    if (packet.size() > m_maxPacketSize)
        packetError(QStringLiteral("the packet has %1 characters, more than the limit of %2")
                        .arg(packet.size())
                        .arg(m_maxPacketSize));
    QXmlStreamReader xml(packet);
    FieldDefs defs;
    // Stays empty until ROWDATA opens, because the storage needs the field list.
    std::unique_ptr<Storage> st;
    bool sawPacket = false, sawFields = false, sawRowData = false;
    int depth = 0;
    // Elements are matched by full path, so a ROW or FIELD nested anywhere else is ignored.
    QString path;  // element names from the root, '/'-joined
    int rowNo = 0;
    auto where = [&xml]() {
        return QStringLiteral(" (line %1, column %2)").arg(xml.lineNumber()).arg(xml.columnNumber());
    };
    while (!xml.atEnd()) {
        const auto tok = xml.readNext();
        switch (tok) {
        // packetError does not return, so neither this case nor the next one falls through.
        case QXmlStreamReader::DTD:
            packetError(QStringLiteral("document type declarations are not accepted") + where());
        case QXmlStreamReader::EntityReference:
            packetError(QStringLiteral("entity references are not accepted") + where());
        case QXmlStreamReader::StartElement: {
            ++depth;
            const QString name = xml.name().toString();
            // Path and depth grow here and shrink at the matching EndElement; both places must
            // stay in step.
            path += QLatin1Char('/') + name;
            if (depth == 1) {
                if (name != QLatin1String("DATAPACKET"))
                    packetError(QStringLiteral("root element is <%1>, not <DATAPACKET>").arg(name));
                sawPacket = true;
            } else if (path == QLatin1String("/DATAPACKET/METADATA/FIELDS")) {
                sawFields = true;
            } else if (path == QLatin1String("/DATAPACKET/METADATA/FIELDS/FIELD")) {
                const auto a = xml.attributes();
                FieldDef d;
                d.name = a.value(QLatin1String("attrname")).toString();
                if (d.name.isEmpty())
                    packetError(QStringLiteral("a field has no attrname") + where());
                if (!isXmlName(d.name))
                    packetError(QStringLiteral("invalid field name '%1'").arg(d.name));
                const QString ft = a.value(QLatin1String("fieldtype")).toString();
                const QString sub = a.value(QLatin1String("SUBTYPE")).toString();
                if (!typeFromPacket(ft, sub, d.type))
                    packetError(QStringLiteral("unknown field type '%1' of field '%2'").arg(ft, d.name));
                if (a.hasAttribute(QLatin1String("WIDTH"))) {
                    bool ok = false;
                    // A bad WIDTH is an error for every kind, even for those whose width is
                    // dropped just below.
                    d.size = a.value(QLatin1String("WIDTH")).toInt(&ok);
                    if (!ok || d.size < 0)
                        packetError(QStringLiteral("invalid WIDTH of field '%1'").arg(d.name));
                    // Memo and Blob are named separately since their width is dropped even where
                    // they are stored as text. What remains are String and FixedString, the two
                    // kinds for which saveToXml writes a WIDTH.
                    if (storeKindOf(d.type) != StoreKind::Text || d.type == FieldType::Memo
                        || d.type == FieldType::Blob)
                        d.size = 0;
                }
                d.required =
                    a.value(QLatin1String("required")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
                d.readOnly =
                    a.value(QLatin1String("readonly")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
                // Case is ignored because row attributes are matched to fields that way; two names
                // differing only in case could not be told apart.
                for (const FieldDef& other : defs)
                    if (other.name.compare(d.name, Qt::CaseInsensitive) == 0)
                        packetError(QStringLiteral("duplicate field '%1'").arg(d.name));
                defs.push_back(d);
            } else if (path == QLatin1String("/DATAPACKET/ROWDATA")) {
                // The fields have to come first, since the storage is laid out from them.
                if (!sawFields || defs.empty())
                    packetError(QStringLiteral("ROWDATA without a field list") + where());
                sawRowData = true;
                st = std::make_unique<Storage>(defs);
            } else if (path == QLatin1String("/DATAPACKET/ROWDATA/ROW")) {
                ++rowNo;
                // Every value starts as null, so a field without an attribute in this row stays
                // null.
                std::vector<rtl::Variant> values(defs.size(), rtl::Variant::null());
                for (const QXmlStreamAttribute& attr : xml.attributes()) {
                    const QString an = attr.name().toString();
                    // RowState describes the row and is not a field value, so it is skipped before
                    // the name lookup would reject it.
                    if (an == QLatin1String("RowState"))
                        continue;
                    int col = -1;
                    // The names are unique without regard to case, so at most one index matches.
                    for (size_t i = 0; i < defs.size(); ++i)
                        if (defs[i].name.compare(an, Qt::CaseInsensitive) == 0)
                            col = static_cast<int>(i);
                    if (col < 0)
                        packetError(QStringLiteral("row %1 has the unknown field '%2'").arg(rowNo).arg(an));
                    // Converts straight into the slot of the field, so the order of the attributes
                    // does not matter.
                    if (!packetValue(defs[static_cast<size_t>(col)], attr.value().toString(),
                                     values[static_cast<size_t>(col)]))
                        packetError(QStringLiteral("invalid value '%1' of field '%2' in row %3")
                                        .arg(attr.value().left(40).toString(), an)
                                        .arg(rowNo));
                }
                // `st` is set by now: this path lies inside ROWDATA, whose start created it.
                st->append(values);
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            // Cuts off the last name: "/DATAPACKET/METADATA" becomes "/DATAPACKET", and closing
            // the root leaves the path empty.
            path.truncate(path.lastIndexOf(QLatin1Char('/')));
            break;
        default:
            break;
        }
    }
    // The loop also stops at a syntax error, so without this test a document cut off in the middle
    // would load as if complete. It comes before the tests below because its message gives the
    // real cause.
    if (xml.hasError())
        packetError(xml.errorString() + where());
    if (!sawPacket)
        packetError(QStringLiteral("no <DATAPACKET> element"));
    if (!sawFields || defs.empty())
        packetError(QStringLiteral("no field list"));
    // A packet with fields but without ROWDATA is accepted as a dataset with no rows.
    if (!sawRowData)
        st = std::make_unique<Storage>(defs);
    st->shrink();
    checkBrowseMode();
    adoptStorage(std::move(st), std::move(defs));
}

QString ClientDataSet::saveToXml() const
{
    requireActive();
    // Checked for all fields before anything is written, with the same test loading uses.
    for (const FieldDef& d : m_defs)
        if (!isXmlName(d.name))
            throw rtl::EXmlError(QStringLiteral("Field name '%1' cannot be written in a data packet").arg(d.name));
    QString out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument(QStringLiteral("1.0"), true);
    w.writeStartElement(QStringLiteral("DATAPACKET"));
    w.writeAttribute(QStringLiteral("Version"), QStringLiteral("2.0"));
    w.writeStartElement(QStringLiteral("METADATA"));
    w.writeStartElement(QStringLiteral("FIELDS"));
    for (const FieldDef& d : m_defs) {
        w.writeEmptyElement(QStringLiteral("FIELD"));
        w.writeAttribute(QStringLiteral("attrname"), d.name);
        // The index is worked out from the element's address, which works only because the loop
        // takes `d` by reference.
        const Storage::Column& column = m_rows->cols[static_cast<size_t>(&d - m_defs.data())];
        // If the column is stored in another kind than its field declares, the column's own type
        // is written. The row loop below chooses by the same rule; the two must agree, or the
        // values would not fit the announced type.
        const FieldType stored = storeKindOf(d.type) == column.kind ? d.type : column.type;
        for (const TypeName& tn : kWritten) {
            if (tn.type != stored)
                continue;
            w.writeAttribute(QStringLiteral("fieldtype"), QLatin1String(tn.fieldtype));
            if (tn.subtype)
                w.writeAttribute(QStringLiteral("SUBTYPE"), QLatin1String(tn.subtype));
            break;
        }
        if ((d.type == FieldType::String || d.type == FieldType::FixedString) && d.size > 0)
            w.writeAttribute(QStringLiteral("WIDTH"), QString::number(d.size));
        // The flags are written only when set, as loading takes a missing attribute for false.
        if (d.required)
            w.writeAttribute(QStringLiteral("required"), QStringLiteral("true"));
        if (d.readOnly)
            w.writeAttribute(QStringLiteral("readonly"), QStringLiteral("true"));
    }
    w.writeEndElement();  // FIELDS
    w.writeEmptyElement(QStringLiteral("PARAMS"));
    w.writeEndElement();  // METADATA
    w.writeStartElement(QStringLiteral("ROWDATA"));
    const int n = recordCount();
    for (int r = 0; r < n; ++r) {
        // r counts the records as the dataset presents them; the cells are addressed by the row's
        // place in storage.
        const int phys = physicalRow(r);
        w.writeEmptyElement(QStringLiteral("ROW"));
        for (size_t c = 0; c < m_defs.size(); ++c) {
            const Storage::Column& col = m_rows->cols[c];
            // A null is shown by leaving the attribute out, which keeps it apart from an empty
            // text, written as an empty attribute.
            if (col.isNull(static_cast<size_t>(phys)))
                continue;
            const FieldType t = storeKindOf(m_defs[c].type) == col.kind ? m_defs[c].type : col.type;
            const QString text = packetText(t, physicalCell(phys, static_cast<int>(c)));
            // Tested here so that the error can name the field and the row, counted from one.
            if (!xmlSafe(text))
                throw rtl::EXmlError(QStringLiteral("Field '%1' of row %2 holds a character a data packet cannot carry")
                                         .arg(m_defs[c].name)
                                         .arg(r + 1));
            w.writeAttribute(m_defs[c].name, text);
        }
    }
    w.writeEndElement();  // ROWDATA
    w.writeEndElement();  // DATAPACKET
    w.writeEndDocument();
    if (w.hasError())
        throw rtl::EXmlError(QStringLiteral("The data packet could not be written"));
    return out;
}

}  // namespace data
