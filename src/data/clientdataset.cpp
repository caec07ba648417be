// Provider-fed client dataset: builds the provider request, asks the application server and loads
// its answer, typed by the persistent fields when there are any.

#include "data/clientdataset.h"

#include "rtl/errors.h"
#include "rtl/text.h"

namespace data {

SClientDataSet::SClientDataSet(QObject* parent) : ClientDataSet(parent) {}
SClientDataSet::~SClientDataSet() = default;

void SClientDataSet::setSQL(const QStringList& lines)
{
    m_baseSQL = lines;
    m_sql = lines;
    m_sqlUsed = false;
}

void SClientDataSet::addSQLLine(const QString& line)
{
    if (m_sqlUsed) {
        m_sql = m_baseSQL;
        m_sqlUsed = false;
    }
    m_sql.append(line);
}

QString SClientDataSet::statementText() const
{
    return m_sql.isEmpty() ? m_commandText : rtl::joinLinesCrLf(m_sql);
}

void SClientDataSet::prepareOpen()
{
    // Lines appended for the previous opening go, so that each opening starts from the base lines.
    if (m_sqlUsed) {
        m_sql = m_baseSQL;
        m_sqlUsed = false;
    }
}

void SClientDataSet::doOpen()
{
    if (!m_server)
        throw rtl::EDatabaseError(QStringLiteral("Missing remote server"));
    if (m_provider.isEmpty())
        throw rtl::EDatabaseError(QStringLiteral("Missing data provider or data packet"));
    ProviderRequest req;
    req.provider = m_provider;
    req.params = m_params.items();
    req.commandText = statementText();
    m_sqlUsed = true;
    m_lastRequest = req;
    loadStreamed(m_persistent, [&](ProviderSink& sink) { m_server->openProvider(req, sink); });
}

}  // namespace data
