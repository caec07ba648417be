// The packed lines' reader of the entries statement and the number writers.
#include "server/engine/lines.h"

#include "rtl/errors.h"
#include "rtl/text.h"
#include "server/engine/document.h"
#include "server/engine/outcome.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace engine {

// Decimal digits of an integer, appended.
void appendInteger(QByteArray& out, qint64 v)
{
    // The longest qint64 takes 20 characters with its sign. to_chars writes no terminator, so the
    // length comes from r.ptr.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr - digits);
}

// A number without decimals as QByteArray::number(v, 'f', 0) writes it.
void appendWhole(QByteArray& out, double v)
{
    // The quick path takes whole numbers that a qint64 holds exactly, such as 900123456.
    // Fractions, huge values, NaN and infinities go to Qt, and so does zero, because the cast
    // would lose the sign of a negative zero.
    if (v == std::trunc(v) && std::abs(v) < 1e15 && v != 0)
        appendInteger(out, static_cast<qint64>(v));
    else
        out += QByteArray::number(v, 'f', 0);
}

// An amount as rtl::Money::toText writes it ("-1234.05").
void appendAmount(QByteArray& out, rtl::Money m)
{
    const int64_t c = m.cents();
    // Negating as unsigned keeps the lowest int64 from overflowing. The sign is written apart
    // because the whole part may be 0: -5 cents gives "-0.05", and -123405 gives "-1234.05".
    const uint64_t mag = c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c);
    if (c < 0)
        out += '-';
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, mag / 100);
    out.append(digits, r.ptr - digits);
    out += '.';
    out += char('0' + mag % 100 / 10);
    out += char('0' + mag % 10);
}

void appendLineXml(QByteArray& out, const Lines& lines, const Lines::Line& l, qint64 n)
{
    auto attribute = [&](const char* name, QByteArrayView v) { appendAttribute(out, name, v.data(), v.size()); };
    // Numbers need no escapes: their digits go straight in.
    auto number = [&](const char* name, auto write) {
        out += ' ';
        out += name;
        out += "=\"";
        write();
        out += '"';
    };
    out += "<Linea";
    number("n", [&] { appendInteger(out, n); });
    attribute("cuenta", lines.view(l, Lines::Account));
    attribute("subcuenta", lines.view(l, Lines::Sub1));
    attribute("centroCosto", lines.view(l, Lines::CostCentre));
    number("tercero", [&] { appendWhole(out, l.thirdParty); });
    attribute("terceroRelacionado", lines.view(l, Lines::ThirdRel));
    attribute("naturaleza", lines.view(l, Lines::Nature));
    number("valor", [&] { appendAmount(out, l.amount); });
    number("proceso", [&] { appendInteger(out, l.processId); });
    attribute("descripcion", lines.view(l, Lines::Name));
    // Ordinary lines leave the attribute out instead of writing "false".
    if (l.rounding)
        out += " redondeo=\"true\"";
    out += "/>";
}

void LinesHash::add(const Lines& lines, const Lines::Line& l)
{
    // The date, the related third party, the name and the rounding mark stay out of the text, so a
    // change in them alone gives the same hash. Changing the order or the separators changes the
    // hash of the same lines.
    for (Lines::Text t : {Lines::Account, Lines::Sub1, Lines::CostCentre}) {
        m_text.append(lines.view(l, t));
        m_text += '|';
    }
    appendWhole(m_text, l.thirdParty);
    m_text += '|';
    m_text.append(lines.view(l, Lines::Nature));
    m_text += '|';
    appendInteger(m_text, l.amount.cents());
    m_text += '|';
    appendInteger(m_text, l.processId);
    m_text += '\n';
    if (m_text.size() >= 64 * 1024) {
        m_hash.addData(m_text);
        m_text.resize(0);
    }
}

QByteArray LinesHash::result()
{
    // The last piece, under 64 KiB, is still waiting in m_text; without this step its lines would
    // be missing from the hash.
    m_hash.addData(m_text);
    m_text.resize(0);
    return m_hash.result();
}

void LineReader::columns(const data::FieldDefs& fields)
{
    // row() reads cells up to index 11 with the types stored here, so this must run before the
    // first row. A thirteenth column, when present, is the group's entry count.
    if (fields.size() < 12)
        throw rtl::Exception(QStringLiteral("La sentencia de movimientos devolvió %1 columnas").arg(fields.size()));
    for (size_t i = 0; i < 12; ++i)
        m_types[i] = fields[i].type;
    m_counted = fields.size() > 12;
    if (m_counted)
        m_countType = fields[12].type;
}

void LineReader::row(const data::StreamCell* c)
{
    auto v = [&](size_t i) { return data::cellVariant(m_types[i], c[i]); };
    Lines::Line& l = m_lines.add();
    l.date = toQDate(v(0).toDate());
    // An amount that cannot be read keeps its line, with 0 and valid false, so the reader's user
    // can still report it.
    const std::optional<rtl::Money> read = rtl::Money::fromVariant(v(3));
    l.valid = read.has_value();
    l.amount = read.value_or(rtl::Money());
    l.thirdParty = v(5).toDouble();
    l.processId = v(9).toI4();
    // These calls must follow the order of Lines::Text, because view() finds a text by adding up
    // the lengths before it: with lengths 6, 2 and 3, the cost centre starts 8 bytes after l.at.
    text(Lines::Account, c, 2);
    text(Lines::Sub1, c, 7);
    text(Lines::CostCentre, c, 4);
    text(Lines::ThirdRel, c, 6);
    text(Lines::Nature, c, 8);
    text(Lines::Name, c, 11);
    if (m_counted)
        m_entries += data::cellVariant(m_countType, c[12]).toI8();
    // Called last, when the line's texts are all in the pool. The reference holds only until the
    // next line is added, which may move the records.
    if (onLine)
        onLine(l);
}

void LineReader::text(Lines::Text t, const data::StreamCell* c, size_t i)
{
    const data::StreamCell& cell = c[i];
    const bool textKind = m_types[i] == data::FieldType::String || m_types[i] == data::FieldType::FixedString
                          || m_types[i] == data::FieldType::Memo;
    if (textKind && !cell.null) {
        const char* p = cell.text;
        const char* e = cell.text + cell.len;
        // Without the unsigned cast, bytes from 0x80 up could compare as negative and be trimmed
        // as blanks, cutting accented letters.
        while (p != e && static_cast<unsigned char>(*p) <= 32)
            ++p;
        while (e != p && static_cast<unsigned char>(e[-1]) <= 32)
            --e;
        bool ascii = true;
        for (const char* q = p; q != e && ascii; ++q)
            ascii = static_cast<unsigned char>(*q) < 0x80;
        if (ascii) {
            // An offset, not a pointer, because the append may move the pool's buffer.
            const qsizetype at = m_lines.pool().size();
            m_lines.text(t, p, e - p);
            if (t == Lines::Nature)
                for (char* q = m_lines.pool().data() + at; q != m_lines.pool().data() + m_lines.pool().size(); ++q)
                    if (*q >= 'a' && *q <= 'z')
                        *q = char(*q - 'a' + 'A');
            return;
        }
        // A nature outside ASCII takes the slow path: its upper case needs Unicode rules and may
        // differ in byte length, so it is converted before it is stored.
        if (QByteArrayView(p, e - p).isValidUtf8() && t != Lines::Nature) {
            m_lines.text(t, p, e - p);
            return;
        }
    }
    QString s = rtl::trim(data::cellVariant(m_types[i], cell).toText());
    if (t == Lines::Nature)
        s = s.toUpper();
    const QByteArray bytes = s.toUtf8();
    m_lines.text(t, bytes.constData(), bytes.size());
}

}  // namespace engine
