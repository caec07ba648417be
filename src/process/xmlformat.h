#pragma once
// The formatter of the service's XML answer.

#include <QByteArray>
#include <QString>

namespace process {

// Responses larger than this are not formatted (they are still saved).
constexpr qint64 kMaxXmlBytes = 32 * 1024 * 1024;

// The answer with each element on its own line and nested ones indented by two blanks;
// throws rtl::EXmlError for a document over kMaxXmlBytes, one declaring a document type, or one
// that is not well formed.
QString formatResponseXml(const QByteArray& bytes);

}  // namespace process
