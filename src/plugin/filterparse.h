#pragma once
// Parse of the host's filter string into its conditions.

#include <QString>
#include <QStringList>

namespace plugin {

// Longest filter text and longest condition list the parse accepts (its counters are 16-bit).
constexpr int kMaxFilterLength = 32767;
constexpr int kMaxFilterEntries = 32767;

// Splits `filter` into its conditions and returns them in order. Quoted conditions keep their
// inner blanks; unquoted words end at a blank or at the end of the text; every entry is trimmed.
// Entries whose upper-cased text begins with "AND" are removed; `filter` is rewritten to the
// first of them as written (the entry nearest the start), or to what is left of the text when
// there is none (the empty text for any text that is not blank).
// Throws rtl::Exception "El filtro excede 32767 caracteres" for a longer text, and
// "El filtro excede 32767 condiciones" for a longer list; `filter` is then left unchanged.
QStringList parseFilter(QString& filter);

}  // namespace plugin
