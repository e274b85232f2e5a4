// Node states to processor status codes, return codes and result words; message identifiers as
// the processor's Settings document receives them; deploy results copied into SystemInventory.
#include <QJsonArray>

#include "constants.h"
#include "dyvtoolssysteminventoryns.h"
#include "risinterface.h"
#include "vmware/publisher/rismanagertestutil.h"

namespace {

// (MessageID, MessageArgs) of one AdditionalMessageIDs entry.
typedef QPair<QString, QStringList> Entry;

// Flattens the array into pairs that compare with ==. A missing array and an empty one both give
// an empty list, and an entry stored as an empty object comes back as Entry("", {}), equal to the
// filler that padded() appends. Array order is kept, since the tests check positions.
QList<Entry> entriesOf(const QJsonObject& settings)
{
    QList<Entry> entries;
    for (const QJsonValue& value : settings.value(QStringLiteral("AdditionalMessageIDs")).toArray()) {
        // An absent MessageArgs reads as an empty argument list here, so the difference between
        // absent and empty is left to AdditionalIdentifiersAreAlwaysTen.
        const QJsonObject object = value.toObject();
        QStringList args;
        for (const QJsonValue& arg : object.value(QStringLiteral("MessageArgs")).toArray())
            args.append(arg.toString());
        entries.append(Entry(object.value(QStringLiteral("MessageID")).toString(), args));
    }
    return entries;
}

// The given entries, then empty ones up to ten.
QList<Entry> padded(QList<Entry> entries)
{
    // One given entry gets nine fillers, two get eight. A longer list passes through uncut, so a
    // row that expects truncation has to spell out its ten entries.
    while (entries.size() < 10)
        entries.append(Entry(QString(), QStringList()));
    return entries;
}

} // namespace

// Adds nothing to the fixture and gives these tests their suite name. The publisher, the fake
// processor and the log they use are inherited.
class RisManagerStatusTest : public RisManagerTest
{
};

// Every state through the three tables. States without a processor status code get a code of
// their own that no engine result shares: they come out as "no code" (1) and "Unknown", never as
// the engine's general failure, which -1 and 255 still mean.
TEST_F(RisManagerStatusTest, StateToStatusCodeToReturnCodeToWord)
{
    // retCode and word are both derived from statusCode, not directly from state, so one row
    // describes a chain of conversions. The word column covers engine results only: state 6 has
    // code 104 and a return code of its own, yet its word is "Unknown".
    struct Row {
        int state;
        int statusCode;
        RetCode retCode;
        const char* word;
    };
    // Taken from the class, so the rows follow if the constant changes. It must stay different
    // from every code in the table, or the hasProcessorStatusCode check below would mix up the two
    // kinds of state.
    const int none = CRisManager::kNoStatusCode;
    const Row rows[] = {
        {0, none, RC_FAILURE, "Unknown"},
        {1, none, RC_FAILURE, "Unknown"}, // Pending
        {2, none, RC_FAILURE, "Unknown"},
        {3, none, RC_FAILURE, "Unknown"},
        {5, none, RC_FAILURE, "Unknown"},
        {6, 104, RC_NODE_STAGED, "Unknown"},
        {7, none, RC_FAILURE, "Unknown"},
        {8, none, RC_FAILURE, "Unknown"},
        {9, 0, RC_ENGINE_SUCCESS, "Success"},
        {10, 1, RC_ENGINE_SUCCESS_REBOOT_REQUIRED, "SuccessRebootRequired"},
        {11, 3, RC_ENGINE_UP_TO_DATE, "UptoDate"},
        {12, 255, RC_ENGINE_GENERAL_FAILURE, "GeneralFailure"},
        {13, 254, RC_ENGINE_BAD_PARAMETER, "BadParameter"},
        {14, 253, RC_COMPONENT_FAILED_TO_DEPLOY, "FailedToRunComponent"},
        {15, 252, RC_ENGINE_FAILED_TO_LAUNCH, "FailedToLaunchJyr"},
        {16, none, RC_FAILURE, "Unknown"},
        {17, none, RC_FAILURE, "Unknown"},
        {18, 106, RC_NODE_ACTIVATED, "Unknown"},
        {19, none, RC_FAILURE, "Unknown"},
        {20, none, RC_FAILURE, "Unknown"},
        {21, 102, RC_NODE_STAGE_FAILED, "Unknown"},
        {22, 103, RC_NODE_INSTALLING, "Unknown"},
        {23, 101, RC_NODE_STAGING, "Unknown"},
        {24, 105, RC_NODE_ACTIVATING, "Unknown"},
        {25, 110, RC_NODE_ACTIVATE_FAILED, "Unknown"},
        {26, none, RC_FAILURE, "Unknown"},
        {27, none, RC_FAILURE, "Unknown"},
        {28, none, RC_FAILURE, "Unknown"},
        {29, 107, RC_NODE_SCHEDULED, "Unknown"},
        {30, 108, RC_NODE_SCHEDULE_DELAYED, "Unknown"},
        {31, 109, RC_NODE_SCHEDULE_FAILED, "Unknown"},
        {32, none, RC_FAILURE, "Unknown"},
        {33, none, RC_FAILURE, "Unknown"},
    };
    for (const Row& row : rows) {
        const auto state = static_cast<CNodeData::nodeStatus>(row.state);
        // The computed code, not the expected one, feeds the next two conversions. State 12, for
        // example, goes to 255, then to RC_ENGINE_GENERAL_FAILURE and "GeneralFailure".
        const int code = m_publisher->convertRISNodeStatusToCode(state);
        EXPECT_EQ(code, row.statusCode) << "state " << row.state;
        // The predicate has to agree with the conversion: false exactly where the conversion gives
        // kNoStatusCode.
        EXPECT_EQ(CRisManager::hasProcessorStatusCode(state), row.statusCode != none) << "state " << row.state;
        EXPECT_EQ(m_publisher->validateCommandResponse(code), row.retCode) << "state " << row.state;
        EXPECT_EQ(m_publisher->convertRISNodeStatusToQString(code), QString::fromLatin1(row.word))
            << "state " << row.state;

        // The same chain for a processor address.
        NodeDataPtr only = node(QStringLiteral("10.9.9.9"), QStringLiteral("esx"));
        only->m_state = state;
        // getNodeStatus finds its node by address among those handed over here, and must return
        // the same return code as the direct chain above, as an int.
        m_publisher->initializeRisMGr({only}, false, false);
        EXPECT_EQ(m_publisher->getNodeStatus(QStringLiteral("10.9.9.9")), int(row.retCode)) << "state " << row.state;
    }
    // The engine's own negative results keep their meaning.
    const QPair<int, RetCode> engine[] = {{-1, RC_ENGINE_GENERAL_FAILURE}, {-2, RC_ENGINE_BAD_PARAMETER},
                                          {-3, RC_COMPONENT_FAILED_TO_DEPLOY}, {-4, RC_ENGINE_FAILED_TO_LAUNCH},
                                          {2, RC_FAILURE}, {111, RC_FAILURE}};
    // The negative results pair with the high codes of the table: -1 means the same as 255, -2 as
    // 254, -3 as 253 and -4 as 252. The values 2 and 111 belong to no row, one in the gap between
    // 1 and 3, the other just past 110, and fall back to RC_FAILURE.
    for (const auto& pair : engine)
        EXPECT_EQ(m_publisher->validateCommandResponse(pair.first), pair.second) << pair.first;
    EXPECT_EQ(m_publisher->convertRISNodeStatusToQString(-1), QStringLiteral("GeneralFailure"));
    EXPECT_EQ(m_publisher->convertRISNodeStatusToQString(-4), QStringLiteral("FailedToLaunchJyr"));

    // No node with the address; a state without code is named in the log.
    EXPECT_EQ(m_publisher->getNodeStatus(QStringLiteral("10.1.1.1")), int(RC_FAILURE));
    // The text was logged while the loop handled the row of state 1. The lookup just above finds
    // no node and so has no state to name.
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("is in state 1, which has no processor status code")));
}

// The message identifiers of one processor, as its Settings document holds them afterwards.
TEST_F(RisManagerStatusTest, MessageIdentifiersInTheStoredSettings)
{
    // additionalArgs belongs to additional by index, and codes beyond its end get no arguments.
    // messageId separates null from empty, so a case that expects no write must use QString().
    struct Case {
        const char* name;
        const char* lastStatus;
        bool failedDependencies;
        RetCode main;
        QList<RetCode> additional;
        QStringList mainArgs;
        QList<QStringList> additionalArgs;
        QString engineId;
        QString messageId;        // null: Settings untouched
        QList<Entry> expected;    // empty: AdditionalMessageIDs untouched
    };
    // In the install case the engine identifier and eleven codes compete for ten places: the
    // identifier goes first, nine codes follow and the last two RC_SUCCESS are dropped. Repeated
    // codes are kept, and the second DYVJYRDeploymentFailed has no arguments because they go by
    // position, not by code. The lower-case "activated" shows that the status is compared without
    // regard to case.
    const QList<Case> cases = {
        {"stage failed, one code", "StageFailed", false, RC_PROVIDER_VERSION_MODE_MISMATCH, {}, {}, {}, QString(),
         QStringLiteral("ProviderVersionModeMismatch"),
         padded({Entry(QStringLiteral("ProviderVersionModeMismatch"), {})})},
        {"activated with failed dependencies", "activated", true, RC_SUCCESS, {}, {}, {}, QString(),
         QStringLiteral("Success"),
         padded({Entry(QStringLiteral("FailedDependencyComponent"), {}), Entry(QStringLiteral("Success"), {})})},
        {"activated without failed dependencies", "Activated", false, RC_SUCCESS, {}, {}, {}, QString(),
         QStringLiteral("Success"), {}},
        {"staging: message only", "Staging", true, RC_SUCCESS, {}, {}, {}, QString(), QStringLiteral("Success"), {}},
        {"install failed: engine identifier first, nine codes kept", "InstallFailed", false,
         RC_COMPONENT_FAILED_TO_DEPLOY,
         {RC_DYVJYR_DEPLOYMENT_FAILED, RC_REBOOT_COMMAND_EXECUTION_FAILED, RC_DEPLOYED_IN_AUTO_MODE,
          RC_FAILED_DEPENDENCY_COMPONENT, RC_SUCCESS, RC_PROVIDER_VERSION_MODE_MISMATCH, RC_DYVJYR_DEPLOYMENT_FAILED,
          RC_REBOOT_COMMAND_EXECUTION_FAILED, RC_DEPLOYED_IN_AUTO_MODE, RC_SUCCESS, RC_SUCCESS},
         {QStringLiteral("nic-driver")},
         {{QStringLiteral("a1")}, {}, {QStringLiteral("c1"), QStringLiteral("c2")}},
         QStringLiteral("JYR0042"), QStringLiteral("ComponentFailedToDeploy"),
         {Entry(QStringLiteral("JYR0042"), {}), Entry(QStringLiteral("DYVJYRDeploymentFailed"), {QStringLiteral("a1")}),
          Entry(QStringLiteral("RebootCommandExecutionFailed"), {}),
          Entry(QStringLiteral("DeployedInAutoMode"), {QStringLiteral("c1"), QStringLiteral("c2")}),
          Entry(QStringLiteral("FailedDependencyComponent"), {}), Entry(QStringLiteral("Success"), {}),
          Entry(QStringLiteral("ProviderVersionModeMismatch"), {}), Entry(QStringLiteral("DYVJYRDeploymentFailed"), {}),
          Entry(QStringLiteral("RebootCommandExecutionFailed"), {}), Entry(QStringLiteral("DeployedInAutoMode"), {})}},
        {"arguments alone add the main code", "Scheduled", false, RC_REBOOT_COMMAND_EXECUTION_FAILED, {},
         {QStringLiteral("esx-7")}, {{}}, QString(), QStringLiteral("RebootCommandExecutionFailed"),
         padded({Entry(QStringLiteral("RebootCommandExecutionFailed"), {QStringLiteral("esx-7")})})},
        {"code without identifier writes nothing", "StageFailed", true, RC_OK, {RC_SUCCESS}, {}, {}, QStringLiteral("J"),
         QString(), {}},
    };
    const Paths paths = prepare(m_processor, true);
    for (const Case& c : cases) {
        // Restored for each case, so that "Before" and the empty array reveal whether anything was
        // written. RequestStatus stays "Staging" throughout, because the choice of what to write
        // follows setLastStatus, not this stored value.
        m_processor.setDocument(paths.settings,
                                R"({"RequestStatus":"Staging","MessageID":"Before","AdditionalMessageIDs":[],
                                    "OperationMode":"Online"})");
        // The flag matters for an activated node, where it puts FailedDependencyComponent ahead of
        // the main code. The "Staging" case sets it too and still gets no additional entries.
        m_processor.setDocument(paths.inventory,
                                c.failedDependencies ? R"({"HasFailedDependencies":true})"
                                                     : R"({"HasFailedDependencies":false})");
        // A new adapter per case, made after the documents are reset, so that no case works on
        // what an earlier one had read.
        auto ris = adapter();
        CRISInterface risInterface(*ris);
        // Must come before setMessageID, which decides by this status whether additional
        // identifiers are written.
        m_publisher->setLastStatus(QString::fromLatin1(c.lastStatus));
        // Drops the requests of the setup, so that the lines checked below come from setMessageID
        // alone.
        m_processor.clearRequests();
        RetCode main = c.main;
        m_publisher->setMessageID(risInterface, main, c.additional, c.mainArgs, c.additionalArgs, c.engineId);

        const QJsonObject settings = stored(m_processor, paths.settings);
        EXPECT_EQ(settings.value(QStringLiteral("MessageID")).toString(),
                  c.messageId.isNull() ? QStringLiteral("Before") : c.messageId)
            << c.name;
        EXPECT_EQ(entriesOf(settings), c.expected) << c.name;
        const QStringList lines = m_processor.requestLines();
        if (c.messageId.isNull()) {
            // Without an identifier not even a read is sent. Leaving the case here also keeps
            // lines.last() below from running on an empty list.
            EXPECT_TRUE(lines.isEmpty()) << c.name;
            continue;
        }
        // The state goes on to the appliance's server settings last, read afresh first.
        const int read = lines.lastIndexOf(QStringLiteral("GET ") + paths.serverSettings);
        EXPECT_GT(read, lines.indexOf(QStringLiteral("PATCH ") + paths.settings)) << c.name;
        EXPECT_TRUE(lines.last().endsWith(paths.serverSettings)) << c.name << ": " << lines.last().toStdString();
    }
}

TEST_F(RisManagerStatusTest, AdditionalIdentifiersAreAlwaysTen)
{
    QList<RetCode> none;
    // No codes and no engine identifier still give ten objects.
    EXPECT_EQ(m_publisher->getAdditionalMessageIdsPtr(none, {}, QString()).size(), 10);
    QList<RetCode> many;
    // Twelve codes and the engine identifier make thirteen candidates for ten places.
    for (int i = 0; i < 12; ++i)
        many.append(RC_SUCCESS);
    const auto objects = m_publisher->getAdditionalMessageIdsPtr(many, {}, QStringLiteral("JYR1"));
    ASSERT_EQ(objects.size(), 10);
    bool ok = false;
    EXPECT_EQ(objects.first()->gs(QStringLiteral("MessageID"), ok), QStringLiteral("JYR1"));
    // The tenth object is a real code, not a filler: the surplus is cut from the end.
    EXPECT_EQ(objects.last()->gs(QStringLiteral("MessageID"), ok), QStringLiteral("Success"));
    // An entry without arguments has no MessageArgs member at all, rather than an empty array.
    EXPECT_FALSE(objects.last()->hasMember(QStringLiteral("MessageArgs")));
}

// The deploy results of the last node with the address, and the word of its state.
TEST_F(RisManagerStatusTest, InventoryResultsComeFromTheLastNodeOfTheAddress)
{
    // Both nodes share the address and differ in their values, so each result tells which node it
    // came from: a component count of 3 would mean the first.
    NodeDataPtr first = node(QStringLiteral("10.0.0.8"), QStringLiteral("esx-a"));
    first->m_state = CNodeData::NODE_INSTALL_SUCCESS;
    first->m_componentCount = 3;
    NodeDataPtr second = node(QStringLiteral("10.0.0.8"), QStringLiteral("esx-b"));
    second->m_state = CNodeData::NODE_INSTALL_COMPONENT_FAILED;
    second->m_hasOmittedComponents = true;
    second->m_rebootRequired = QStringLiteral("Yes");
    second->m_componentCount = 5;
    second->m_firmwareCompCount = 2;
    second->m_softwareCompCount = 3;
    // One component against a count of 5: the counts are copied from the node's fields, not worked
    // out from this list.
    HSharedPtr component(new CHIntent());
    component->amm(QStringLiteral("ComponentName"), QStringLiteral("nic"));
    component->amm(QStringLiteral("DeploymentResult"), QStringLiteral("FailedToRunComponent"));
    second->m_deployedComponents = {component};
    // The order matters, as the later node of the same address supplies the results.
    m_publisher->initializeRisMGr({first, second}, false, false);

    CDYVToolsSystemInventoryNS inventory;
    m_publisher->getInventoryResultsData(QStringLiteral("10.0.0.8"), inventory);
    // Checked through the JSON text, so that member names and value types are tested as they are
    // serialized.
    const QJsonObject json = QJsonDocument::fromJson(inventory.toJsonFromHIntent().toUtf8()).object();
    // The word comes from the state by way of its status code, 253 in the table of the first test.
    EXPECT_EQ(json.value(QStringLiteral("NodeStatus")).toString(), QStringLiteral("FailedToRunComponent"));
    EXPECT_EQ(json.value(QStringLiteral("HasOmittedComponents")).toBool(), true);
    EXPECT_EQ(json.value(QStringLiteral("RebootRequiredAfterDeploy")).toString(), QStringLiteral("Yes"));
    EXPECT_EQ(json.value(QStringLiteral("ComponentCount")).toInt(), 5);
    EXPECT_EQ(json.value(QStringLiteral("FirmwareComponentCount")).toInt(), 2);
    EXPECT_EQ(json.value(QStringLiteral("SoftwareAndDriverComponentCount")).toInt(), 3);
    EXPECT_EQ(json.value(QStringLiteral("ComponentInventory")).toArray().size(), 1);

    // A state with no engine result has no result word.
    second->m_state = CNodeData::NODE_PENDING;
    // The node is changed after the handover without a new initializeRisMGr, so the publisher must
    // share the node and read its state at the time of the call. The inventory is reused, so the
    // earlier word has to be overwritten, not kept.
    m_publisher->getInventoryResultsData(QStringLiteral("10.0.0.8"), inventory);
    bool ok = false;
    EXPECT_EQ(inventory.gs(QStringLiteral("NodeStatus"), ok), QStringLiteral("Unknown"));
}
