#pragma once
// Client dataset fed by a provider of the application server: provider name, parameters,
// statement text and persistent fields; open() asks the server and loads its answer.

#include "data/dataset.h"
#include "data/query.h"
#include "data/remote.h"

#include <QStringList>

namespace data {

class SClientDataSet : public ClientDataSet {
    Q_OBJECT
public:
    explicit SClientDataSet(QObject* parent = nullptr);
    ~SClientDataSet() override;

    // Server that answers the provider openings (not owned); EDatabaseError "Missing remote
    // server" when opening without one.
    void setRemoteServer(IRemoteServer* server) { m_server = server; }
    IRemoteServer* remoteServer() const { return m_server; }
    void setProviderName(const QString& name) { m_provider = name; }
    QString providerName() const { return m_provider; }

    Params& params() { return m_params; }
    const Params& params() const { return m_params; }
    Param& paramByName(const QString& name) { return m_params.byName(name); }

    // Command text, sent when the statement lines are empty.
    QString commandText() const { return m_commandText; }
    void setCommandText(const QString& text) { m_commandText = text; }

    // Statement lines `SQL`. setSQL() sets the base lines. Lines added (addSQLLine, also from
    // beforeOpen) take effect in the next opening and stay visible after it; the first change or
    // opening after an opening starts again from the base lines, so additions never pile up.
    QStringList sql() const { return m_sql; }
    void setSQL(const QStringList& lines);
    void addSQLLine(const QString& line);
    // The text an opening sends: the SQL lines, each followed by CR LF, when there are any, else
    // the command text.
    QString statementText() const;

    // Host component settings, kept as they are set.
    int company() const { return m_company; }
    void setCompany(int c) { m_company = c; }
    bool sAuditFields() const { return m_auditFields; }
    void setSAuditFields(bool on) { m_auditFields = on; }

    // Persistent fields: when set, the answer's columns are matched by name (without regard to
    // case) and typed as declared, in the declared order; EDatabaseError "Field '<name>' not found"
    // for a declared field the answer lacks. Columns the answer has beyond them are dropped.
    void setPersistentFields(const FieldDefs& defs) { m_persistent = defs; }
    const FieldDefs& persistentFields() const { return m_persistent; }

    // The request of the last opening (for diagnostics and tests of what was sent).
    const ProviderRequest& lastRequest() const { return m_lastRequest; }

protected:
    void prepareOpen() override;
    // beforeOpen has run; builds the request, asks the server and loads the answer.
    void doOpen() override;

private:
    IRemoteServer* m_server = nullptr;
    QString m_provider;
    Params m_params;
    QString m_commandText;
    QStringList m_baseSQL;
    QStringList m_sql;
    bool m_sqlUsed = false;  // the current lines were sent by an opening
    int m_company = 0;
    bool m_auditFields = false;
    FieldDefs m_persistent;
    ProviderRequest m_lastRequest;
};

}  // namespace data
