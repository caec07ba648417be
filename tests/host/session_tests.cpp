// Session context writers and the application tag.

#include "host/bstrapi.h"
#include "qtapp.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <ostream>
#include <vector>

namespace {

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
    EXPECT_EQ(gStCodiEmpr, "7");
    EXPECT_EQ(gStDirIP, "10.0.0.5");
    EXPECT_EQ(gInSessionID, 4711);
    EXPECT_EQ(host::appTag(), 7);
    EXPECT_EQ(host::companyCode(), 7);
    EXPECT_EQ(testApp().property("tag").toInt(), 7);
}

// Records every buffer the session wipes, after the real wipe ran on it (while it is still
// allocated), and puts the real wiper back at the end.
class RecordedWipes {
public:
    struct Wipe {
        const void* buffer;
        size_t bytes;
        bool zeroed;
        bool operator==(const Wipe&) const = default;
        friend void PrintTo(const Wipe& w, std::ostream* os)
        {
            *os << "{" << w.buffer << ", " << w.bytes << " bytes, " << (w.zeroed ? "zeroed" : "NOT zeroed") << "}";
        }
    };
    RecordedWipes() { s_real = host::setSecretWiper(&record); }
    ~RecordedWipes()
    {
        host::setSecretWiper(s_real);
        s_wipes.clear();
    }
    const std::vector<Wipe>& wipes() const { return s_wipes; }

private:
    static void record(void* buffer, size_t bytes)
    {
        s_real(buffer, bytes);
        const auto* b = static_cast<const unsigned char*>(buffer);
        s_wipes.push_back({buffer, bytes, std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; })});
    }
    static inline host::SecretWiper s_real = nullptr;
    static inline std::vector<Wipe> s_wipes;
};

TEST_F(Session, ClearSecretsWipesEachSecretInTheBufferThatHeldIt)
{
    RecordedWipes recorded;
    // Buffers of their own (not literals): the strings below are their only holders.
    gStParPas = QString::fromLatin1("p1-secreto");
    gStPassUsua = QString::fromLatin1("p2-secreto");
    host::setSessionToken(QString::fromLatin1("token-secreto"));
    const void* parPas = gStParPas.constData();
    const void* passUsua = gStPassUsua.constData();
    const void* token = host::sessionToken().constData();
    host::clearSecrets();
    using W = RecordedWipes::Wipe;
    EXPECT_THAT(recorded.wipes(),
                ::testing::UnorderedElementsAre(W{parPas, 20, true}, W{passUsua, 20, true}, W{token, 26, true}));
    EXPECT_TRUE(gStParPas.isEmpty());
    EXPECT_TRUE(gStPassUsua.isEmpty());
    EXPECT_TRUE(host::sessionToken().isEmpty());

    // A buffer another string still holds (a live connection's password) is left to it.
    gStParPas = QString::fromLatin1("compartido");
    const QString holder = gStParPas;
    host::clearSecrets();
    EXPECT_TRUE(gStParPas.isEmpty());
    EXPECT_EQ(holder, "compartido");
    EXPECT_EQ(recorded.wipes().size(), 3u) << "no wipe of a shared buffer";
}

TEST_F(Session, ExportedBstrAllocationTakesLengthsAndNullTexts)
{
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
    OrvSysFreeString(nullptr);
    EXPECT_EQ(OrvSysStringLen(nullptr), 0u);
}

}  // namespace
