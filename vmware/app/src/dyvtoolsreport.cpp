#include "dyvtoolsreport.h"

#include <QList>
#include <QStringList>

#include "global.h"
#include "log.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"

namespace {
const QString kUnknown = QStringLiteral("Unknown");
// The poll interval the report names, in minutes.
const int kPollingIntervalMinutes = 5;
} // namespace

CDYVToolsReport::CDYVToolsReport(const CCommandContext& context)
    : m_context(context),
      m_reportRoot(new CHIntent(QStringLiteral("nodereport")))
{
}

CDYVToolsReport::~CDYVToolsReport() = default;

void CDYVToolsReport::readResults()
{
    QStringList ids;
    NodeDataList nodes;
    m_context.nodeManager->getNodeDataList(ids, nodes);

    QHash<QString, int> stateCounts;
    HIntentList entries;
    for (const NodeDataPtr& node : qAsConst(nodes)) {
        readStatusFields(node.data());
        stateCounts[m_stateText] += 1;
        HSharedPtr entry(new CHIntent(QStringLiteral("nodereportentry")));
        entry->amm(QStringLiteral("STATUSREPORT"), m_statusPart, true);
        entries.append(entry);
    }
    readStatusSummary(nodes.size(), stateCounts);
    m_reportRoot->amm(QStringLiteral("statussummary"), m_summaryPart, true);
    m_reportRoot->amm(QStringLiteral("nodecount"), entries.size());
    m_reportRoot->amm(QStringLiteral("nodereportlist"), entries, true);
}

void CDYVToolsReport::createResponse(HSharedPtr& response)
{
    response->amm(QStringLiteral("nodereport"), m_reportRoot, true);
}

void CDYVToolsReport::readStatusFields(CNodeData* node)
{
    // The node manager's copies carry the node's fields, not its record members.
    m_statusPart = HSharedPtr(new CHIntent(QStringLiteral("STATUSREPORT")));
    m_stateText = CNodeData::convertNodeStateToString(node->m_state);
    if (m_stateText.isNull())
        m_stateText = QStringLiteral("");

    m_statusPart->amm(QStringLiteral("Host Header"),
                      QStringLiteral("%1 : %2").arg(QStringLiteral("Host ID"), node->m_nodeId));
    KYT_LOG_INFO(QStringLiteral("State = %1 Update Manager = %2").arg(m_stateText, QString()));
    m_statusPart->amm(QStringLiteral("Force Deploy"), node->m_forceFlag);
    const QString qomId = node->m_qomId;
    const QString stagingDirectory = qomId.compare(QLatin1String("NA"), Qt::CaseInsensitive) == 0
                                         ? qomId
                                         : CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory"))
                                               + QLatin1Char('/') + qomId;
    m_statusPart->amm(QStringLiteral("Staging Directory"), stagingDirectory);
    m_statusPart->amm(QStringLiteral("Deploy Status"), m_stateText);
    m_statusPart->amm(QStringLiteral("Baseline URI"), node->m_qomUri);
    m_statusPart->amm(QStringLiteral("Baseline Version"), node->m_qomVersion);
}

void CDYVToolsReport::readStatusSummary(int nodeCount, QHash<QString, int>& stateCounts)
{
    m_summaryPart = HSharedPtr(new CHIntent(QStringLiteral("statussummary")));
    QString address;
    QString status;
    if (m_context.tessura->readTessuraStatus(address, status) == 0) {
        m_summaryPart->amm(QStringLiteral("Management Host"), QStringLiteral("Dyve Tessura"));
        m_summaryPart->amm(QStringLiteral("Management Host URL"), QStringLiteral("http://%1").arg(address));
        m_summaryPart->amm(QStringLiteral("Management Host Status"), status);
    } else {
        m_summaryPart->amm(QStringLiteral("Management Host"), kUnknown);
        m_summaryPart->amm(QStringLiteral("Management Host URL"), kUnknown);
        m_summaryPart->amm(QStringLiteral("Management Host Status"), kUnknown);
    }
    address.clear();
    status.clear();
    if (m_context.vcenter->readvCenterStatus(address, status) == 0) {
        m_summaryPart->amm(QStringLiteral("vCenter Server"), address);
        m_summaryPart->amm(QStringLiteral("vCenter Server Status"), status);
    } else {
        m_summaryPart->amm(QStringLiteral("vCenter Server"), kUnknown);
        m_summaryPart->amm(QStringLiteral("vCenter Server Status"), kUnknown);
    }
    m_summaryPart->amm(QStringLiteral("Mode of Operation"),
                       m_context.nodeManager->getAutoMode() ? QStringLiteral("autodeployreboot")
                                                                  : QStringLiteral("autodeploy"));
    m_summaryPart->amm(QStringLiteral("Polling Interval In Minutes"), kPollingIntervalMinutes);
    QString summary = QStringLiteral("%1 number of nodes").arg(nodeCount);
    if (nodeCount > 0) {
        for (auto it = stateCounts.constBegin(); it != stateCounts.constEnd(); ++it) {
            if (it.value() > 0)
                summary += QStringLiteral(", %1 %2").arg(it.value()).arg(it.key());
        }
    }
    m_summaryPart->amm(QStringLiteral("Node Summary"), summary);
}
