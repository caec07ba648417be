#pragma once
// The texts of expat's parse errors in the interface's language, shared by the readers of
// documents and receipts (header only: each reader links expat itself).

#include <QString>

#include <expat.h>

namespace rpc {

// What went wrong in a document expat refused, in the interface's language.
inline QString xmlErrorText(XML_Error code)
{
    switch (code) {
    case XML_ERROR_NO_MEMORY:
        return QStringLiteral("memoria insuficiente");
    case XML_ERROR_SYNTAX:
        return QStringLiteral("error de sintaxis");
    case XML_ERROR_NO_ELEMENTS:
        return QStringLiteral("el documento termina antes de tiempo");
    case XML_ERROR_INVALID_TOKEN:
        return QStringLiteral("carácter o marca no válida");
    case XML_ERROR_UNCLOSED_TOKEN:
        return QStringLiteral("el documento termina dentro de una marca");
    case XML_ERROR_PARTIAL_CHAR:
        return QStringLiteral("carácter incompleto");
    case XML_ERROR_TAG_MISMATCH:
        return QStringLiteral("la etiqueta de cierre no corresponde a la de apertura");
    case XML_ERROR_DUPLICATE_ATTRIBUTE:
        return QStringLiteral("atributo repetido");
    case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
        return QStringLiteral("contenido después del elemento raíz");
    case XML_ERROR_UNDEFINED_ENTITY:
        return QStringLiteral("entidad no definida");
    case XML_ERROR_BAD_CHAR_REF:
        return QStringLiteral("referencia a un carácter no válido");
    case XML_ERROR_UNKNOWN_ENCODING:
        return QStringLiteral("codificación no admitida (use UTF-8)");
    case XML_ERROR_INCORRECT_ENCODING:
        return QStringLiteral("la codificación declarada no corresponde al contenido");
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
        return QStringLiteral("sección CDATA sin cerrar");
    case XML_ERROR_MISPLACED_XML_PI:
        return QStringLiteral("declaración XML fuera de lugar");
    case XML_ERROR_UNBOUND_PREFIX:
        return QStringLiteral("prefijo de espacio de nombres no declarado");
    default:
        return QString::fromUtf8(XML_ErrorString(code));
    }
}

}  // namespace rpc
