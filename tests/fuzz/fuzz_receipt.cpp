// Fuzz target of the engine's receipt reader: any answer of the accounting service is read
// without a crash; a receipt counts as well formed exactly when no parse error is reported and
// when it is well-formed XML rooted at <Recibo>, and a document type declaration is always
// refused.

#include "server/engine/client.h"

#include <QXmlStreamReader>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const engine::Receipt r = engine::readReceipt(body);
    if (r.wellFormed == !r.parseError.isEmpty())
        std::abort();  // well formed and an error, or neither
    if (r.wellFormed) {
        // An independent reading agrees: well-formed XML whose root element is <Recibo>, with no
        // document type declaration (the text "<!DOCTYPE" may still stand inside a comment or a
        // processing instruction, where it declares nothing).
        QXmlStreamReader x(body);
        auto next = [&x] {
            if (x.readNext() == QXmlStreamReader::DTD)
                std::abort();
        };
        while (!x.atEnd() && x.tokenType() != QXmlStreamReader::StartElement)
            next();
        if (x.hasError() || x.name() != QLatin1String("Recibo"))
            std::abort();
        while (!x.atEnd())
            next();
        if (x.hasError())
            std::abort();
    }
    return 0;
}
