// Base process form: components, resize operations, the chained handlers and the companies.

#include "data/clientdataset.h"
#include "fakeserver.h"
#include "host/baseform.h"
#include "host/components.h"
#include "qtapp.h"
#include "rtl/errors.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QPushButton>

namespace {

// A derived form that chains to the base handlers the way process forms do.
class DerivedForm : public host::TFrmFormaProcesos {
public:
    int resizes = 0;
    // Stays -1 until a company change has passed through the base handler, so a test can tell
    // "never called" from a real tag such as 1 or 2.
    int tagSeenAfterBase = -1;
    QString codiEmprAfterBase;
    void FormResize(QObject* sender) override
    {
        // The base handler runs first, and the count goes up only once it has returned, so an
        // exception in it leaves resizes as it was.
        TFrmFormaProcesos::FormResize(sender);
        ++resizes;
    }
    void cmbEmpresaChange(QObject* sender) override
    {
        // The base handler has to run before the two samples below: they record the tag and
        // company code it leaves behind, and taken earlier they would show the previous company.
        TFrmFormaProcesos::cmbEmpresaChange(sender);
        tagSeenAfterBase = host::appTag();
        codiEmprAfterBase = gStCodiEmpr;
    }
};

std::vector<host::CompanyEntry> twoCompanies()
{
    // Position and code differ on purpose: code 1 sits at combo index 0 and code 2 at index 1, so
    // a test that mixes the two up fails.
    return {{1, "Varensa S.A.", "900123456", "CO"}, {2, "Orvalo Ltda.", "800654321", "CO"}};
}

class BaseForm : public HostTest {};

TEST_F(BaseForm, ComponentsCarryTheirNames)
{
    host::TFrmFormaProcesos form;
    // The lookup goes by object name through all descendants, so a component that exists but was
    // never named fails here too; the streamed name tells which one.
    for (const char* name : {"MainMenu", "PnlTitulo", "ImgOrvalo", "cmbEmpresa", "cmbSucursal", "ScbForma",
                             "PnlAceptaCancela", "BitBtnAcepta", "BitBtnCancela", "BitBtnAyuda", "OsDBQbe1",
                             "StbEstado", "PrbProceso", "DtsFrm", "NotasOrvalo", "DCOMCnction", "CdsEmpresas"})
        EXPECT_NE(form.findChild<QObject*>(name), nullptr) << name;
    EXPECT_EQ(form.OsDBQbe1->parentWidget(), form.PnlAceptaCancela);
    EXPECT_EQ(form.SaveDialog(), form.SaveDialog());  // created once, on demand
    EXPECT_EQ(form.SaveDialog()->objectName(), "SaveDialog");
}

TEST_F(BaseForm, ResizeOperationsAndTheResizeHandler)
{
    DerivedForm form;
    form.runCreate();
    form.CambiarTamano(800, 600);
    EXPECT_EQ(form.size(), QSize(800, 600));
    form.CambiarAltura(650);
    EXPECT_EQ(form.size(), QSize(800, 650));
    form.show();
    // Taken after show(), because Qt holds back the resize event of a hidden widget until it is
    // shown, and those earlier events must not count. The check below asks only for more calls
    // than before, as the number of events per resize is not fixed.
    const int before = form.resizes;
    form.CambiarTamano(900, 700);
    EXPECT_GT(form.resizes, before);
}

TEST_F(BaseForm, CreationTakesTheTitleAndSelectsTheCurrentCompany)
{
    // The tag must be set before runCreate(), which selects the entry whose code equals it: tag 2
    // gives index 1. The first entry is not the expected one, so a combo left on its default
    // selection would fail.
    host::setAppTag(2);
    DerivedForm form;
    form.NotasOrvalo->setTituloForma("Interfaz Varensa");
    form.setCompanyLoader(twoCompanies);
    form.runCreate();
    EXPECT_EQ(form.windowTitle(), "Interfaz Varensa");
    ASSERT_EQ(form.cmbEmpresa->count(), 2);
    EXPECT_EQ(form.cmbEmpresa->currentIndex(), 1);
    EXPECT_EQ(form.tagSeenAfterBase, -1);  // loading the list is no company change
}

TEST_F(BaseForm, CompanyChangeUpdatesTheCompanyCodeBeforeTheDerivedHandlerGoesOn)
{
    host::setAppTag(1);
    DerivedForm form;
    form.setCompanyLoader(twoCompanies);
    form.runCreate();
    // Tag 1 selected index 0 during creation, so this is a real change and the combo signals it;
    // setting the index it already had would signal nothing. The base handler then turns index 1
    // into code 2, seen as tag 2 and as the text "2".
    form.cmbEmpresa->setCurrentIndex(1);
    EXPECT_EQ(form.tagSeenAfterBase, 2);
    EXPECT_EQ(form.codiEmprAfterBase, "2");
    EXPECT_EQ(host::appTag(), 2);
}

TEST_F(BaseForm, CompaniesComeFromTheServerProvider)
{
    // Declared before the form, so it is destroyed after it; the form is given only a pointer to
    // this server.
    FakeServer server;
    server.answer.fields = {
        fieldDef("COD_EMPR", data::FieldType::SmallInt), fieldDef("NOM_EMPR", data::FieldType::String, 60),
        fieldDef("NIT_EMPR", data::FieldType::String, 20), fieldDef("PAI_EMPR", data::FieldType::String, 3),
        fieldDef("BMP_REPO", data::FieldType::Blob)};
    // Cells follow the order of the fields above; the closing null belongs to the blob BMP_REPO,
    // so a company without a picture must load as well.
    server.answer.rows = {{rtl::Variant::fromI2(5), rtl::Variant("Varensa S.A."), rtl::Variant("900123456"),
                           rtl::Variant("CO"), rtl::Variant::null()}};
    // Equals COD_EMPR of the only row. The code 5 comes from the data and not from the row's
    // position, which is index 0.
    host::setAppTag(5);
    host::TFrmFormaProcesos form;
    form.setRemoteServer(&server);
    form.runCreate();
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].provider, "DtsPGnEmpre");
    ASSERT_EQ(form.companies().size(), 1u);
    EXPECT_EQ(form.companies()[0].code, 5);
    EXPECT_EQ(form.companies()[0].nit, "900123456");
    EXPECT_EQ(form.cmbEmpresa->currentIndex(), 0);
    EXPECT_TRUE(form.CdsEmpresas->active());
}

TEST_F(BaseForm, AFailingCompanyLoadIsShownAndTheFormStillOpens)
{
    FakeServer server;
    // Makes the opening of the provider fail. runCreate() has to turn this exception into one
    // recorded error dialog, captioned with the form's title, and return with an empty company
    // list.
    server.onOpen = [] { throw rtl::ERemoteError("Proveedor desconocido: DtsPGnEmpre"); };
    host::TFrmFormaProcesos form;
    form.NotasOrvalo->setTituloForma("Interfaz Varensa");
    form.setRemoteServer(&server);
    EXPECT_NO_THROW(form.runCreate());
    EXPECT_EQ(form.cmbEmpresa->count(), 0);
    ASSERT_EQ(host::DialogService::recorded().size(), 1u);
    EXPECT_EQ(host::DialogService::recorded()[0].caption, "Interfaz Varensa");
    EXPECT_EQ(recordedTexts(), QStringList{"Proveedor desconocido: DtsPGnEmpre"});
}

// With neither a loader nor a server, creation skips the companies quietly: an empty list and no
// error dialog.
TEST_F(BaseForm, WithoutAServerNoCompaniesAreLoaded)
{
    host::TFrmFormaProcesos form;
    form.runCreate();
    EXPECT_EQ(form.cmbEmpresa->count(), 0);
    EXPECT_TRUE(recordedTexts().isEmpty());
}

}  // namespace
