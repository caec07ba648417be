// Fuzz target of the host filter-string parse: any UTF-16 text either parses (every entry is
// trimmed and comes from the text) or is refused for its length; nothing crashes or hangs.

#include "plugin/filterparse.h"
#include "rtl/errors.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString text(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    if (size >= 2)
        std::memcpy(text.data(), data, (size / 2) * 2);
    QString filter = text;
    try {
        const QStringList entries = plugin::parseFilter(filter);
        for (const QString& e : entries) {
            if (!e.isEmpty() && (e.front().unicode() <= 32 || e.back().unicode() <= 32))
                std::abort();  // entries are trimmed
            if (e.size() > text.size())
                std::abort();
        }
        if (entries.size() > text.size() + 1)
            std::abort();  // every entry consumes at least one character
    } catch (const rtl::Exception&) {
        if (text.size() <= plugin::kMaxFilterLength)
            std::abort();  // only an over-long text is refused
    }
    return 0;
}
