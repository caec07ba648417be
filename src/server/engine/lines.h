#pragma once
// A run's grouped lines held packed, the reader that fills them from the entries statement, and
// the writers of their numbers into a document's or a hash's text.

#include "data/query.h"
#include "rtl/money.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDate>
#include <QString>
#include <functional>
#include <vector>

namespace engine {

// The grouped lines, packed: one small record a line and the texts of every line in one UTF-8
// buffer (a million lines held as QStrings took about half a kilobyte a line).
class Lines {
public:
    enum Text { Account, Sub1, CostCentre, ThirdRel, Nature, Name, kTexts };
    struct Line {
        QDate date;
        rtl::Money amount;  // 0 when the amount read is not valid
        double thirdParty = 0;
        qint64 at = 0;  // first byte of the line's texts in the pool, one after the other
        quint32 len[kTexts] = {};
        int32_t processId = 0;
        bool valid = true;  // the amount read is a valid amount
        bool rounding = false;
    };
    void reserve(qsizetype lines)
    {
        m_lines.reserve(size_t(lines));
        m_pool.reserve(lines * 40);
    }
    size_t size() const { return m_lines.size(); }
    bool empty() const { return m_lines.empty(); }
    // No line any more; the memory is kept for the next ones.
    void clear()
    {
        m_lines.clear();
        m_pool.resize(0);
    }
    const Line& operator[](size_t i) const { return m_lines[i]; }
    auto begin() const { return m_lines.begin(); }
    auto end() const { return m_lines.end(); }
    // A new line; its texts follow with text(), in the order of Text.
    Line& add()
    {
        Line& l = m_lines.emplace_back();
        l.at = m_pool.size();
        return l;
    }
    // Appends the next text of the newest line.
    void text(Text t, const char* p, qsizetype n)
    {
        m_pool.append(p, n);
        m_lines.back().len[t] = quint32(n);
    }
    QByteArray& pool() { return m_pool; }
    QByteArrayView view(const Line& l, Text t) const
    {
        qint64 at = l.at;
        for (int i = 0; i < t; ++i)
            at += l.len[i];
        return QByteArrayView(m_pool.constData() + at, qsizetype(l.len[t]));
    }
    QString qtext(const Line& l, Text t) const
    {
        const QByteArrayView v = view(l, t);
        return QString::fromUtf8(v.data(), v.size());
    }

private:
    std::vector<Line> m_lines;
    QByteArray m_pool;
};
// Decimal digits of an integer, appended.
void appendInteger(QByteArray& out, qint64 v);
// A number without decimals as QByteArray::number(v, 'f', 0) writes it.
void appendWhole(QByteArray& out, double v);
// An amount as rtl::Money::toText writes it ("-1234.05").
void appendAmount(QByteArray& out, rtl::Money m);

// The `<Linea>` element of line `l`, numbered `n`, as QXmlStreamWriter writes it (no formatting).
void appendLineXml(QByteArray& out, const Lines& lines, const Lines::Line& l, qint64 n);

// The SHA-256 of grouped lines for the idempotency key, fed a line at a time: one line of its
// text is "account|sub-account|cost centre|third party|nature|cents|process", in UTF-8.
class LinesHash {
public:
    LinesHash() : m_hash(QCryptographicHash::Sha256) { m_text.reserve(70 * 1024); }
    void add(const Lines& lines, const Lines::Line& l);
    QByteArray result();

private:
    QCryptographicHash m_hash;
    QByteArray m_text;  // the text of many lines, hashed a piece at a time
};

// The grouped entries straight into packed lines as the statement's rows are read (no copy of
// the rows, no text of a line held on its own).
class LineReader : public data::RowSink {
public:
    explicit LineReader(Lines& lines) : m_lines(lines) {}
    void columns(const data::FieldDefs& fields) override;
    // Whether the rows carried the number of entries of each group, and their sum.
    bool counted() const { return m_counted; }
    qint64 entries() const { return m_entries; }
    void row(const data::StreamCell* c) override;
    // Called with each line once it is read (a reader that handles the lines as they come).
    std::function<void(const Lines::Line&)> onLine;

private:
    // The trimmed text of column `i` (code 32 or lower off both ends) into the pool, the nature
    // upper-cased. Valid UTF-8 goes as it is; anything else as its text would be read.
    void text(Lines::Text t, const data::StreamCell* c, size_t i);

    Lines& m_lines;
    data::FieldType m_types[12] = {};
    bool m_counted = false;
    data::FieldType m_countType = data::FieldType::LargeInt;
    qint64 m_entries = 0;
};

}  // namespace engine
