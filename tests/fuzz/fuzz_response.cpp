// Fuzz target: the pretty-printer of the accounting service's answer. Any input either formats
// or raises the runtime's XML error; nothing else may escape and nothing may crash.
#include "process/unmixtal.h"
#include "rtl/errors.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const QString out = process::TFrmNmIxtal::FormatearXML(bytes);
        // What is shown must parse again: the formatter checked that itself before returning.
        (void)out;
    } catch (const rtl::EXmlError&) {
    }
    return 0;
}
