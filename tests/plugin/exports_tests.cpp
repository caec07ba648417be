// The exports of libnmixtal.so, called through their C symbols after dlopen of the built library.

#include "host/bstrapi.h"
#include "host/dialogs.h"
#include "host/session.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QPointer>
#include <QWidget>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "widgetapp.h"

namespace {

using LoadW = intptr_t (*)(int32_t, const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                           const char16_t*, const char16_t*, const char16_t*);
using LoadB = intptr_t (*)(int32_t, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR);
using Unload = void (*)();
using QueryB = void (*)(BSTR*);
using QueryW = void (*)(const char16_t**);
using Altura = void (*)(int32_t);
using Tamano = void (*)(int32_t, int32_t);
using TamanoW = void (*)(const char16_t*, const char16_t*);

// The application object shared by all tests. It has to exist before the plug-in creates its form,
// since Qt allows no widget without one.
QApplication& app()
{
    return orvtest::qtApp();
}

// The built libnmixtal.so.
QString pluginPath()
{
    // ORV_NMIXTAL_LIB takes precedence and names the library file directly. Without it the path is
    // built from ORV_BUILD_DIR; if that is unset too, the path starts at the root and the load in
    // Plugin fails with the dlopen message.
    if (qEnvironmentVariableIsSet("ORV_NMIXTAL_LIB"))
        return qEnvironmentVariable("ORV_NMIXTAL_LIB");
    return qEnvironmentVariable("ORV_BUILD_DIR") + QStringLiteral("/src/plugin/libnmixtal.so");
}

// The loaded library and its twelve entry points. The constructor either fills every pointer or
// throws, so a test that holds a Plugin can call each of them without a check.
struct Plugin {
    void* handle = nullptr;
    LoadW ZulLoadDllW = nullptr;
    LoadB ZulLoadDll = nullptr;
    Unload ZulUnLoadDll = nullptr;
    QueryB getServerGuidNet = nullptr, getServerNameNet = nullptr, getServerPublicT = nullptr;
    QueryW getServerGuidNetW = nullptr, getServerNameNetW = nullptr, getServerPublicTW = nullptr;
    Altura CambiarAltura = nullptr;
    Tamano CambiarTamano = nullptr;
    TamanoW CambiarTamanoW = nullptr;

    template <typename F>
    void bind(F& f, const char* name)
    {
        // A C symbol carries no type, so nothing verifies this cast. If the signature of an export
        // changes, the matching alias above has to change with it, or the call passes its
        // arguments wrongly.
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (!f)
            throw std::runtime_error(std::string("missing export ") + name);
    }

    Plugin()
    {
        const std::string path = pluginPath().toStdString();
        // RTLD_NOW resolves the functions the library needs at once, so a missing one fails here
        // with a message and not in the middle of a later test. RTLD_LOCAL keeps the library's
        // symbols out of the lookup for libraries loaded afterwards.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        bind(ZulLoadDllW, "ZulLoadDllW");
        bind(ZulLoadDll, "ZulLoadDll");
        bind(ZulUnLoadDll, "ZulUnLoadDll");
        bind(getServerGuidNet, "getServerGuidNet");
        bind(getServerNameNet, "getServerNameNet");
        bind(getServerPublicT, "getServerPublicT");
        bind(getServerGuidNetW, "getServerGuidNetW");
        bind(getServerNameNetW, "getServerNameNetW");
        bind(getServerPublicTW, "getServerPublicTW");
        bind(CambiarAltura, "CambiarAltura");
        bind(CambiarTamano, "CambiarTamano");
        bind(CambiarTamanoW, "CambiarTamanoW");
    }
};

// Built on first use. If the constructor throws, the static stays uninitialised and the next call
// tries again, so each test reports the load error itself.
Plugin& plugin()
{
    static Plugin* p = new Plugin();  // stays loaded for the whole test program
    return *p;
}

// The pointer refers to the buffer of s and is valid only while s lives unchanged. Use it inside
// the call it is passed to and do not store it.
const char16_t* u16(const QString& s)
{
    return reinterpret_cast<const char16_t*>(s.utf16());
}

// Each test begins with an empty record of messages and a reset session, and ends with an unload,
// so no form or module of one test is left for the next. The application comes first in the set-up
// because the rest may need it.
class Exports : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // In this mode messages are kept in a list, which recordedTexts() reads, so a test can
        // check an error without anyone closing a dialog.
        host::DialogService::setMode(host::DialogMode::Record);
        host::DialogService::clearRecorded();
        host::resetSession();
        p = &plugin();
    }
    // Also runs after tests that have already unloaded, so it relies on a repeated unload being
    // harmless.
    void TearDown() override { p->ZulUnLoadDll(); }

    // Starts with the given filter and "version;date" text and plain other arguments.
    intptr_t start(const QString& filter = {}, const QString& versionDate = {})
    {
        return p->ZulLoadDllW(7, u"ONMX", u"ALIAS", u"srv01", u"ana", u"s3cret", u"1", u16(filter), u16(versionDate));
    }
    // The start functions return the window id of the form. The lookup gives null once no widget
    // has that id.
    QWidget* form(intptr_t wid) { return QWidget::find(static_cast<WId>(wid)); }
    int childrenNamed(const char* name) const
    {
        int n = 0;
        // Looks only at direct children of the application, which is where the plug-in's modules
        // are found. The comparison adds 1 for a match and 0 otherwise.
        for (QObject* o : app().children())
            n += o->objectName() == QLatin1String(name);
        return n;
    }
    QStringList recordedTexts() const
    {
        QStringList out;
        for (const host::DialogCall& c : host::DialogService::recorded())
            out << c.text;
        return out;
    }

    Plugin* p = nullptr;
};

TEST_F(Exports, ExportsNothingButTheEntryPoints)
{
    // The global names of the version script...
    QFile map(qEnvironmentVariable("ORV_SOURCE_DIR") + QStringLiteral("/src/plugin/nmixtal.map"));
    ASSERT_TRUE(map.open(QIODevice::ReadOnly)) << map.fileName().toStdString();
    const QString script = QString::fromUtf8(map.readAll());
    const qsizetype from = script.indexOf(QStringLiteral("global:")), to = script.indexOf(QStringLiteral("local:"));
    ASSERT_TRUE(from >= 0 && to > from);
    // 7 is the length of "global:", so the slice holds just what stands between the two labels.
    // Splitting at semicolons and white space leaves the bare names.
    QStringList allowed =
        script.mid(from + 7, to - from - 7).split(QRegularExpression(QStringLiteral("[;\\s]+")), Qt::SkipEmptyParts);
    allowed.sort();
    // Guards the comparison below: if the script were parsed wrongly, two short lists could still
    // agree. A new export needs this count and the Plugin struct updated.
    ASSERT_EQ(allowed.size(), 12);

    // ... are exactly the symbols the library's dynamic symbol table defines with global or weak
    // binding: the plug-in's own code stays hidden, so no internal symbol can clash with the host's.
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), pluginPath()});
    ASSERT_TRUE(nm.waitForFinished(30000)) << "nm did not run";
    ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
    QStringList exported;
    for (const QString& line : QString::fromUtf8(nm.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
        // A line for a defined symbol has three parts: address, type letter and name. nm writes
        // global and weak definitions with an upper-case letter; unique global symbols are the
        // exception, with a lower-case u, and have to be let in by hand.
        if (parts.size() == 3 && (parts[1].at(0).isUpper() || parts[1] == QLatin1String("u")))
            exported << parts[2];
    }
    exported.sort();
    // Both lists were sorted because the comparison depends on order, and the script and nm list
    // the names in different orders.
    EXPECT_EQ(exported, allowed);
    for (const QString& name : allowed)
        EXPECT_NE(dlsym(p->handle, name.toLatin1().constData()), nullptr) << name.toStdString();
}

// Every text argument has a different value, so two swapped arguments would show up in the session
// fields.
TEST_F(Exports, StartCopiesTheArgumentsIntoTheSessionContext)
{
    const intptr_t wid = start(QStringLiteral("\"A = 1\" AND \"B = 2\""), QStringLiteral("7.1.3;2022-06-28"));
    ASSERT_NE(wid, 0);
    EXPECT_EQ(gStProtocolo, "ONMX");
    EXPECT_EQ(gStAliasCnx, "ALIAS");
    EXPECT_EQ(gStParSrv, "srv01");
    EXPECT_EQ(gStParUsu, "ana");
    EXPECT_EQ(gStParPas, "s3cret");
    EXPECT_EQ(gStParEmp, "1");
    // The filter is taken apart: the quoted conditions go to gSlParams without their quotes, and
    // what stands between them, here AND, is left in gStParHpv.
    EXPECT_EQ(gSlParams, (QStringList{"A = 1", "B = 2"}));
    EXPECT_EQ(gStParHpv, "AND");
    // From here to the key token the values are the plug-in's own identity and do not come from
    // the arguments of the start.
    EXPECT_EQ(gStServerGUID, "{F251EA79-75EA-4CEA-90B5-B66DD12A4866}");
    EXPECT_EQ(gStServerName, "ONmIxtal.ONmIxtalDmr");
    EXPECT_EQ(gStServerGUIDNet, "{91298D31-7998-4DE4-A5A0-BACA5E654E94}");
    EXPECT_EQ(gStServerNameNet, "ONmIxtalBD.ONmIxtal");
    EXPECT_EQ(gStPublicKeyToken, "a3b8c1f0e92f7b64");
    QWidget* f = form(wid);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->objectName(), "FrmNmIxtal");
    EXPECT_EQ(f->windowTitle(), "Interfaz Varensa");
}

// The text before the first semicolon is the version, the text up to the second is the date, and
// the rest is dropped, so "7.1.3;2022-06-28;x" loses the x. Missing parts become empty. The cases
// share one session, so the bare "7.1.3", which follows dated cases, also shows that a start
// clears the date of the one before.
TEST_F(Exports, VersionAndDateSplitAtTheFirstTwoSemicolons)
{
    struct Case {
        QString text, version, date;
    };
    for (const Case& c : {Case{"7.1.3;2022-06-28", "7.1.3", "2022-06-28"},
                          Case{"7.1.3;2022-06-28;x", "7.1.3", "2022-06-28"}, Case{"7.1.3", "7.1.3", ""},
                          Case{"7.1.3;", "7.1.3", ""}, Case{"", "", ""}, Case{";2022-06-28", "", "2022-06-28"}}) {
        ASSERT_NE(start({}, c.text), 0) << c.text.toStdString();
        EXPECT_EQ(gStVersionCliente, c.version) << c.text.toStdString();
        EXPECT_EQ(gStFechaCliente, c.date) << c.text.toStdString();
    }
}

TEST_F(Exports, NullPointersCountAsEmptyTextAndABlankFilterIsNotParsed)
{
    // Both fields get old content to tell two behaviours apart: gStParSrv must be overwritten with
    // an empty text, while gSlParams must survive because an empty filter never reaches the
    // parser.
    gSlParams = QStringList{"kept"};
    gStParSrv = "old";
    const intptr_t wid = p->ZulLoadDllW(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(wid, 0);
    EXPECT_TRUE(recordedTexts().isEmpty()) << recordedTexts().join('|').toStdString();
    for (const QString* s : {&gStProtocolo, &gStAliasCnx, &gStParSrv, &gStParUsu, &gStParPas, &gStParEmp, &gStParHpv,
                             &gStVersionCliente, &gStFechaCliente})
        EXPECT_TRUE(s->isEmpty());
    EXPECT_EQ(gSlParams, QStringList{"kept"});

    ASSERT_NE(start(QStringLiteral("   ")), 0);
    // The blanks are stored untrimmed; only the parsing is skipped.
    EXPECT_EQ(gStParHpv, "   ");
    EXPECT_EQ(gSlParams, QStringList{"kept"});
}

// The BSTR variant must fill the session just as the wide one does, but without taking over or
// changing the strings it is given.
TEST_F(Exports, BstrStartWorksOnCopiesAndLeavesTheCallersTexts)
{
    std::vector<BSTR> texts;
    // The order is that of the parameters: protocol, alias, server, user, password, company,
    // filter, and version with date.
    for (const char16_t* t : {u"ONMX", u"ALIAS", u"srv02", u"luis", u"pw", u"3", u"\"X = 1\"", u"8.0;2023-01-31"})
        texts.push_back(OrvSysAllocString(t));
    const intptr_t wid =
        p->ZulLoadDll(0, texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7]);
    ASSERT_NE(wid, 0);
    EXPECT_EQ(gStParSrv, "srv02");
    EXPECT_EQ(gStParEmp, "3");
    EXPECT_EQ(gSlParams, QStringList{"X = 1"});
    EXPECT_EQ(gStVersionCliente, "8.0");
    EXPECT_EQ(gStFechaCliente, "2023-01-31");
    // The caller still owns its texts: they are intact and it frees them itself.
    EXPECT_EQ(rtl::bstrToQString(texts[2]), "srv02");
    for (BSTR b : texts)
        OrvSysFreeString(b);

    // A null BSTR is the usual form of an empty string, so it must start normally and clear the
    // server left by the first start.
    ASSERT_NE(p->ZulLoadDll(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(gStParSrv.isEmpty());
}

// Each identity text can be had in two ways. The wide variant stores a pointer that the caller
// does not free, while the BSTR variant replaces the caller's string with a new one that the
// caller must free.
TEST_F(Exports, QueryExportsAnswerTheIdentityWithoutAStart)
{
    struct Case {
        QueryW w;
        QueryB b;
        QString expected;
    };
    for (const Case& c : {Case{p->getServerPublicTW, p->getServerPublicT, "a3b8c1f0e92f7b64"},
                          Case{p->getServerGuidNetW, p->getServerGuidNet, "{91298D31-7998-4DE4-A5A0-BACA5E654E94}"},
                          Case{p->getServerNameNetW, p->getServerNameNet, "ONmIxtalBD.ONmIxtal"}}) {
        const char16_t* w = nullptr;
        c.w(&w);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(rtl::wideToQString(w), c.expected);

        // The earlier content of the caller's BSTR is released (the leak checker sees it if not).
        BSTR b = OrvSysAllocString(u"previous");
        c.b(&b);
        EXPECT_EQ(rtl::bstrToQString(b), c.expected);
        // The stored length is checked as well as the text, since a BSTR carries its length
        // separately from its characters.
        EXPECT_EQ(OrvSysStringLen(b), static_cast<uint32_t>(c.expected.size()));
        OrvSysFreeString(b);
        c.b(nullptr);  // nothing to store into: nothing happens
        c.w(nullptr);
    }
    // The same texts the start function puts into the session context.
    ASSERT_NE(start(), 0);
    const char16_t* token = nullptr;
    p->getServerPublicTW(&token);
    EXPECT_EQ(rtl::wideToQString(token), gStPublicKeyToken);
}

// Qt keeps children in the order in which they were added, so a position in the list shows which
// module was created first. DtmNmIxtal has to come before DtmGnLibre, and the release runs the
// other way round, beginning with the form.
TEST_F(Exports, ModulesAreCreatedAndReleasedInTheirOrder)
{
    const intptr_t wid = start();
    ASSERT_NE(wid, 0);
    const QObjectList children = app().children();
    qsizetype entries = -1, library = -1;
    for (qsizetype i = 0; i < children.size(); ++i) {
        if (children[i]->objectName() == "DtmNmIxtal")
            entries = i;
        if (children[i]->objectName() == "DtmGnLibre")
            library = i;
    }
    ASSERT_GE(entries, 0);
    ASSERT_GE(library, 0);
    EXPECT_LT(entries, library);

    QStringList released;
    QWidget* f = form(wid);
    ASSERT_NE(f, nullptr);
    for (QObject* o : {static_cast<QObject*>(f), children[library], children[entries]}) {
        // Taken now and captured by value, because the object is already being destroyed when the
        // signal arrives.
        const QString name = o->objectName();
        QObject::connect(o, &QObject::destroyed, [&released, name] { released << name; });
    }
    // Destroys all three objects during the call. The connections write to the local list
    // released, so the objects must not outlive this test.
    p->ZulUnLoadDll();
    EXPECT_EQ(released, (QStringList{"FrmNmIxtal", "DtmGnLibre", "DtmNmIxtal"}));
    EXPECT_EQ(QWidget::find(static_cast<WId>(wid)), nullptr);
    EXPECT_EQ(childrenNamed("DtmNmIxtal") + childrenNamed("DtmGnLibre"), 0);
}

TEST_F(Exports, SizeExportsResizeTheFormAndTheTextFormConvertsFirst)
{
    const intptr_t wid = start();
    QWidget* f = form(wid);
    ASSERT_NE(f, nullptr);
    p->CambiarTamano(800, 600);
    const QSize bySize = f->size();
    EXPECT_EQ(bySize, QSize(800, 600));
    // Moves the form to another size first. Otherwise the text variant could do nothing and still
    // appear to give 800 by 600.
    p->CambiarTamano(900, 700);
    p->CambiarTamanoW(u"800", u"600");
    EXPECT_EQ(f->size(), bySize);

    // Changes the height only; the width of 800 must stay.
    p->CambiarAltura(650);
    EXPECT_EQ(f->size(), QSize(800, 650));

    // A text that is no integer: the error is shown and nothing is resized, even when only the
    // second text is wrong.
    p->CambiarTamanoW(u"80x", u"600");
    // The first text is valid, so setting the width before converting the second would leave the
    // form 900 wide. Both texts have to be converted before anything is resized.
    p->CambiarTamanoW(u"900", u"6o0");
    EXPECT_EQ(f->size(), QSize(800, 650));
    EXPECT_EQ(recordedTexts(),
              (QStringList{"'80x' no es un valor entero válido", "'6o0' no es un valor entero válido"}));
    EXPECT_EQ(host::DialogService::recorded().front().icon, host::MsgIcon::Error);
    EXPECT_EQ(host::DialogService::recorded().front().caption, "Interfaz Varensa");
}

// The exports must notice that there is no form, both before the first start and after an unload.
// The second half matters because a pointer to the released form that was kept would be used by
// the next resize.
TEST_F(Exports, SizeAndUnloadExportsDoNothingWithoutAStart)
{
    p->CambiarAltura(300);
    p->CambiarTamano(640, 480);
    p->CambiarTamanoW(u"640", u"480");
    p->ZulUnLoadDll();
    EXPECT_TRUE(recordedTexts().isEmpty());

    const intptr_t wid = start();
    ASSERT_NE(wid, 0);
    p->ZulUnLoadDll();
    p->ZulUnLoadDll();  // a second unload finds nothing to release
    p->CambiarTamano(640, 480);
    EXPECT_TRUE(recordedTexts().isEmpty());
}

TEST_F(Exports, ASecondStartReleasesTheFirstOne)
{
    const intptr_t first = start();
    ASSERT_NE(first, 0);
    // A QPointer turns null when its widget is destroyed. The window id would be weaker proof, as
    // the system may give the same id to the second form.
    QPointer<QWidget> firstForm = form(first);
    const intptr_t second = start();
    ASSERT_NE(second, 0);
    EXPECT_TRUE(firstForm.isNull());
    EXPECT_NE(form(second), nullptr);
    // Exactly one of each module means that the first start's modules are gone as well as its
    // form.
    EXPECT_EQ(childrenNamed("DtmNmIxtal"), 1);
    EXPECT_EQ(childrenNamed("DtmGnLibre"), 1);
}

TEST_F(Exports, AFailedStartAnswersZeroShowsTheErrorAndLeavesNothing)
{
    // One character more than the 32767 the filter may have, so the start fails at the limit
    // itself.
    const QString tooLong(32768, QChar(u'x'));
    EXPECT_EQ(start(tooLong), 0);
    EXPECT_EQ(recordedTexts(), QStringList{"El filtro excede 32767 caracteres"});
    // Whatever the start had created before the error must be released again, as the caller gets 0
    // and has no form to refer to.
    EXPECT_EQ(childrenNamed("DtmNmIxtal") + childrenNamed("DtmGnLibre"), 0);
    p->CambiarTamano(640, 480);  // no form: nothing to do
}

}  // namespace
