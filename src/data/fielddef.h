#pragma once
// Field kinds and field definitions shared by queries, in-memory datasets and provider answers.

#include <QString>
#include <vector>

namespace data {

enum class FieldType {
    String,       // variable text of at most `size` characters
    FixedString,  // fixed-width character data (trailing blanks as stored)
    SmallInt,     // 16-bit signed
    Integer,      // 32-bit signed
    LargeInt,     // 64-bit signed
    Float,        // double
    Currency,     // exact, four decimals
    DateTime,     // OLE day number
    Boolean,
    Memo,    // long text
    Blob,    // bytes (held as Latin-1 text in a variant)
    AutoInc  // 32-bit signed, assigned by the database
};

// Name of a kind as it appears in data packets and on the wire ("string", "fixed", "i2", "i4",
// "i8", "r8", "cy", "datetime", "boolean", "memo", "blob", "autoinc").
QString fieldTypeName(FieldType t);
// Inverse of fieldTypeName; throws rtl::EDatabaseError for an unknown name.
FieldType fieldTypeFromName(const QString& name);

struct FieldDef {
    QString name;
    FieldType type = FieldType::String;
    int size = 0;  // characters for the text kinds, 0 otherwise
    bool required = false;
    bool readOnly = false;
    bool inKey = false;    // identifies the row when pending changes are applied
    bool inUpdate = true;  // written by generated inserts/updates
    QString displayLabel;  // grid title; the name when empty
};

using FieldDefs = std::vector<FieldDef>;

}  // namespace data
