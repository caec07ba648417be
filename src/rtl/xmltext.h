#pragma once
// XML text escaping: UTF-8 bytes appended as character data or as the text of an attribute value.

#include <QByteArray>
#include <string_view>

namespace rtl {

// What besides & < > " gets replaced ('\'' never: values are written in double quotes).
struct XmlEscape {
    // Tab, new line and carriage return as character references (&#9; &#10; &#13;), which an
    // attribute value would otherwise lose to normalisation; character data keeps them.
    bool attribute = true;
    // Characters XML cannot carry at all (the control characters other than tab and line ends,
    // U+FFFE and U+FFFF) become U+FFFD, so that text from outside keeps the document well formed.
    // Without it they are copied as they are (the caller's text is known to hold none).
    bool replaceUnrepresentable = false;
};

// Appends `text` (UTF-8) to `out`, escaped as `how` says.
void appendXmlEscaped(QByteArray& out, std::string_view text, XmlEscape how);

}  // namespace rtl
