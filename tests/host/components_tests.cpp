// Query button, date button and data source.

#include "data/clientdataset.h"
#include "fakeserver.h"
#include "host/baseform.h"
#include "host/components.h"
#include "qtapp.h"
#include "rtl/errors.h"
#include "rtl/formatsettings.h"

#include <QSignalSpy>

namespace {

class QueryButton : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        server.answer.fields = {fieldDef("COD_CUEN", data::FieldType::String, 20)};
        server.answer.rows = {{rtl::Variant("1105")}};
        // The server writes to the same log as the button's two events, so one list comparison
        // proves the order of all three.
        server.onOpen = [this] { log << "open"; };
        ds.setRemoteServer(&server);
        ds.setProviderName("DtsPNmIxtal");
        // Added without a value; OnSetupParametros fills in 3 on each click, and the request shows
        // whether that happened before the open.
        ds.params().add("PSMCOD_EMPR", data::FieldType::SmallInt);
        button = form.OsDBQbe1;
        button->SetDataset(&ds);
        button->OnClick = [this](QObject* sender) {
            EXPECT_EQ(sender, button);
            log << "click";
        };
        button->OnSetupParametros = [this] {
            log << "params";
            ds.paramByName("PSMCOD_EMPR").value = rtl::Variant::fromI2(3);
        };
        form.NotasOrvalo->setTituloForma("Interfaz Varensa");
    }

    // Members are destroyed in reverse order, so the form and its button go first, while the
    // dataset and the server they refer to still exist.
    FakeServer server;
    data::SClientDataSet ds;
    host::TFrmFormaProcesos form;
    host::TOsDBQbe* button = nullptr;
    QStringList log;
};

TEST_F(QueryButton, ClickRunsTheClickEventThenTheParametersThenOpens)
{
    button->click();
    EXPECT_EQ(log, (QStringList{"click", "params", "open"}));
    EXPECT_TRUE(ds.active());
    ASSERT_EQ(server.requests.size(), 1u);
    ASSERT_EQ(server.requests[0].params.size(), 1u);
    EXPECT_EQ(server.requests[0].params[0].value.toI4(), 3);
    EXPECT_TRUE(recordedTexts().isEmpty());

    // The dataset is already active here, so the click must query afresh and not settle for the
    // rows it has.
    button->click();  // a second click queries again
    EXPECT_EQ(log.count("open"), 2);
}

TEST_F(QueryButton, AnErrorInTheClickEventStopsTheQueryAndIsShown)
{
    // Replaces the fixture's handler. The throw must end the whole sequence: the log keeps "click"
    // alone, with neither "params" nor "open", and no request reaches the server.
    button->OnClick = [this](QObject*) {
        log << "click";
        throw rtl::Exception("Por favor seleccione la fecha de proceso");
    };
    button->click();
    EXPECT_EQ(log, QStringList{"click"});
    EXPECT_FALSE(ds.active());
    EXPECT_TRUE(server.requests.empty());
    const auto calls = host::DialogService::recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].icon, host::MsgIcon::Error);
    EXPECT_EQ(calls[0].caption, "Interfaz Varensa");
    EXPECT_EQ(calls[0].text, "Por favor seleccione la fecha de proceso");
}

TEST_F(QueryButton, ServerErrorsAndAMissingDatasetReachTheErrorDisplay)
{
    // Replaces the logging hook, so the first click fails inside the open. The second fails for
    // want of a dataset, and both texts pile up in the record in click order.
    server.onOpen = [] { throw rtl::ERemoteError("El servidor no responde"); };
    button->click();
    button->SetDataset(nullptr);
    button->click();
    EXPECT_EQ(recordedTexts(),
              (QStringList{"El servidor no responde", "No hay un conjunto de datos asociado al botón de consulta"}));
}

class DateButton : public HostTest {};

TEST_F(DateButton, ChosenDateInTheShortDateFormatOrUnknown)
{
    host::TOsFecha button;
    EXPECT_EQ(button.Fecha(), "Unknown");
    QSignalSpy chosen(&button, &host::TOsFecha::dateChosen);
    struct Case {
        rtl::FormatSettings settings;
        // Empty when the picker is closed without a date.
        std::optional<QDate> picked;
        QString expected;
    };
    // Day 28 cannot be a month, so the first two cases show which order each setting uses. The
    // last runs on the same button, still holding "6/28/2022", and proves that an empty pick
    // replaces the old date with "Unknown".
    for (const Case& c : {Case{rtl::FormatSettings::spanishColombia(), QDate(2022, 6, 28), "28/06/2022"},
                          Case{rtl::FormatSettings::englishUS(), QDate(2022, 6, 28), "6/28/2022"},
                          Case{rtl::FormatSettings::englishUS(), std::nullopt, "Unknown"}}) {
        // Must stay in force for both the click and the reading of Fecha(), since the expected
        // text depends on the current short date format.
        rtl::ScopedFormatSettings scope(c.settings);
        button.setPicker([&](host::TOsFecha*) { return c.picked; });
        button.click();
        EXPECT_EQ(button.Fecha(), c.expected);
    }
    // Three clicks, three signals: the pick without a date is announced too.
    EXPECT_EQ(chosen.count(), 3);
    EXPECT_TRUE(button.autoRaise());  // flat
}

}  // namespace
