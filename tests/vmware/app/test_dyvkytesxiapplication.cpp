// The service as a program: start-up and the single-instance rule, the schema-only run, the
// command queue answering the front end, stop and deregister through the quit path; and the
// wiring of the components, checked against the classes themselves.
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QMap>
#include <QRegularExpression>
#include <QTimer>

#include <sqlite3.h>

#include "commandinterface.h"
#include "dyvkytesxiapplication.h"
#include "jobmanager.h"
#include "metatypes.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "rismanager.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"
#include "vmware/app/servicetestutil.h"

namespace {

const QString kReady = QStringLiteral("First signal is emitted to trigger the polling interval");
const QString kClosing = QStringLiteral("Closing esxi application");

QStringList tablesOf(const QString& databaseFile)
{
    QStringList tables;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(databaseFile).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return tables;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            tables << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return tables;
}

bool storeNode(const QString& id, const QString& address, int state)
{
    CNodeData node;
    node.amm(QStringLiteral("node_id"), id);
    node.amm(QStringLiteral("node_ip"), address);
    node.amm(QStringLiteral("node_state"), state);
    node.amm(QStringLiteral("node_qom_id"), QStringLiteral("NA"));
    return node.save(-1, QString()) > 0;
}

QString withoutSpace(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral("\\s")));
}

QString requestOf(int commandIndex)
{
    return CCommandClient::buildRequest(commandIndex, {});
}

} // namespace

// ---- start-up, single instance and the quit path ----

TEST_F(ServiceProcessTest, CreateSchemaCreatesEveryTableAndLeavesThroughTheQuitPath)
{
    QProcess* service = startService({QStringLiteral("first"), QStringLiteral("-CreateSchema"), QStringLiteral("last")});
    EXPECT_EQ(waitForExit(service), 1);

    const QStringList tables = tablesOf(databaseFile());
    for (const char* table : {"CCommandData", "CNodeData", "CManagerData", "CVcenterServerData", "CTessuraApplianceData",
                              "CNodeCommonSettings", "CJobEntry"}) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(tables.contains(QLatin1String(table))) << tables.join(QLatin1Char(',')).toStdString();
    }
    const QString log = logText();
    // Long records are broken into lines of 100 characters: compare without the white space.
    const QString arguments = QStringLiteral("Commands are %1, first, -CreateSchema, last").arg(serviceProgram());
    EXPECT_TRUE(withoutSpace(log).contains(withoutSpace(arguments))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("createschema executed, exit the service.")));
    EXPECT_TRUE(log.contains(kClosing));
    // No component was created and no poll started.
    EXPECT_FALSE(log.contains(QStringLiteral("Polling Interval Reached")));
    EXPECT_FALSE(QFile::exists(pidFile()));
}

TEST_F(ServiceProcessTest, SecondStartIsRefusedAndLeavesTheRunningInstancesPidFileAlone)
{
    QProcess* first = startServiceAndWait();
    const QString firstPid = QString::number(first->processId());
    ASSERT_EQ(pidFileText(), firstPid);

    QProcess* second = startService();
    EXPECT_EQ(waitForExit(second), 1);
    EXPECT_TRUE(QString::fromUtf8(second->readAllStandardOutput())
                    .contains(QStringLiteral("Another Instance of KYT ESXi service is running already")));
    EXPECT_EQ(pidFileText(), firstPid);
    EXPECT_EQ(first->state(), QProcess::Running);
    // Only the running instance ever started its sequence.
    EXPECT_EQ(logText().count(kReady), 1);

    EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}), 0);
    EXPECT_EQ(waitForExit(first), 1);
}

TEST_F(ServiceProcessTest, FailedStartUpEndsTheProcessInsteadOfIdling)
{
    // A plain file where the database folder belongs: the database cannot be set up.
    QDir().mkpath(rootPath(QStringLiteral("/var/tmp/kytesxi")));
    QFile blocker(databaseFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QProcess* service = startService();
    EXPECT_EQ(waitForExit(service), 1);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Initializing the database failed"))) << log.toStdString();
    EXPECT_TRUE(log.contains(kClosing));
    EXPECT_FALSE(log.contains(kReady));
    EXPECT_FALSE(QFile::exists(pidFile()));
}

TEST_F(ServiceProcessTest, StopIsAnsweredAndEndsTheServiceCleanly)
{
    QProcess* service = startServiceAndWait();
    // Let the poll cycle run through the components twice, so its queued signals have travelled.
    ASSERT_TRUE(waitForLog(QStringLiteral("Polling operation is complete"), 2)) << logText().toStdString();

    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("Service stopped successfully"))) << output.toStdString();
    EXPECT_EQ(waitForExit(service), 1);
    EXPECT_FALSE(QFile::exists(pidFile()));

    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("No nodes available, signal to set the service state as stopped is completed")));
    EXPECT_LT(log.indexOf(QStringLiteral("set stop service completed")), log.indexOf(kClosing));
    // Every connection resolved and every queued argument type was known.
    for (const char* warning : {"No such signal", "No such slot", "Cannot queue arguments"}) {
        SCOPED_TRACE(warning);
        EXPECT_FALSE(log.contains(QLatin1String(warning))) << log.toStdString();
    }
}

TEST_F(ServiceProcessTest, DeregisterIsAnsweredAndEndsTheService)
{
    QProcess* service = startServiceAndWait();
    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("deregister")}, &output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("Provider deregistered succesfully"))) << output.toStdString();
    EXPECT_EQ(waitForExit(service), 1);
    EXPECT_FALSE(QFile::exists(pidFile()));
}

// ---- commands ----

TEST_F(ServiceProcessTest, StatusAndSetAreAnswered)
{
    ASSERT_TRUE(openDatabase());
    ASSERT_TRUE(storeNode(QStringLiteral("esx-1"), QStringLiteral("10.0.0.1"), CNodeData::NODE_PENDING));
    startServiceAndWait();

    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("\"nodecount\": 1"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("\"Host Header\": \"Host ID : esx-1\"")));
    EXPECT_TRUE(output.contains(QStringLiteral("\"Node Summary\": \"1 number of nodes, 1 Pending\"")));
    EXPECT_TRUE(output.contains(QStringLiteral("\"Mode of Operation\": \"autodeploy\"")));

    EXPECT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("AUTODEPLOYREBOOT")}, &output), 0);
    EXPECT_EQ(output.trimmed(), QStringLiteral("Set Mode: autodeployreboot"));
    EXPECT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeployreboot")}, &output), 0);
    EXPECT_EQ(output.trimmed(), QStringLiteral("Mode already set to autodeployreboot"));
    EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("\"Mode of Operation\": \"autodeployreboot\""))) << output.toStdString();

    // The front end's row carries the credentials enciphered; the service reads them as such.
    QFile passwordFile(rootPath(QStringLiteral("/password")));
    ASSERT_TRUE(passwordFile.open(QIODevice::WriteOnly));
    passwordFile.write("not-in-the-clear\n");
    passwordFile.close();
    EXPECT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--vcenter-ip"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--vcenter-user"), QStringLiteral("administrator"),
                           QStringLiteral("--vcenter-password-file"), passwordFile.fileName()},
                          &output),
              1);
    EXPECT_TRUE(output.contains(QStringLiteral("Failed to add or update vCenter host and credentials."))) << output.toStdString();
    bool ok = false;
    const HIntentList rows =
        CHIntent::all(QStringLiteral("CCommandData"), ok, 0, 1, QStringLiteral("h_id"), false);
    ASSERT_EQ(rows.size(), 1);
    const QString request = rows.first()->gs(QStringLiteral("command_request"), ok);
    EXPECT_FALSE(request.contains(QStringLiteral("not-in-the-clear")));
    EXPECT_FALSE(request.contains(QStringLiteral("administrator")));
    EXPECT_FALSE(logText().contains(QStringLiteral("not-in-the-clear")));
}

TEST_F(ServiceProcessTest, UnreadableRowsAreCompletedWithAnErrorAndTheQueueGoesOn)
{
    ASSERT_TRUE(openDatabase());
    startServiceAndWait();

    struct Case {
        const char* request;
        int returnCode;
        const char* response;
    };
    const Case cases[] = {
        {"this is not JSON", 1, "Command request is not valid JSON"},
        {"", 1, "Command request is not valid JSON"},
        {"{\"parameters\":{}}", 1, "Command request has no integer \"command_index\""},
        {"{\"command_index\":\"eight\"}", 1, "Command request has no integer \"command_index\""},
    };
    QList<qlonglong> ids;
    for (const Case& c : cases)
        ids << writeRow(QString::fromUtf8(c.request));
    const qlonglong statusRow = writeRow(requestOf(8));
    ASSERT_GT(statusRow, 0);

    const HSharedPtr status = answerOf(statusRow);
    ASSERT_FALSE(status.isNull()) << logText().toStdString();
    bool ok = false;
    EXPECT_EQ(status->gi(QStringLiteral("returncode"), ok), 0);
    EXPECT_FALSE(status->gh(QStringLiteral("nodereport"), ok).isNull());

    for (int i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].request);
        const HSharedPtr answer = answerOf(ids.at(i));
        ASSERT_FALSE(answer.isNull());
        EXPECT_EQ(answer->gi(QStringLiteral("returncode"), ok), cases[i].returnCode);
        EXPECT_EQ(answer->gs(QStringLiteral("response"), ok), QString::fromUtf8(cases[i].response));
    }

    // An index the service does not know is completed with an empty answer.
    const qlonglong unsupported = writeRow(requestOf(5));
    QString text = QStringLiteral("unset");
    EXPECT_TRUE(CCommandClient::waitForAnswer(unsupported, kAnswerBoundMs, text));
    EXPECT_TRUE(text.isEmpty());
}

TEST_F(ServiceProcessTest, RowsLeftInProgressAreCompletedAtStartUpAndNeverRunAgain)
{
    ASSERT_TRUE(openDatabase());
    // A stop that a killed service had taken but not answered, and a status still waiting.
    const qlonglong interrupted = writeRow(requestOf(4), CCommandData::STATUS_INPROGRESS);
    const qlonglong waiting = writeRow(requestOf(8));
    ASSERT_GT(interrupted, 0);
    ASSERT_GT(waiting, 0);

    QProcess* service = startServiceAndWait();
    const HSharedPtr status = answerOf(waiting);
    ASSERT_FALSE(status.isNull());
    bool ok = false;
    EXPECT_EQ(status->gi(QStringLiteral("returncode"), ok), 0);

    const HSharedPtr answer = answerOf(interrupted);
    ASSERT_FALSE(answer.isNull());
    EXPECT_EQ(answer->gi(QStringLiteral("returncode"), ok), 1);
    EXPECT_EQ(answer->gs(QStringLiteral("response"), ok), QStringLiteral("Command interrupted by service restart"));
    // The stop was not carried out.
    EXPECT_EQ(service->state(), QProcess::Running);
    EXPECT_FALSE(logText().contains(QStringLiteral("Signalling to set service state as stopped")));
}

TEST_F(ServiceProcessTest, StopIsRefusedWhileANodeIsInTheMiddleOfADeployment)
{
    ASSERT_TRUE(openDatabase());
    // State 9 shows as "Installing" although it is not one of the deployment's working states.
    ASSERT_TRUE(storeNode(QStringLiteral("esx-1"), QStringLiteral("10.0.0.1"), CNodeData::NODE_PENDING));
    ASSERT_TRUE(storeNode(QStringLiteral("esx-2"), QStringLiteral("10.0.0.2"), CNodeData::NODE_INSTALL_SUCCESS));
    QProcess* service = startServiceAndWait();

    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output), 1);
    EXPECT_TRUE(output.contains(QStringLiteral(
        "Service cannot be stopped as following nodes are in staging/installing/activating state.\n10.0.0.2")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Return code 13")));
    EXPECT_FALSE(output.contains(QStringLiteral("10.0.0.1")));

    // The service runs on and serves the next command.
    EXPECT_EQ(runFrontEnd({QStringLiteral("status")}), 0);
    EXPECT_EQ(service->state(), QProcess::Running);
    EXPECT_EQ(pidFileText(), QString::number(service->processId()));
}

// ---- wiring ----

namespace {

QString classOf(const QObject* object)
{
    return object ? QLatin1String(object->metaObject()->className()) : QStringLiteral("null");
}

// Undoes the connections a test made between the process-wide components, whatever it found.
struct ScopedWires {
    QList<CComponentWiring::SWire> wires;
    ~ScopedWires()
    {
        for (const CComponentWiring::SWire& wire : qAsConst(wires))
            QObject::disconnect(wire.connection);
    }
};

} // namespace

TEST(ApplicationWiringTest, EveryConnectionIsMadeQueuedBetweenTwoObjectsAndEveryQueuedTypeIsRegistered)
{
    registerMetaTypes();
    auto* app = qobject_cast<CDYVKYTESXiApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr) << "the service's tests run under its application object";
    const int before = app->wiring().count();
    const bool made = app->wireComponentsForTest(CCommandInterface::getInstance(), CVcenterInterface::getInstance(),
                                                 CTessuraInterface::getInstance(), CNodeManager::getInstance(),
                                                 CJobManager::getInstance(), CRisManager::getInstance());
    const ScopedWires scoped{app->wiring().wires().mid(before)};
    const QList<CComponentWiring::SWire>& wires = scoped.wires;
    EXPECT_TRUE(made);

    // Who talks to whom, and how often: the 58 links of the components less the 11 by which an
    // object signalled itself, which are direct calls now.
    const QMap<QString, int> expected = {
        {QStringLiteral("CDYVKYTESXiApplication>CCommandInterface"), 1},
        {QStringLiteral("CCommandInterface>CNodeManager"), 2},
        {QStringLiteral("CNodeManager>CCommandInterface"), 3},
        {QStringLiteral("CCommandInterface>CDYVKYTESXiApplication"), 1},
        {QStringLiteral("CDYVKYTESXiApplication>CVcenterInterface"), 1},
        {QStringLiteral("CVcenterInterface>CTessuraInterface"), 1},
        {QStringLiteral("CTessuraInterface>CVcenterInterface"), 1},
        {QStringLiteral("CTessuraInterface>CDYVKYTESXiApplication"), 1},
        {QStringLiteral("CVcenterInterface>CNodeManager"), 1},
        {QStringLiteral("CJobManager>CNodeManager"), 1},
        {QStringLiteral("CNodeManager>CJobManager"), 2},
        {QStringLiteral("CNodeManager>CTessuraInterface"), 5},
        {QStringLiteral("CTessuraInterface>CNodeManager"), 6},
        {QStringLiteral("CNodeManager>CRisManager"), 10},
        {QStringLiteral("CRisManager>CNodeManager"), 9},
        {QStringLiteral("CTessuraInterface>CJobManager"), 1},
        {QStringLiteral("CJobManager>CTessuraInterface"), 1},
    };
    QMap<QString, int> found;
    for (const CComponentWiring::SWire& wire : wires) {
        const QString link = classOf(wire.sender) + QLatin1Char('>') + classOf(wire.receiver);
        SCOPED_TRACE((link + QLatin1Char(' ') + QString::fromLatin1(wire.signal.methodSignature())).toStdString());
        found[link] += 1;
        EXPECT_TRUE(bool(wire.connection));
        EXPECT_EQ(wire.signal.methodType(), QMetaMethod::Signal);
        EXPECT_NE(wire.sender, wire.receiver);
        EXPECT_EQ(wire.type, Qt::QueuedConnection);
        // Every argument crosses threads, so Qt must know its type by the name the signal uses.
        for (const QByteArray& type : wire.signal.parameterTypes()) {
            SCOPED_TRACE(type.toStdString());
            EXPECT_NE(QMetaType::type(type.constData()), QMetaType::UnknownType);
        }
    }
    EXPECT_EQ(wires.size(), 47);
    EXPECT_EQ(found, expected);
}

// ---- waiting with the events served ----

TEST(ApplicationWaitTest, WaitServesQueuedEventsAndTimersOfTheCallingThread)
{
    bool queuedRan = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { queuedRan = true; }, Qt::QueuedConnection);
    CDYVKYTESXiApplication::timeToWait(0);
    EXPECT_TRUE(queuedRan);

    bool timerFired = false;
    QTimer::singleShot(20, [&] { timerFired = true; });
    QElapsedTimer clock;
    clock.start();
    CDYVKYTESXiApplication::timeToWait(100);
    EXPECT_TRUE(timerFired);
    EXPECT_GE(clock.elapsed(), 100);
}
