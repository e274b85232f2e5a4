#ifndef KYTESXI_PUBLICATIONTESTUTIL_H
#define KYTESXI_PUBLICATIONTESTUTIL_H

#include <QDateTime>
#include <QJsonArray>

#include "eventwait.h"

#include "vmware/publisher/rismanagertestutil.h"

// Readable texts in the failures of these tables.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// Two processors with the service's provider (127.0.0.2 and 127.0.0.3), their documents put
// back before every row of a table, and every completion signal of the publisher recorded by
// name with the nodes it carried.
class RisPublicationTest : public RisManagerTest
{
protected:
    static constexpr const char* kTool =
        R"({"Mode":"autodeploy","ServiceVersion":"2.8.0.0","OperationRequestor":"","ServiceState":"Running",
            "LastOperationTime":"","StagingDirectory":"","LastBootUptime":"Before"})";
    static constexpr const char* kOldTool =
        R"({"Mode":"autodeploy","ServiceVersion":"2.7.0.0","ServiceState":"Running","LastOperationTime":""})";
    static constexpr const char* kSettings = R"({"RequestStatus":"Before","MessageID":"Before","OperationMode":"Online"})";
    static constexpr const char* kInventory = R"({"NodeStatus":"Before","ComponentInventory":[]})";

    // How a processor misbehaves in a row.
    // OrderChanged: the appliance puts a new request (another baseline) into the server settings
    // once the step has read them.
    enum Fault { NoFault, SessionRefused, ErrorAnswer, OldFirmware, ProviderStuck, SettingsRefused, OrderChanged };

    void SetUp() override
    {
        RisManagerTest::SetUp();
        m_paths[0] = prepare(m_processor, true, kTool);
        m_paths[1] = prepare(addProcessor(3), true, kTool);
        listen();
    }

    CFakeManagementProcessor& fake(int index) { return index == 0 ? m_processor : *m_extra.front(); }
    const Paths& paths(int index) const { return m_paths[index]; }

    // Documents, firmware and scripts as SetUp left them; request logs and records emptied.
    void reset()
    {
        for (int i = 0; i < 2; ++i) {
            CFakeManagementProcessor& processor = fake(i);
            processor.clearScripts();
            processor.setEntityTags(CFakeManagementProcessor::StrongEntityTags);
            processor.setTagChurn(CFakeManagementProcessor::NoTagChurn);
            processor.refuseConditionalWrites(0);
            processor.setFirmwareVersion(QStringLiteral("Vyk 4 v2.30"));
            processor.setDocument(m_paths[i].tool, kTool);
            processor.setDocument(m_paths[i].settings, kSettings);
            processor.setDocument(m_paths[i].inventory, kInventory);
            processor.setDocument(m_paths[i].serverSettings, kServerSettings);
            processor.clearRequests();
        }
        m_heard.clear();
        m_heardNodes.clear();
        // Each row stands for a poll of its own: nothing learnt in the row before carries over,
        // a session refused there included.
        m_publisher->processorCache().clear();
        beginPoll();
    }

    // A new poll of the appliance interface reaches the publisher, begun after everything so far.
    void beginPoll()
    {
        const qint64 last = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(CEventWait::until(CScopedEnv::slowedBoundMs(1000),
                                      [last] { return QDateTime::currentMSecsSinceEpoch() > last; }));
        m_publisher->slotPollBegun({}, QDateTime::currentMSecsSinceEpoch());
    }

    void inject(int index, Fault fault)
    {
        CFakeManagementProcessor& processor = fake(index);
        switch (fault) {
        case NoFault:
            break;
        case SessionRefused:
            processor.scriptStatuses("GET", QStringLiteral("/rest/v1/Managers"), {401});
            break;
        case ErrorAnswer:
            // Answered, but not with a version: nothing says the firmware is old.
            processor.scriptStatuses("GET", QStringLiteral("/rest/v1/Managers"), {400});
            break;
        case OldFirmware:
            processor.setFirmwareVersion(QStringLiteral("Vyk 4 v2.10"));
            break;
        case ProviderStuck: {
            processor.setDocument(m_paths[index].tool, kOldTool);
            const QString provider = m_paths[index].tool.left(m_paths[index].tool.lastIndexOf('/'));
            processor.scriptStatuses("DELETE", provider, {400});
            break;
        }
        case SettingsRefused:
            processor.scriptStatuses("PATCH", m_paths[index].settings, QList<int>() << 400 << 400 << 400 << 400);
            break;
        case OrderChanged:
            processor.script("GET", m_paths[index].serverSettings,
                             {CFakeHttpResponse::json(200, QByteArray(kServerSettings))});
            processor.setDocument(m_paths[index].serverSettings,
                                  QByteArray(R"({"BaselineUri":"http://appliance/baselines/2","InstallType":"FirmwareOnly",
                                                 "ForceInstall":false,"InstallState":{"State":"Pending","MessageID":""}})"));
            break;
        }
    }

    // Requests that change something on the processor.
    static QStringList writes(const CFakeManagementProcessor& processor)
    {
        QStringList result;
        for (const QString& line : processor.requestLines()) {
            if (!line.startsWith(QLatin1String("GET ")))
                result.append(line);
        }
        return result;
    }

    QJsonObject settings(int index) const
    {
        return stored(index == 0 ? m_processor : *m_extra.front(), m_paths[index].settings);
    }
    QJsonObject tool(int index) const { return stored(index == 0 ? m_processor : *m_extra.front(), m_paths[index].tool); }
    QJsonObject inventory(int index) const
    {
        return stored(index == 0 ? m_processor : *m_extra.front(), m_paths[index].inventory);
    }

    // (MessageID, MessageArgs) of the AdditionalMessageIDs entries that carry an identifier.
    static QList<QPair<QString, QStringList>> additional(const QJsonObject& settingsDocument)
    {
        QList<QPair<QString, QStringList>> entries;
        for (const QJsonValue& value : settingsDocument.value(QStringLiteral("AdditionalMessageIDs")).toArray()) {
            const QJsonObject object = value.toObject();
            if (object.value(QStringLiteral("MessageID")).toString().isEmpty())
                continue;
            QStringList args;
            for (const QJsonValue& arg : object.value(QStringLiteral("MessageArgs")).toArray())
                args.append(arg.toString());
            entries.append(qMakePair(object.value(QStringLiteral("MessageID")).toString(), args));
        }
        return entries;
    }

    // A node of processor `index` in `state`.
    NodeDataPtr nodeIn(int index, int state)
    {
        NodeDataPtr result = node(address(index + 2), QStringLiteral("esx-%1").arg(index + 1));
        result->m_state = static_cast<CNodeData::nodeStatus>(state);
        result->m_vcenterIp = QStringLiteral("10.1.1.1");
        return result;
    }

    QStringList m_heard;        // completion signals, by name, in order
    NodeDataList m_heardNodes;  // the nodes of the last one

private:
    void listen()
    {
        CRisManager* publisher = m_publisher.get();
        const auto record = [this](const char* name) {
            return [this, name](NodeDataList nodes) {
                m_heard.append(QLatin1String(name));
                m_heardNodes = nodes;
            };
        };
        QObject::connect(publisher, &CRisManager::stageProcessingCompleted, record("staging"));
        QObject::connect(publisher, &CRisManager::signalStagedProcessingCompleted, record("staged"));
        QObject::connect(publisher, &CRisManager::signalStageFailedProcessingCompleted, record("stageFailed"));
        QObject::connect(publisher, &CRisManager::signalStageFailedRecoveryProcessingCompleted,
                         record("stageFailedRecovery"));
        QObject::connect(publisher, &CRisManager::signalDeployingProcessingCompleted, record("deploying"));
        QObject::connect(publisher, &CRisManager::signalDeployProcessingCompleted, record("deployed"));
        QObject::connect(publisher, &CRisManager::signalDeployProcessingRecoveryCompleted, record("deployRecovery"));
        QObject::connect(publisher, &CRisManager::signalActivatingProcessingCompleted, record("activating"));
        QObject::connect(publisher, &CRisManager::signalActivateResultsProcessingCompleted, record("activated"));
        QObject::connect(publisher, &CRisManager::signalStateChangeCompleted, record("stateChange"));
        QObject::connect(publisher, &CRisManager::signalUpdateRISForSyncProcessingCompleted,
                         [this] { m_heard.append(QStringLiteral("sync")); });
    }

    Paths m_paths[2];
};

#endif
