// What one publisher step asks of a processor's server-settings page: each step reads it once,
// and reads it again only after the step wrote to it, so what it writes back is judged against
// what the page holds after its own write.
#include <functional>

#include "vmware/publisher/publicationtestutil.h"

class RisManagerStepReadsTest : public RisPublicationTest
{
protected:
    // Methods of the requests to the server-settings page of processor 0, in order.
    QStringList serverSettingsRequests()
    {
        QStringList methods;
        const QString path = paths(0).serverSettings;
        for (const QString& line : m_processor.requestLines()) {
            if (line.section(QLatin1Char(' '), 1) == path)
                methods.append(line.section(QLatin1Char(' '), 0, 0));
        }
        return methods;
    }
};

TEST_F(RisManagerStepReadsTest, EachStepReadsTheServerSettingsOnceAndAgainOnlyAfterWritingThem)
{
    const QStringList readWriteTwice = {QStringLiteral("GET"), QStringLiteral("PATCH"), QStringLiteral("GET"),
                                        QStringLiteral("PATCH")};
    struct Row {
        const char* name;
        std::function<void(CRisManager&, const NodeDataList&)> step;
        int state;
        QStringList expected;
    };
    const QList<Row> rows = {
        {"staging", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForStageExecute(n, false); },
         CNodeData::NODE_STAGING, readWriteTwice},
        {"staged", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForStageExecute(n, false); },
         CNodeData::NODE_STAGED, readWriteTwice},
        {"deploying", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n); },
         CNodeData::NODE_DEPLOYING, readWriteTwice},
        {"deploy results", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForDeployExecute(n, false); },
         CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, readWriteTwice},
        {"activation results", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForActivateResultsExecute(n); },
         CNodeData::NODE_ACTIVATED, readWriteTwice},
        {"state change", [](CRisManager& p, const NodeDataList& n) { p.slotUpdateRISForStateChange(n, false); },
         CNodeData::NODE_SCHEDULED, {QStringLiteral("GET"), QStringLiteral("PATCH")}},
        {"last operation time", [](CRisManager& p, const NodeDataList& n) { p.slotSetLastOperationTimeInRis(n, false); },
         CNodeData::NODE_SCHEDULED, {QStringLiteral("GET")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        const NodeDataList nodes = {nodeIn(0, row.state)};
        row.step(*m_publisher, nodes);
        EXPECT_EQ(serverSettingsRequests(), row.expected)
            << m_processor.requestLines().join(QLatin1Char('\n')).toStdString();
        // Each step reads again: what an earlier step read is never taken for the page.
        m_processor.clearRequests();
        row.step(*m_publisher, {nodeIn(0, row.state)});
        EXPECT_EQ(serverSettingsRequests().value(0), QStringLiteral("GET"));
    }
}
