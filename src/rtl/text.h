#pragma once
// Text rules of the host runtime: trimming removes characters with code 32 or lower, upper- and
// lower-casing touch only the ASCII letters, comparisons "without regard to case" fold only those.

#include <QString>
#include <QStringList>

namespace rtl {

QString trim(const QString& s);  // both ends, every character <= U+0020
QString trimLeft(const QString& s);
QString trimRight(const QString& s);
QString upperCase(const QString& s);                  // a-z -> A-Z only
QString lowerCase(const QString& s);                  // A-Z -> a-z only
bool sameText(const QString& a, const QString& b);    // equal after upperCase
int compareText(const QString& a, const QString& b);  // <0, 0, >0 after upperCase
// Removes every occurrence of `token`, compared without regard to ASCII case.
QString removeAllIgnoreCase(const QString& s, const QString& token);
// Splits at CR LF, CR or LF (the way a text list reads a text); a final line break adds no line.
QStringList splitLines(const QString& s);
// Joins with CR LF after every line, including the last (the way a text list writes its text).
QString joinLinesCrLf(const QStringList& lines);

}  // namespace rtl
