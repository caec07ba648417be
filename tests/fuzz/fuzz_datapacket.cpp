// Fuzz target of the XML data-packet reader: any text either loads, and then saves and loads back
// to the same fields and row count, or is refused with EXmlError leaving the dataset unchanged.

#include "data/dataset.h"
#include "rtl/errors.h"

#include <cstdint>
#include <cstdlib>

namespace {
const char* kSeed = "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"A\" fieldtype=\"i4\"/></FIELDS>"
                    "<PARAMS/></METADATA><ROWDATA><ROW A=\"1\"/><ROW A=\"2\"/></ROWDATA></DATAPACKET>";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString packet = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    data::ClientDataSet ds;
    ds.loadFromXml(QString::fromLatin1(kSeed));
    try {
        ds.loadFromXml(packet);
    } catch (const rtl::EXmlError&) {
        if (ds.recordCount() != 2 || ds.fieldCount() != 1 || ds.cell(1, 0).toI4() != 2)
            std::abort();  // a refused packet changed the dataset
        return 0;
    }
    data::ClientDataSet back;
    try {
        back.loadFromXml(ds.saveToXml());
    } catch (const rtl::EXmlError&) {
        std::abort();  // what we write we must read
    }
    if (back.recordCount() != ds.recordCount() || back.fieldCount() != ds.fieldCount())
        std::abort();
    for (int r = 0; r < ds.recordCount(); ++r)
        for (int c = 0; c < ds.fieldCount(); ++c)
            if (!back.cell(r, c).identical(ds.cell(r, c)))
                std::abort();
    return 0;
}
