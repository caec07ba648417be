// Session context writers and the application tag.

#include "host/bstrapi.h"
#include "qtapp.h"

namespace {

// Checks the session's global state: setHostLogin spreads one login record over the globals and
// the application tag, and clearSecrets empties both passwords and the token. A last test covers
// the exported BSTR functions. HostTest resets the session before each test, so no login carries
// over.
class Session : public HostTest {};

TEST_F(Session, HostLoginFillsTheGlobalsAndTheCompanyTag)
{
    host::HostLogin login;
    login.userCode = "ANA";
    login.password = "clave";
    login.userType = "A";
    login.company = 7;
    login.clientAddress = "10.0.0.5";
    login.sessionId = 4711;
    host::setHostLogin(login);
    EXPECT_EQ(gStCodiUsua, "ANA");
    EXPECT_EQ(gStPassUsua, "clave");
    EXPECT_EQ(gStTipoUsuario, "A");
    // The numeric company 7 is kept as text here and as a number in the tag and companyCode().
    EXPECT_EQ(gStCodiEmpr, "7");
    EXPECT_EQ(gStDirIP, "10.0.0.5");
    EXPECT_EQ(gInSessionID, 4711);
    EXPECT_EQ(host::appTag(), 7);
    EXPECT_EQ(host::companyCode(), 7);
    EXPECT_EQ(testApp().property("tag").toInt(), 7);
}

TEST_F(Session, ClearSecretsDropsEveryPasswordAndTheToken)
{
    gStParPas = "p1";
    gStPassUsua = "p2";
    host::setSessionToken("tok");
    host::clearSecrets();
    EXPECT_TRUE(gStParPas.isEmpty());
    EXPECT_TRUE(gStPassUsua.isEmpty());
    EXPECT_TRUE(host::sessionToken().isEmpty());
}

TEST_F(Session, ExportedBstrAllocationTakesLengthsAndNullTexts)
{
    // Three of the six characters are taken, so the text is "abc" and the length 3.
    BSTR part = OrvSysAllocStringLen(u"abcdef", 3);
    EXPECT_EQ(rtl::bstrToQString(part), "abc");
    EXPECT_EQ(OrvSysStringLen(part), 3u);
    OrvSysFreeString(part);
    BSTR none = OrvSysAllocStringLen(nullptr, 5);  // no text: nothing is read
    EXPECT_EQ(OrvSysStringLen(none), 0u);
    OrvSysFreeString(none);
    BSTR empty = OrvSysAllocString(nullptr);
    EXPECT_EQ(rtl::bstrToQString(empty), "");
    OrvSysFreeString(empty);
    // Freeing null must be harmless, and its length reads as 0.
    OrvSysFreeString(nullptr);
    EXPECT_EQ(OrvSysStringLen(nullptr), 0u);
}

}  // namespace
