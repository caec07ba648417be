// Provider-fed dataset against a recording double of the application server: what is sent, the
// statement lines of each opening, persistent fields, and failing openings.

#include "data/clientdataset.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <gtest/gtest.h>

using data::FieldDef;
using data::FieldType;
using data::ProviderAnswer;
using data::ProviderRequest;
using data::SClientDataSet;
using rtl::Variant;

namespace {

class FakeServer : public data::IRemoteServer {
public:
    std::vector<ProviderRequest> requests;
    ProviderAnswer answer;
    std::function<void()> fail;  // throws when set
    ProviderAnswer openProvider(const ProviderRequest& request) override
    {
        requests.push_back(request);
        if (fail)
            fail();
        return answer;
    }
};

FieldDef def(const QString& name, FieldType t, int size = 0)
{
    FieldDef d;
    d.name = name;
    d.type = t;
    d.size = size;
    return d;
}

// Rows of the countries' look-up as the server answers them (lower-case names, extra columns).
ProviderAnswer countries()
{
    ProviderAnswer a;
    a.fields = {def("cod_pais", FieldType::Integer), def("nom_pais", FieldType::String, 40),
                def("abr_pais", FieldType::String, 8)};
    a.rows = {{Variant::fromI4(0), "Ninguno", "NN"},
              {Variant::fromI4(57), "Colombia", "CO"},
              {Variant::fromI4(58), "Venezuela", "VE"}};
    return a;
}

const QStringList kBase = {"SELECT A.COD_CUEN", "FROM NM_DNCMO A", "AND A.COD_EMPR = :PSMCOD_EMPR",
                           "AND A.FEC_PROC=:PDTFEC_PROC", ""};

}  // namespace

TEST(SClientDataSet, SendsProviderParametersAndStatement)
{
    FakeServer server;
    server.answer = countries();
    SClientDataSet ds;
    ds.setRemoteServer(&server);
    ds.setProviderName("DtsPNmIxtal");
    ds.params().add("PSMCOD_EMPR", FieldType::SmallInt).value = Variant::fromI2(3);
    ds.params().add("PDTFEC_PROC", FieldType::DateTime).value = Variant::fromDate(45000);
    ds.params().add("PST_COD_PROG", FieldType::String);  // stays unassigned
    ds.setCommandText("ignored while there are SQL lines");
    ds.setSQL(kBase);
    ds.open();
    ASSERT_EQ(server.requests.size(), 1u);
    const ProviderRequest& r = server.requests[0];
    EXPECT_EQ(r.provider, "DtsPNmIxtal");
    ASSERT_EQ(r.params.size(), 3u);
    EXPECT_EQ(r.params[0].name, "PSMCOD_EMPR");
    EXPECT_EQ(r.params[0].dataType, FieldType::SmallInt);
    EXPECT_TRUE(r.params[0].value.identical(Variant::fromI2(3)));
    EXPECT_TRUE(r.params[1].value.identical(Variant::fromDate(45000)));
    EXPECT_TRUE(r.params[2].value.isEmpty());
    // Every line followed by CR LF: the empty last line makes the text end with two line breaks.
    EXPECT_EQ(r.commandText, "SELECT A.COD_CUEN\r\nFROM NM_DNCMO A\r\nAND A.COD_EMPR = :PSMCOD_EMPR\r\n"
                             "AND A.FEC_PROC=:PDTFEC_PROC\r\n\r\n");
    EXPECT_EQ(ds.recordCount(), 3);
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").asString(), "Ninguno");
}

TEST(SClientDataSet, CommandTextWhenThereAreNoLines)
{
    FakeServer server;
    server.answer = countries();
    SClientDataSet ds;
    ds.setRemoteServer(&server);
    ds.setProviderName("DtsPTemporal");
    ds.setCommandText("select  cod_pais,cod_dpto,nom_mpio from gn_divip where  cod_mpio =  0");
    ds.open();
    EXPECT_EQ(server.requests.at(0).commandText,
              "select  cod_pais,cod_dpto,nom_mpio from gn_divip where  cod_mpio =  0");
    EXPECT_TRUE(server.requests.at(0).params.empty());
}

TEST(SClientDataSet, LinesAddedBeforeOpenCountInThatOpeningOnly)
{
    FakeServer server;
    server.answer = countries();
    SClientDataSet ds;
    ds.setRemoteServer(&server);
    ds.setProviderName("DtsPNmIxtal");
    ds.setSQL(kBase);
    ds.beforeOpen = [](data::ClientDataSet& d) {
        auto& s = static_cast<SClientDataSet&>(d);
        s.addSQLLine("GROUP BY A.COD_CUEN");
    };
    const QString grouped = rtl::joinLinesCrLf(QStringList(kBase) << "GROUP BY A.COD_CUEN");
    for (int opening = 1; opening <= 3; ++opening) {
        SCOPED_TRACE(opening);
        ds.open();
        EXPECT_EQ(server.requests.back().commandText, grouped);  // the lines never pile up
        EXPECT_EQ(ds.sql().size(), kBase.size() + 1);            // and stay visible after the opening
        EXPECT_EQ(ds.statementText(), grouped);
        ds.close();
    }
    // A line added by the caller before opening also takes effect in that opening.
    ds.beforeOpen = nullptr;
    ds.addSQLLine("ORDER BY 1");
    ds.open();
    EXPECT_EQ(server.requests.back().commandText, rtl::joinLinesCrLf(QStringList(kBase) << "ORDER BY 1"));
}

TEST(SClientDataSet, PersistentFieldsTypeAndOrderTheAnswer)
{
    FakeServer server;
    server.answer = countries();
    SClientDataSet ds;
    ds.setRemoteServer(&server);
    ds.setProviderName("DtsPTemporal");
    FieldDef name = def("NOM_PAIS", FieldType::String, 40);
    name.displayLabel = "Nombre Pais";
    ds.setPersistentFields({name, def("COD_PAIS", FieldType::SmallInt)});
    ds.setFilter("cod_pais > 0");
    ds.setFiltered(true);
    ds.open();
    ASSERT_EQ(ds.fieldCount(), 2);
    EXPECT_EQ(ds.fieldDefs()[0].name, "NOM_PAIS");
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").displayLabel(), "Nombre Pais");
    EXPECT_EQ(ds.fieldByName("COD_PAIS").value().type(), rtl::VarType::I2);
    EXPECT_EQ(ds.recordCount(), 2);  // the filter stays on
    EXPECT_TRUE(ds.locate("COD_PAIS", 58));
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").asString(), "Venezuela");

    ds.close();
    ds.setPersistentFields({def("NOM_PAIS", FieldType::String, 40), def("IND_PAIS", FieldType::Integer)});
    try {
        ds.open();
        FAIL() << "opened without a declared field";
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), "Field 'IND_PAIS' not found");
    }
    EXPECT_FALSE(ds.active());
}

TEST(SClientDataSet, FailingOpeningRaisesTheErrorUnchangedAndStaysClosed)
{
    FakeServer server;
    server.answer = countries();
    server.fail = [] { throw rtl::ERemoteError("Access violation at address 0"); };
    SClientDataSet ds;
    ds.setRemoteServer(&server);
    ds.setProviderName("DtsPGnRgpro");
    int afterOpens = 0;
    ds.afterOpen = [&](data::ClientDataSet&) { ++afterOpens; };
    try {
        ds.open();
        FAIL() << "opened";
    } catch (const rtl::ERemoteError& e) {
        EXPECT_EQ(e.message(), "Access violation at address 0");
    }
    EXPECT_FALSE(ds.active());
    EXPECT_EQ(afterOpens, 0);
    server.fail = nullptr;
    ds.open();
    EXPECT_EQ(afterOpens, 1);
    EXPECT_EQ(ds.recordCount(), 3);

    // An answer whose rows do not fit their fields is refused the same way.
    ds.close();
    server.answer.rows.push_back({Variant::fromI4(1)});
    EXPECT_THROW(ds.open(), rtl::EDatabaseError);
    EXPECT_FALSE(ds.active());
}

TEST(SClientDataSet, MissingServerOrProvider)
{
    SClientDataSet ds;
    ds.setProviderName("DtsPNmIxtal");
    try {
        ds.open();
        FAIL();
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), "Missing remote server");
    }
    FakeServer server;
    ds.setRemoteServer(&server);
    ds.setProviderName("");
    try {
        ds.open();
        FAIL();
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), "Missing data provider or data packet");
    }
    EXPECT_TRUE(server.requests.empty());
}
