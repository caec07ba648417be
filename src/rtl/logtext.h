#pragma once
// Values written into log lines: quoted, with every character that could end the value, the
// field or the line escaped, so that outside text cannot forge fields or lines.

#include <QString>

namespace rtl {

// `text` between double quotes; `"` and `\` get a backslash, and every control, format or
// separator character (C0, DEL, C1, U+2028/U+2029, bidirectional controls, ...) and every lone
// surrogate becomes \uXXXX. At most `max` characters of `text` are kept ("..." marks the cut).
QString logValue(const QString& text, int max = 256);

}  // namespace rtl
