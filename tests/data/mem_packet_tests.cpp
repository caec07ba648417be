// XML data packets: loading the error-list shape, round trips of every kind, malformed packets
// leave the dataset as it was.

#include "data/dataset.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

using data::ClientDataSet;
using data::FieldType;
using rtl::Variant;

namespace {

// Loads XML data packets into ClientDataSet and saves datasets back to XML, checking what arrives
// and what is refused. This packet with its three rows serves as the good sample, as the state
// that must survive rejected packets, and as the input that is too long for the size limit.
// Rejected loads go through expectXmlError, which turns the exception into its message so that the
// wording can be compared. Saving is checked by loading the result into a second dataset, and by
// content that XML cannot carry.
const char* kErrorPacket = "<?xml version=\"1.0\" standalone=\"yes\"?>"
                           "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
                           "<FIELD attrname=\"TEX_EROR\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\" WIDTH=\"1\"/>"
                           "</FIELDS><PARAMS/></METADATA><ROWDATA>"
                           "<ROW TEX_EROR=\"&lt;b&gt;15:&lt;/b&gt;  primera\"/>"
                           "<ROW TEX_EROR=\"segunda &amp; l&#237;nea&#13;&#10;dos\"/>"
                           "<ROW RowState=\"4\"/>"
                           "</ROWDATA></DATAPACKET>";

// ADD_FAILURE is used because FAIL returns without a value and cannot stand in a function
// returning QString. An accepted packet is thus recorded as a failure and gives an empty message,
// and the caller goes on; other exception types pass through.
QString expectXmlError(ClientDataSet& ds, const QString& packet)
{
    try {
        ds.loadFromXml(packet);
    } catch (const rtl::EXmlError& e) {
        return e.message();
    }
    ADD_FAILURE() << "packet accepted: " << packet.toStdString();
    return {};
}

}  // namespace

TEST(DataPacket, LoadsTheErrorListShape)
{
    ClientDataSet ds;
    ds.loadFromXml(QString::fromUtf8(kErrorPacket));
    ASSERT_TRUE(ds.active());
    ASSERT_EQ(ds.fieldCount(), 1);
    // The packet declares bin.hex with the subtype Text, which becomes a Memo; its WIDTH of 1 does
    // not cut the longer texts.
    EXPECT_EQ(ds.fieldDefs()[0].type, FieldType::Memo);
    ASSERT_EQ(ds.recordCount(), 3);
    // A load leaves the dataset on its first record, which is what fieldByName reads on the next
    // line.
    EXPECT_EQ(ds.recNo(), 1);
    EXPECT_EQ(ds.fieldByName("TEX_EROR").asString(), "<b>15:</b>  primera");
    // The line break is written as character references: an XML parser turns a literal line break
    // in an attribute into a blank but keeps a referenced one.
    EXPECT_EQ(ds.cell(1, 0).toText(), QString::fromUtf8("segunda & línea\r\ndos"));
    // The third row carries only RowState, which is not taken for an unknown field; an attribute
    // that is absent means null.
    EXPECT_TRUE(ds.cell(2, 0).isNull());
    // The lookup ignores case, but the field keeps its declared spelling.
    EXPECT_EQ(ds.fieldByName("tex_eror").name(), "TEX_EROR");
}

TEST(DataPacket, RoundTripOfEveryKind)
{
    ClientDataSet ds;
    ds.addFieldDef("S", FieldType::String, 20, true);
    ds.addFieldDef("F", FieldType::FixedString, 4);
    ds.addFieldDef("I2", FieldType::SmallInt);
    ds.addFieldDef("I4", FieldType::Integer);
    ds.addFieldDef("I8", FieldType::LargeInt);
    ds.addFieldDef("R8", FieldType::Float);
    ds.addFieldDef("CY", FieldType::Currency);
    ds.addFieldDef("DT", FieldType::DateTime);
    ds.addFieldDef("B", FieldType::Boolean);
    ds.addFieldDef("M", FieldType::Memo);
    ds.addFieldDef("BL", FieldType::Blob);
    ds.addFieldDef("AI", FieldType::AutoInc).readOnly = true;
    ds.createDataSet();
    // Values that a careless conversion would damage: markup characters and a tab, trailing
    // blanks, a 64-bit integer beyond the 2^53 a double holds exactly, a fraction without a finite
    // binary form, milliseconds, line breaks, and a blob with a zero byte, hence its explicit
    // length of 4.
    const std::vector<Variant> row1 = {"a \"q\" <x> & 'y'\ttab",
                                       "AB  ",
                                       Variant::fromI2(-5),
                                       Variant::fromI4(-2000000000),
                                       Variant::fromI8(1234567890123456789LL),
                                       Variant::fromDouble(-1.0 / 3.0),
                                       Variant::fromCurrency(rtl::Currency::fromScaled(-12345)),
                                       Variant::fromDate(rtl::encodeDate(2024, 1, 1) + rtl::encodeTime(12, 0, 0, 123)),
                                       Variant(false),
                                       Variant(QString::fromUtf8("línea 1\nlínea 2\r\n")),
                                       Variant(QString::fromLatin1("\x00\x01\xfe\xff", 4)),
                                       Variant::fromI4(3)};
    ds.append();
    // The bound i + 1 < size leaves out the last value, the one for AI, whose field is still
    // read-only here.
    for (size_t i = 0; i + 1 < row1.size(); ++i)
        ds.field(static_cast<int>(i)).setValue(row1[i]);
    // The flag is lifted just to give AI a known value; the comparison below does not look at
    // readOnly.
    ds.fieldDef("AI").readOnly = false;
    ds.fieldByName("AI").setValue(row1.back());
    ds.post();
    ds.append();  // a second row with everything null but the required text
    ds.fieldByName("S").setValue("only");
    ds.post();

    ClientDataSet back;
    // The second dataset has no definitions of its own, so names, types, sizes and the required
    // flag can come only from the packet.
    back.loadFromXml(ds.saveToXml());
    ASSERT_EQ(back.fieldCount(), ds.fieldCount());
    for (int c = 0; c < ds.fieldCount(); ++c) {
        SCOPED_TRACE(ds.fieldDefs()[static_cast<size_t>(c)].name.toStdString());
        const auto& a = ds.fieldDefs()[static_cast<size_t>(c)];
        const auto& b = back.fieldDefs()[static_cast<size_t>(c)];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.size, b.size);
        EXPECT_EQ(a.required, b.required);
        EXPECT_TRUE(back.cell(0, c).identical(ds.cell(0, c))) << back.cell(0, c).toText().toStdString();
        // Column 0 is the required text, filled in both rows; all the others were left null in the
        // second.
        if (c > 0) {
            EXPECT_TRUE(back.cell(1, c).isNull());
        }
    }
    EXPECT_EQ(back.recordCount(), 2);
}

TEST(DataPacket, SaveWritesOnlyVisibleRows)
{
    ClientDataSet ds;
    ds.addFieldDef("N", FieldType::Integer);
    ds.createDataSet();
    for (int i = 0; i < 4; ++i) {
        ds.append();
        ds.fieldByName("N").setValue(i);
        ds.post();
    }
    // Of the values 0 to 3 the filter hides 0 and 1, so two rows are written, the first with 2.
    // The expression names the field in lower case.
    ds.setFilter("n >= 2");
    ds.setFiltered(true);
    ClientDataSet back;
    back.loadFromXml(ds.saveToXml());
    ASSERT_EQ(back.recordCount(), 2);
    EXPECT_EQ(back.cell(0, 0).toI4(), 2);
}

TEST(DataPacket, MalformedPacketsLeaveTheDatasetAsItWas)
{
    struct Case {
        const char* name;
        QString packet;
        QString message;  // start of the message
    };
    const QString fields = "<METADATA><FIELDS><FIELD attrname=\"N\" fieldtype=\"i4\"/></FIELDS><PARAMS/></METADATA>";
    // Where only the common prefix is expected, the rest is left open; the size check in the loop
    // still demands some explanation after it. The field names N and n count as duplicates because
    // case is ignored.
    const Case cases[] = {
        {"not XML", "hello", "Malformed data packet: "},
        {"cut short", "<DATAPACKET Version=\"2.0\">" + fields + "<ROWDATA><ROW N=\"1\"/>", "Malformed data packet: "},
        {"other root", "<TABLE/>", "Malformed data packet: root element is <TABLE>, not <DATAPACKET>"},
        {"no fields", "<DATAPACKET Version=\"2.0\"><ROWDATA/></DATAPACKET>",
         "Malformed data packet: ROWDATA without a field list"},
        {"unknown type",
         "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"N\" fieldtype=\"zz\"/></FIELDS></METADATA></DATAPACKET>",
         "Malformed data packet: unknown field type 'zz' of field 'N'"},
        {"unknown field in a row",
         "<DATAPACKET>" + fields + "<ROWDATA><ROW N=\"1\"/><ROW X=\"2\"/></ROWDATA></DATAPACKET>",
         "Malformed data packet: row 2 has the unknown field 'X'"},
        {"bad integer", "<DATAPACKET>" + fields + "<ROWDATA><ROW N=\"1x\"/></ROWDATA></DATAPACKET>",
         "Malformed data packet: invalid value '1x' of field 'N' in row 1"},
        {"duplicate field",
         "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"N\" fieldtype=\"i4\"/><FIELD attrname=\"n\" "
         "fieldtype=\"i2\"/></FIELDS></METADATA></DATAPACKET>",
         "Malformed data packet: duplicate field 'n'"},
        {"document type",
         "<!DOCTYPE DATAPACKET [<!ENTITY x \"boom\">]><DATAPACKET>" + fields
             + "<ROWDATA><ROW N=\"&x;\"/></ROWDATA></DATAPACKET>",
         "Malformed data packet: document type declarations are not accepted"},
        {"external entity", "<!DOCTYPE DATAPACKET SYSTEM \"file:///etc/passwd\"><DATAPACKET/>",
         "Malformed data packet: document type declarations are not accepted"},
        {"undeclared entity", "<DATAPACKET>" + fields + "<ROWDATA><ROW N=\"&x;\"/></ROWDATA></DATAPACKET>",
         "Malformed data packet: "},
    };
    ClientDataSet ds;
    ds.loadFromXml(QString::fromUtf8(kErrorPacket));
    // Row 2 and not row 1, where a load leaves the dataset, so a position reset by a rejected
    // packet would be noticed.
    ds.setRecNo(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString msg = expectXmlError(ds, c.packet);
        EXPECT_TRUE(msg.startsWith(c.message)) << msg.toStdString();
        EXPECT_GT(msg.size(), QString("Malformed data packet: ").size());
        EXPECT_TRUE(ds.active());
        EXPECT_EQ(ds.recordCount(), 3);
        EXPECT_EQ(ds.fieldDefs()[0].name, "TEX_EROR");
        EXPECT_EQ(ds.recNo(), 2);
    }
}

TEST(DataPacket, WhatXmlCannotCarryIsRefusedNotDropped)
{
    ClientDataSet ds;
    ds.addFieldDef("TXT", FieldType::Memo);
    ds.createDataSet();
    ds.append();
    // XML 1.0 does not allow the character U+0007 at all, not even as a reference, so escaping it
    // is no way out.
    ds.fieldByName("TXT").setValue(QString("bell \x07 here"));
    ds.post();
    try {
        ds.saveToXml();
        FAIL() << "a control character was written";
    } catch (const rtl::EXmlError& e) {
        EXPECT_EQ(e.message(), "Field 'TXT' of row 1 holds a character a data packet cannot carry");
    }
    ClientDataSet named;
    // The dataset accepts a name with a blank; it is the save that refuses it, even with no rows
    // to write.
    named.addFieldDef("A B", FieldType::Integer);
    named.createDataSet();
    try {
        named.saveToXml();
        FAIL() << "a name that is no XML name was written";
    } catch (const rtl::EXmlError& e) {
        EXPECT_EQ(e.message(), "Field name 'A B' cannot be written in a data packet");
    }
    ClientDataSet reader;
    try {
        // The name is only an attribute value here, so the packet is well-formed XML; the refusal
        // comes from the loader's own rule for field names.
        reader.loadFromXml(
            "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"1x\" fieldtype=\"i4\"/></FIELDS></METADATA></DATAPACKET>");
        FAIL();
    } catch (const rtl::EXmlError& e) {
        EXPECT_EQ(e.message(), "Malformed data packet: invalid field name '1x'");
    }
}

TEST(DataPacket, SizeLimit)
{
    ClientDataSet ds;
    // The limit counts the characters of the packet, and the message reports both the actual size
    // and the limit.
    ds.setMaxPacketSize(100);
    EXPECT_EQ(expectXmlError(ds, QString(kErrorPacket)),
              QString("Malformed data packet: the packet has %1 characters, more than the limit of 100")
                  .arg(QString(kErrorPacket).size()));
    // The dataset was never opened, and a refused packet must not open it.
    EXPECT_FALSE(ds.active());
}
