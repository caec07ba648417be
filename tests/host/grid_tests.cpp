// Grid model over a dataset, reading cells on demand, and the grid's colours and widths.

#include "data/clientdataset.h"
#include "fakeserver.h"
#include "host/components.h"
#include "host/grid.h"
#include "qtapp.h"

#include <QHeaderView>
#include <QPalette>

namespace {

// Drives the grid through its whole chain: FakeServer answers the dataset's opening, SDataSource
// carries the dataset to TOrvaloDBgrid, and the checks read cells, colours and alignment back from
// the grid's DataSetModel. SetUp only wires the chain and leaves the dataset closed, so a test
// sets widths or checks the empty state first and calls ds.open() itself. The three rows include a
// null and a negative number, and only the first field has a display label.
class Grid : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        server.answer.fields = {fieldDef("COD_CUEN", data::FieldType::String, 20, "Cuenta"),
                                fieldDef("VAL_TRAN", data::FieldType::Float),
                                fieldDef("NOM_IPRO", data::FieldType::String, 40)};
        server.answer.rows = {{rtl::Variant("1105"), rtl::Variant(1500.5), rtl::Variant("Nómina")},
                              {rtl::Variant("2205"), rtl::Variant::null(), rtl::Variant("Prima")},
                              {rtl::Variant("2370"), rtl::Variant(-3.0), rtl::Variant("Cesantías")}};
        ds.setRemoteServer(&server);
        ds.setProviderName("DtsPNmIxtal");
        source.setDataSet(&ds);
        grid.setDataSource(&source);
    }

    // Members are destroyed in reverse order, so the grid goes before the source, dataset and
    // server that SetUp linked by pointer. Keep this order when adding members.
    FakeServer server;
    data::SClientDataSet ds;
    host::SDataSource source;
    host::TOrvaloDBgrid grid;
};

TEST_F(Grid, ShowsNothingUntilTheDatasetOpensThenItsCellsAndTitles)
{
    host::DataSetModel* model = grid.dataSetModel();
    EXPECT_EQ(model->rowCount(), 0);
    ds.open();
    ASSERT_EQ(model->rowCount(), 3);
    ASSERT_EQ(model->columnCount(), 3);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "Cuenta");    // display label
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "NOM_IPRO");  // no label: name
    EXPECT_EQ(model->index(0, 0).data().toString(), "1105");
    EXPECT_EQ(model->index(2, 2).data().toString(), "Cesantías");
    EXPECT_EQ(model->index(1, 1).data().toString(), "");  // null cell
    EXPECT_EQ(model->index(0, 1).data().toString(), ds.cell(0, 1).toText());

    ds.close();
    EXPECT_EQ(model->rowCount(), 0);
    // Changing the answer between openings shows that the second open asks the server again: one
    // row now, not the three read before.
    server.answer.rows.resize(1);
    ds.open();
    EXPECT_EQ(model->rowCount(), 1);
}

TEST_F(Grid, RowsAlternateBetweenTheTwoColoursAndFocusUsesTheHighlight)
{
    ds.open();
    EXPECT_EQ(grid.ColorFilaA(), QColor(Qt::white));
    EXPECT_EQ(grid.ColorFilaB(), testApp().palette().color(QPalette::ToolTipBase));
    EXPECT_EQ(grid.ColorFoco(), testApp().palette().color(QPalette::Highlight));
    // Set after the dataset is open, yet row 1 must show it without a reopening. Rows 0 and 2 keep
    // colour A.
    grid.setColorFilaB(QColor(255, 255, 225));
    host::DataSetModel* model = grid.dataSetModel();
    EXPECT_EQ(model->index(0, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(Qt::white));
    EXPECT_EQ(model->index(1, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(255, 255, 225));
    EXPECT_EQ(model->index(2, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(Qt::white));
    grid.setColorFoco(QColor(Qt::darkBlue));
    EXPECT_EQ(grid.palette().color(QPalette::Highlight), QColor(Qt::darkBlue));
}

TEST_F(Grid, ColumnWidthsFollowTheFieldNamesAcrossOpeningsAndNeverCutTheTitle)
{
    grid.setColumnWidth("NOM_IPRO", 200);
    // The lower-case name must still find COD_CUEN. The width of 10 gives way to the title's size
    // hint, while 200 for NOM_IPRO is taken as it is.
    grid.setColumnWidth("cod_cuen", 10);  // narrower than its title "Cuenta"
    ds.open();
    // A grid whose window is not on screen (a batch run) measures nothing until it is shown.
    EXPECT_NE(grid.columnWidth(2), 200);
    grid.show();
    // The title's width depends on font and style, so it is measured here. The assertion that it
    // exceeds 10 keeps the next check meaningful.
    const int titulo = grid.horizontalHeader()->sectionSizeHint(0);
    ASSERT_GT(titulo, 10);
    EXPECT_EQ(grid.columnWidth(0), titulo);
    EXPECT_EQ(grid.columnWidth(2), 200);
    ds.close();
    ds.open();
    EXPECT_EQ(grid.columnWidth(2), 200);
    EXPECT_EQ(grid.columnWidth(0), titulo);
}

TEST_F(Grid, NumbersAreRightAlignedAndTextsLeftAligned)
{
    ds.open();
    host::DataSetModel* model = grid.dataSetModel();
    auto align = [&](int col) { return model->index(0, col).data(Qt::TextAlignmentRole).value<Qt::Alignment>(); };
    EXPECT_TRUE(align(1) & Qt::AlignRight) << "VAL_TRAN";
    EXPECT_TRUE(align(0) & Qt::AlignLeft) << "COD_CUEN";
    EXPECT_TRUE(align(2) & Qt::AlignLeft) << "NOM_IPRO";
}

}  // namespace
