#pragma once
// Test environment of the interface process: a fresh root folder, a demo SQLite database made
// with orv-db, the user ADMIN added with the server's own command, the real accounting receiver
// and onmixtal-server on free loopback ports; a signed-in host session per test and the three
// modules of the plug-in.

#include "host/dialogs.h"
#include "process/dnmixtal.h"
#include "process/unmixtal.h"
#include "rtl/datetime.h"
#include "rtl/variant.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace lib {
class TDtmGnLibre;
}

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace proctest {

constexpr int kCompany = 1;
extern const char* const kPassword;  // ADMIN's password in the test database
extern const char* const kDemoDate;  // the demo entries' date as the Spanish short date format writes it

// One child process started with a port file; stopped (SIGTERM, then kill) when destroyed.
class Child {
public:
    Child(const QString& program, const QStringList& args, const QString& portFile);
    ~Child();
    int port() const { return m_port; }
    QString output();  // everything it wrote so far (both streams)
    QProcess& process() { return m_proc; }

private:
    QProcess m_proc;
    int m_port = 0;
    QString m_out;
};

struct Env {
    QString buildDir;
    std::unique_ptr<QTemporaryDir> dir;
    QString root, dbFile;
    std::unique_ptr<Child> receiver, server;
};
// Built on first use: database, user, receiver, server. Fails the calling test on any error.
Env& env();

// Runs a program to its end; answers its exit code (output in `out`).
int runProgram(const QString& program, const QStringList& args, QString* out = nullptr);

// Rows of a statement run directly on the test database.
std::vector<std::vector<rtl::Variant>> queryDb(const QString& sql);

// Marks every accepted posting of the test database as reversed, as a reversal would, so that
// a test can post the demo date again (a period is posted once).
void freePeriods();

// Number of groups of the entries statement for a company and date (what the grid shows).
int groupCount(int company, const QString& isoDate);

// The QApplication of the test program.
void ensureApp();

// A signed-in host session and the plug-in's modules, created like the start-up creates them.
class FormTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Signs in to `port` as ADMIN (host login and session token as the shell sets them).
    void signIn(int port);
    // Creates DtmNmIxtal, DtmGnLibre and FrmNmIxtal (creation handler run).
    void createModules();
    QStringList recordedTexts() const;
    // Types the date and presses the query button.
    void query(const QString& date);

    process::TDtmNmIxtal* entries = nullptr;
    lib::TDtmGnLibre* library = nullptr;
    process::TFrmNmIxtal* form = nullptr;
};

}  // namespace proctest
