// Statement text helpers: ":NAME" parameters rewritten as placeholders, name characters, driver
// error texts.

#include "data/sqltext.h"

#include <QSqlError>

namespace data {

// Scans statement text once from left to right, putting a placeholder where each ":NAME" stands
// and copying the rest unchanged, and turns a driver's error into message text that is never
// empty. A name runs for as long as isNameChar accepts its characters. Nothing is kept between
// calls.
QString driverErrorText(const QSqlError& e)
{
    QString text = e.text().trimmed();
    if (text.isEmpty())
        text = QStringLiteral("Database error without a description");
    return text;
}

bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') || c == QLatin1Char('#');
}

// Appends to `names` and `driverText`, and numbers by the length of `names`, so pass it empty for
// numbering from $1. A repeated name counts again: "a = :X or b = :X" gives "a = $1 or b = $2" and
// the names X, X.
void translateParams(const QString& sql, QString* driverText, QStringList& names, bool numbered)
{
    const qsizetype n = sql.size();
    if (driverText)
        driverText->reserve(n);
    qsizetype i = 0;
    // Advances `i` even when there is no driver text, so a names-only scan moves on too.
    auto copyUpTo = [&](qsizetype end) {
        if (driverText)
            *driverText += QStringView(sql).mid(i, end - i);
        i = end;
    };
    while (i < n) {
        const QChar c = sql.at(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            while (j < n) {
                if (sql.at(j) == c) {
                    if (j + 1 < n && sql.at(j + 1) == c) {
                        j += 2;
                        continue;
                    }  // doubled quote
                    break;
                }
                ++j;
            }
            // An unclosed quote leaves j at n; the minimum keeps the copy inside the text.
            copyUpTo(qMin(j + 1, n));
        } else if (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-')) {
            qsizetype j = sql.indexOf(QLatin1Char('\n'), i);
            copyUpTo(j < 0 ? n : j);
        } else if (c == QLatin1Char('/') && i + 1 < n && sql.at(i + 1) == QLatin1Char('*')) {
            qsizetype j = sql.indexOf(QStringLiteral("*/"), i + 2);
            copyUpTo(j < 0 ? n : j + 2);
        } else if (c == QLatin1Char(':') && i + 1 < n && sql.at(i + 1) == QLatin1Char(':')) {
            copyUpTo(i + 2);
        } else if (c == QLatin1Char(':') && i + 1 < n && isNameChar(sql.at(i + 1))) {
            qsizetype j = i + 1;
            while (j < n && isNameChar(sql.at(j)))
                ++j;
            names << sql.mid(i + 1, j - i - 1);
            if (driverText) {
                if (numbered)
                    *driverText += QLatin1Char('$') + QString::number(names.size());
                else
                    *driverText += QLatin1Char('?');
            }
            i = j;
        } else {
            // Starts past the current character, so a lone "-", "/" or ":" is copied and the loop
            // still advances.
            qsizetype j = i + 1;
            while (j < n) {
                const QChar d = sql.at(j);
                if (d == QLatin1Char('\'') || d == QLatin1Char('"') || d == QLatin1Char('-') || d == QLatin1Char('/')
                    || d == QLatin1Char(':'))
                    break;
                ++j;
            }
            copyUpTo(j);
        }
    }
}

}  // namespace data
