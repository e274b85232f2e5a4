// The set command and the status report through the real service and front end, with the
// appliance and vCenter fakes on loopback: what is stored, what is answered, what is refused.

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <memory>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include "clients/napitestutil.h"
#include "commanddata.h"
#include "dbconnection.h"
#include "dyvkytesxiapplication.h"
#include "fakeappliance.h"
#include "fakehttpserver.h"
#include "faketls.h"
#include "fakevcenter.h"
#include "global.h"
#include "managerdata.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "retcode.h"
#include "vmware/app/servicetestutil.h"
#include "vcenterserverdata.h"

namespace {

const QString kApplianceUser = QStringLiteral("Administrator");
const QString kAppliancePassword = QStringLiteral("appliance-secret-31");
const QString kVcenterUser = QStringLiteral("administrator@vsphere.local");
const QString kVcenterPassword = QStringLiteral("vcenter-secret-47");
const QString kApplianceAddress = QStringLiteral("127.0.0.1");
const QString kVcenterAddress = QStringLiteral("127.0.0.2");

const QString kVcenterRefused = QStringLiteral("Failed to add or update vCenter host and credentials as some nodes are "
                                               "in staging/staged/installing/activating state.");
const QString kApplianceRefused = QStringLiteral("Failed to add or update management host and credentials as some "
                                                 "nodes are in staging/staged/installing/activating state");

QString registryResolution(const QString& messageId)
{
    QFile file(QStringLiteral(KYTESXI_BINARY_DIR "/schemas/KYTRegistryEN.json"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QStringLiteral("Messages"))
        .toObject()
        .value(messageId)
        .toObject()
        .value(QStringLiteral("Resolution"))
        .toString();
}

} // namespace

class SetAndStatusTest : public ServiceProcessTest
{
protected:
    // Stops the service with SIGTERM, expecting it to end within `boundMs` with its clean-up
    // (no thread left behind); what it logged from then on comes back without white space.
    QString stopWithItsCleanUp(QProcess* service, int boundMs)
    {
        const int logSizeBefore = logText().size();
        EXPECT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGTERM), 0);
        const int exitStatus = waitForExit(service, boundMs);
        EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped) << "not ended within the quit wait and a second";
        if (exitStatus == -1)
            (void)waitForExit(service);
        const QString stopLog = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_TRUE(stopLog.contains(QStringLiteral("Closingesxiapplication")));
        EXPECT_FALSE(stopLog.contains(QStringLiteral("stillrun"))) << stopLog.toStdString();
        return stopLog;
    }

    void SetUp() override
    {
        ServiceProcessTest::SetUp();
        clearProxyEnvironment();
        // Every peer is reached on one port: the vCenter fake takes the appliance fake's port on
        // another loopback address.
        bool started = false;
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            m_appliance.reset(new CFakeAppliance());
            m_vcenter.reset(new CFakeVcenter());
            started = m_appliance->start(QHostAddress(kApplianceAddress))
                      && m_vcenter->start(QHostAddress(kVcenterAddress), m_appliance->port());
        }
        ASSERT_TRUE(started) << CFakeTls::files().error.toStdString();
        m_appliance->setCredentials(kApplianceUser, kAppliancePassword);
        m_vcenter->setCredentials(kVcenterUser, kVcenterPassword);
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_CA_FILE"), CFakeTls::files().caCertificate);
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_PEER_PORT"), QString::number(m_appliance->port()));
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TLS_INSECURE"), QString());
        writeFile(QStringLiteral("/appliance-password"), kAppliancePassword);
        writeFile(QStringLiteral("/vcenter-password"), kVcenterPassword);
        writeFile(QStringLiteral("/wrong-password"), QStringLiteral("not-the-password"));
    }

    void writeFile(const QString& name, const QString& line)
    {
        QFile file(rootPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(line.toUtf8() + '\n');
    }

    QStringList vcenterArguments(const QString& address, const QString& passwordFile = QStringLiteral("/vcenter-password"))
    {
        return {QStringLiteral("--vcenter-ip"), address, QStringLiteral("--vcenter-user"), kVcenterUser,
                QStringLiteral("--vcenter-password-file"), rootPath(passwordFile)};
    }

    QStringList applianceArguments(const QString& address,
                                   const QString& passwordFile = QStringLiteral("/appliance-password"))
    {
        return {QStringLiteral("--appliance-ip"), address, QStringLiteral("--appliance-user"), kApplianceUser,
                QStringLiteral("--appliance-password-file"), rootPath(passwordFile)};
    }

    int set(const QStringList& arguments, QString* output)
    {
        return runFrontEnd(QStringList{QStringLiteral("set")} + arguments, output, 60);
    }

    QJsonObject statusReport()
    {
        QString output;
        EXPECT_EQ(runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output), 0) << output.toStdString();
        return QJsonDocument::fromJson(output.toUtf8()).object();
    }

    static HSharedPtr storedVcenter()
    {
        bool ok = false;
        return CHIntent::findOne(QStringLiteral("CVcenterServerData"), ok, QStringLiteral("vcenter_id"),
                                 QLatin1String(CVcenterServerData::DEFAULT_ID));
    }

    static HSharedPtr storedAppliance()
    {
        bool ok = false;
        return CHIntent::findOne(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                 QLatin1String(CManagerData::TYPE_TESSURA));
    }

    static bool storeNode(const QString& id, int state, const std::function<void(CNodeData&)>& fill = {})
    {
        CNodeData node;
        node.amm(QStringLiteral("node_id"), id);
        node.amm(QStringLiteral("node_ip"), QStringLiteral("10.1.0.%1").arg(state));
        node.amm(QStringLiteral("node_state"), state);
        node.amm(QStringLiteral("node_qom_id"), QStringLiteral("bl-%1").arg(state));
        node.amm(QStringLiteral("node_qom_uri"), QStringLiteral("/rest/firmware-drivers/bl-%1").arg(state));
        node.amm(QStringLiteral("node_qom_version"), QStringLiteral("2026.12.%1").arg(state));
        if (fill)
            fill(node);
        return node.save(-1, QString()) > 0;
    }

    // Waits until the log holds the text, white space left out on both sides: the logger breaks
    // a long record into lines and trims each piece.
    bool waitForLogWithoutSpace(const QString& text, int boundMs = kStartBoundMs) const
    {
        const auto squeezed = [](QString value) { return value.remove(QRegularExpression(QStringLiteral("\\s"))); };
        const QString wanted = squeezed(text);
        const QDeadlineTimer deadline = boundWithinBudget(boundMs);
        while (!squeezed(logText()).contains(wanted)) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(10);
        }
        return true;
    }

    // A key file of its own for the service and the front end, as KYTESXI_KEY_FILE names it.
    QString writeKeyFile(const QByteArray& key)
    {
        const QString path = rootPath(QStringLiteral("/credential.key"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(key + '\n') == key.size() + 1);
        return path;
    }

    // Starts the service again and waits for this start's sequence to finish (the log already
    // holds the earlier starts' records).
    QProcess* restartServiceAndWait()
    {
        const QString ready = QStringLiteral("First signal is emitted to trigger the polling interval");
        const int before = logText().count(ready);
        QProcess* service = startService();
        EXPECT_TRUE(waitForLog(ready, before + 1));
        return service;
    }

    void stopService(QProcess* service)
    {
        QString output;
        EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output), 0) << output.toStdString();
        EXPECT_EQ(waitForExit(service), 1);
    }

    // The ERROR records of a piece of the log that name `text` (blanks aside: a long record goes
    // on over further lines). Records end with an empty line.
    static int errorRecordsNaming(const QString& log, const QString& text)
    {
        const auto squeezed = [](QString value) { return value.remove(QRegularExpression(QStringLiteral("\\s"))); };
        int count = 0;
        for (const QString& record : log.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
            const QString trimmed = record.trimmed();
            if (trimmed.startsWith(QLatin1String("[ERROR]")) && squeezed(trimmed).contains(squeezed(text)))
                ++count;
        }
        return count;
    }

    std::unique_ptr<CFakeAppliance> m_appliance;
    std::unique_ptr<CFakeVcenter> m_vcenter;
};

TEST_F(SetAndStatusTest, VcenterIsLoginTestedThenStoredEncipheredAndReported)
{
    startServiceAndWait();
    QString output;

    EXPECT_EQ(set(vcenterArguments(kVcenterAddress, QStringLiteral("/wrong-password")), &output), 1);
    EXPECT_EQ(output.section(QLatin1Char('\n'), 0, 0),
              QStringLiteral("Failed to connect to vCenter server. <Incorrect credentials are provided. Please enter "
                             "the correct credentials.>"));
    ASSERT_TRUE(openDatabase());
    EXPECT_TRUE(storedVcenter().isNull()) << "a failed login test stores nothing";

    EXPECT_EQ(set(vcenterArguments(kVcenterAddress), &output), 0);
    EXPECT_EQ(output.trimmed(), QStringLiteral("Successfully added or updated vCenter host and/or credentials."));
    const HSharedPtr row = storedVcenter();
    ASSERT_FALSE(row.isNull());
    bool ok = false;
    EXPECT_EQ(row->gs(QStringLiteral("vcenter_ip"), ok), kVcenterAddress);
    QString plain;
    EXPECT_FALSE(CGlobal::decrypt(row->gs(QStringLiteral("vcenter_password"), ok), plain, QString()));
    EXPECT_EQ(plain, kVcenterPassword);
    EXPECT_NE(row->gs(QStringLiteral("vcenter_password"), ok), kVcenterPassword);

    // A second change updates the one row.
    EXPECT_EQ(set(vcenterArguments(kVcenterAddress), &output), 0);
    ok = false;
    EXPECT_EQ(CHIntent::all(QStringLiteral("CVcenterServerData"), ok, 0, 10, QStringLiteral("h_id"), true).size(), 1);

    const QJsonObject summary = statusReport().value(QStringLiteral("statussummary")).toObject();
    EXPECT_EQ(summary.value(QStringLiteral("vCenter Server")).toString(), kVcenterAddress);
    EXPECT_FALSE(logText().contains(kVcenterPassword));
}

// A vCenter that answers with something the service cannot take is reached: the answer says it
// was refused, not that the vCenter is unreachable.
TEST_F(SetAndStatusTest, AVcenterAnswerThatIsRefusedIsNotCalledUnreachable)
{
    startServiceAndWait();
    m_vcenter->failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::DtdReply);
    QString output;
    EXPECT_EQ(set(vcenterArguments(kVcenterAddress), &output), 1);
    const QString answer = output.section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(answer.startsWith(QStringLiteral("Failed to connect to vCenter server. <vCenter server answered, but "
                                                 "its answer was refused as not acceptable")))
        << answer.toStdString();
    EXPECT_FALSE(answer.contains(QStringLiteral("unreachable"))) << answer.toStdString();
    ASSERT_TRUE(openDatabase());
    EXPECT_TRUE(storedVcenter().isNull());
}

TEST_F(SetAndStatusTest, ApplianceAnswersForGoodWrongAndUnreachable)
{
    startServiceAndWait();
    QString output;
    struct Case {
        const char* name;
        QString address;
        QString passwordFile;
        int code;
        QString answer;
    };
    const Case cases[] = {
        {"wrong password", kApplianceAddress, QStringLiteral("/wrong-password"), 1,
         QStringLiteral("Failed to connect to management host. <Incorrect credentials are provided. Please enter the "
                        "correct credentials.>")},
        // Nothing listens there: the version read, the first request, already fails.
        {"unreachable", QStringLiteral("127.0.0.9"), QStringLiteral("/appliance-password"), 1,
         QStringLiteral("Failed to get X-Api-Version from the management host")},
        {"good", kApplianceAddress, QStringLiteral("/appliance-password"), 0,
         QStringLiteral("Successfully added or updated management host and credentials.")},
    };
    ASSERT_TRUE(openDatabase());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set(applianceArguments(c.address, c.passwordFile), &output), c.code);
        EXPECT_EQ(output.section(QLatin1Char('\n'), 0, 0), c.answer);
        EXPECT_EQ(storedAppliance().isNull(), c.code != 0);
    }
    const QJsonObject summary = statusReport().value(QStringLiteral("statussummary")).toObject();
    EXPECT_EQ(summary.value(QStringLiteral("Management Host URL")).toString(), QStringLiteral("https://127.0.0.1"));
    EXPECT_EQ(summary.value(QStringLiteral("Management Host Status")).toString(), QStringLiteral("ConnectionSuccess"));
}

// The front end enciphers the credentials with the key it reads itself: one run without the
// service's KYTESXI_KEY_FILE is told so, and no peer is sent what the service could not read.
TEST_F(SetAndStatusTest, CredentialsEncipheredWithAnotherKeyAreAnsweredAsSuch)
{
    QTemporaryDir keys;
    ASSERT_TRUE(keys.isValid());
    QFile key(keys.filePath(QStringLiteral("credential.key")));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    ASSERT_EQ(key.write("00112233445566778899aabbccddeeff\n"), 33);
    key.close();
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_KEY_FILE"), key.fileName());
    startServiceAndWait();
    m_extraEnvironment.remove(QStringLiteral("KYTESXI_KEY_FILE")); // the front end keeps the built-in key
    struct Case {
        const char* name;
        QStringList arguments;
        QString failed;
    };
    const Case cases[] = {
        {"vCenter", vcenterArguments(kVcenterAddress),
         QStringLiteral("Failed to add or update vCenter host and credentials.")},
        {"management host", applianceArguments(kApplianceAddress),
         QStringLiteral("Failed to add or update management host and credentials.")},
    };
    ASSERT_TRUE(openDatabase());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString output;
        EXPECT_EQ(set(c.arguments, &output), 1);
        const QString answer = output.section(QLatin1Char('\n'), 0, 0);
        EXPECT_TRUE(answer.startsWith(c.failed + QStringLiteral(" <The credentials could not be deciphered")))
            << answer.toStdString();
        EXPECT_TRUE(answer.contains(QStringLiteral("KYTESXI_KEY_FILE"))) << answer.toStdString();
    }
    EXPECT_TRUE(m_vcenter->logins().isEmpty());
    EXPECT_TRUE(m_appliance->requestLines().isEmpty());
    EXPECT_TRUE(storedVcenter().isNull());
    EXPECT_TRUE(storedAppliance().isNull());

    // With the service's key the same command goes through.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_KEY_FILE"), key.fileName());
    QString output;
    EXPECT_EQ(set(vcenterArguments(kVcenterAddress), &output), 0) << output.toStdString();
    EXPECT_FALSE(storedVcenter().isNull());
}

// A certificate that nothing trusts is the one cause of a failed version read the operator can
// mend: the answer names it and how to trust it; other causes keep the plain answer (above).
TEST_F(SetAndStatusTest, AnUntrustedApplianceCertificateIsNamedWithItsRemedy)
{
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_CA_FILE"), QString());
    startServiceAndWait();
    QString output;
    EXPECT_EQ(set(applianceArguments(kApplianceAddress), &output), 1);
    const QString answer = output.section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(answer.startsWith(QStringLiteral("Failed to get X-Api-Version from the management host. <The "
                                                 "management host's TLS certificate is not trusted")))
        << answer.toStdString();
    EXPECT_TRUE(answer.contains(QStringLiteral("KYTESXI_CA_FILE"))) << answer.toStdString();
    EXPECT_TRUE(answer.contains(QStringLiteral("system trust store"))) << answer.toStdString();
    EXPECT_TRUE(m_appliance->requestLines().isEmpty()) << "nothing is sent to an untrusted appliance";
    EXPECT_TRUE(waitForLog(QStringLiteral("its TLS certificate is not trusted (code 96, "
                                          "RC_APPLIANCE_CERTIFICATE_UNTRUSTED)"),
                           1, kStartBoundMs, true));
    ASSERT_TRUE(openDatabase());
    EXPECT_TRUE(storedAppliance().isNull());
}

// The same for vCenter: an untrusted certificate is not "unreachable over the network", and
// the answer names the setting that trusts its authority.
TEST_F(SetAndStatusTest, AnUntrustedVcenterCertificateIsNamedWithItsRemedy)
{
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_CA_FILE"), QString());
    startServiceAndWait();
    QString output;
    EXPECT_EQ(set(vcenterArguments(kVcenterAddress), &output), 1);
    const QString answer = output.section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(answer.startsWith(QStringLiteral("Failed to connect to vCenter server. <The vCenter server's TLS "
                                                 "certificate is not trusted")))
        << answer.toStdString();
    EXPECT_TRUE(answer.contains(QStringLiteral("KYTESXI_CA_FILE"))) << answer.toStdString();
    EXPECT_FALSE(answer.contains(QStringLiteral("unreachable"))) << answer.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Return code 1"))) << output.toStdString();
    EXPECT_TRUE(m_vcenter->logins().isEmpty()) << "no credentials go to an untrusted vCenter";
    EXPECT_TRUE(waitForLog(QStringLiteral("its TLS certificate is not trusted (code 98, "
                                          "RC_VCENTER_CERTIFICATE_UNTRUSTED, \"VCenterCertificateUntrusted\")"),
                           1, kStartBoundMs, true));
    ASSERT_TRUE(openDatabase());
    EXPECT_TRUE(storedVcenter().isNull());
}

// A peer the service could not reach for a cause of its own set-up is answered with that cause,
// not as a network fault: a name that does not resolve, and a trusted CA bundle that became
// unreadable after the start (the bundle is read again at each request).
TEST_F(SetAndStatusTest, AnUnresolvableNameAndAnUnreadableCaFileAreNamedForWhatTheyAre)
{
    QTemporaryDir trust;
    ASSERT_TRUE(trust.isValid());
    const QString caFile = trust.filePath(QStringLiteral("ca.pem"));
    ASSERT_TRUE(QFile::copy(CFakeTls::files().caCertificate, caFile));
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_CA_FILE"), caFile);
    preloadFakeResolver();
    startServiceAndWait();
    struct Case {
        const char* name;
        bool removeCaFile; // before this case and every later one
        QStringList arguments;
        QString answerStart;
        QStringList named;
    };
    const QString unresolvable = QStringLiteral("kytesxi-test.invalid");
    const Case cases[] = {
        {"vCenter name that does not resolve", false, vcenterArguments(unresolvable),
         QStringLiteral("Failed to connect to vCenter server. <The vCenter server's name"),
         {unresolvable, QStringLiteral("does not resolve")}},
        {"appliance name that does not resolve", false, applianceArguments(unresolvable),
         QStringLiteral("Failed to connect to management host. <The management host's name"),
         {unresolvable, QStringLiteral("does not resolve")}},
        {"vCenter with the CA file gone", true, vcenterArguments(kVcenterAddress),
         QStringLiteral("Failed to connect to vCenter server. <KYTESXI_CA_FILE names"),
         {caFile, QStringLiteral("cannot be read")}},
        {"appliance with the CA file gone", true, applianceArguments(kApplianceAddress),
         QStringLiteral("Failed to connect to management host. <KYTESXI_CA_FILE names"),
         {caFile, QStringLiteral("cannot be read")}},
    };
    ASSERT_TRUE(openDatabase());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.removeCaFile && QFile::exists(caFile)) {
            ASSERT_TRUE(QFile::remove(caFile));
        }
        QString output;
        EXPECT_EQ(set(c.arguments, &output), 1);
        const QString answer = output.section(QLatin1Char('\n'), 0, 0);
        EXPECT_TRUE(answer.startsWith(c.answerStart)) << answer.toStdString();
        for (const QString& text : c.named)
            EXPECT_TRUE(answer.contains(text)) << answer.toStdString();
        EXPECT_FALSE(answer.contains(QStringLiteral("unreachable"))) << answer.toStdString();
        EXPECT_TRUE(storedVcenter().isNull());
        EXPECT_TRUE(storedAppliance().isNull());
    }
    EXPECT_TRUE(m_vcenter->logins().isEmpty());
}

// A resolver that does not answer for the name given is told as such, never as the peer's
// silence. At the demo's pace, vCenter's look-up outlives the client's connect limit (the record
// says that the name was not looked up, and that nothing reached vCenter, not that vCenter took
// no connection), and each endpoint's test outlasts its bound while the name is still looked up
// (the answer says that the name was not looked up in that time, not that the peer did not
// answer). At the service's own pace the test's own look for the cause of the failed connection
// ends first, at its bound (not that the peer is unreachable). Nothing reached either peer, and
// nothing is stored.
TEST_F(SetAndStatusTest, AResolverThatDoesNotAnswerIsNotToldAsThePeersSilence)
{
    preloadFakeResolver();
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_SLOW_MS"), QStringLiteral("120000"));
    struct Case {
        const char* name;
        int scale;
        QStringList arguments;
        QString answerStart;
        QString answerEnd;
        QStringList logged; // the records that tell what happened
        QStringList blames; // what the record or answer must not say (white space aside)
    };
    const QString slowVcenter = QStringLiteral("slow.vcenter.invalid");
    const QString slowAppliance = QStringLiteral("slow.appliance.invalid");
    const QString vcenterNotLookedUp =
        QStringLiteral("- no connection: the name was not looked up within the connect limit for vCenter %1; nothing "
                       "reached it")
            .arg(slowVcenter);
    const QStringList vcenterBlames = {QStringLiteral("vCentertooknonewithintheconnectlimit"),
                                       QStringLiteral("NoanswerfromthevCenter"), QStringLiteral("unreachable")};
    const Case cases[] = {
        {"vCenter", timeScale(20), vcenterArguments(slowVcenter),
         QStringLiteral("Failed to connect to vCenter server. <The vCenter server's name %1 was not looked up within")
             .arg(slowVcenter),
         QStringLiteral("s: the login test timed out.>"),
         {vcenterNotLookedUp, QStringLiteral("The login test of vCenter %1 did not end within").arg(slowVcenter)},
         vcenterBlames},
        {"management host", timeScale(20), applianceArguments(slowAppliance),
         QStringLiteral("Failed to connect to management host. <The management host's name %1 was not looked up "
                        "within")
             .arg(slowAppliance),
         QStringLiteral("s: the test timed out.>"),
         {QStringLiteral("The test of management host %1 did not end within").arg(slowAppliance)},
         {QStringLiteral("Noanswerfromthemanagementhost"), QStringLiteral("unreachable")}},
        {"vCenter at the service's own pace", 1, vcenterArguments(slowVcenter),
         QStringLiteral("Failed to connect to vCenter server. <The vCenter server's name %1 was not looked up within "
                        "30 s: this machine's resolver did not answer.")
             .arg(slowVcenter),
         QStringLiteral("or give the IP address.>"),
         {vcenterNotLookedUp,
          QStringLiteral("The name %1 was not looked up within 30000 ms: the resolver did not answer").arg(slowVcenter)},
         vcenterBlames},
    };
    ASSERT_TRUE(openDatabase());
    QProcess* service = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (service)
            stopService(service);
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(c.scale));
        service = restartServiceAndWait();
        const int logSizeBefore = logText().size();
        QString output;
        // At its own pace the test may take up to its bound of 90 s.
        EXPECT_EQ(runFrontEnd(QStringList{QStringLiteral("set")} + c.arguments, &output, 150), 1) << output.toStdString();
        const QString answer = output.section(QLatin1Char('\n'), 0, 0);
        EXPECT_TRUE(answer.startsWith(c.answerStart)) << answer.toStdString();
        EXPECT_TRUE(answer.endsWith(c.answerEnd)) << answer.toStdString();
        const auto squeezed = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };
        const QString log = squeezed(logText().mid(logSizeBefore));
        for (const QString& record : c.logged)
            EXPECT_TRUE(log.contains(squeezed(record))) << record.toStdString() << ": " << log.toStdString();
        for (const QString& blame : c.blames) {
            EXPECT_FALSE(log.contains(blame)) << blame.toStdString() << ": " << log.toStdString();
            EXPECT_FALSE(squeezed(answer).contains(blame)) << answer.toStdString();
        }
        // One event, one ERROR: the login request's, which says that the name was not looked up.
        if (c.arguments == vcenterArguments(slowVcenter)) {
            EXPECT_EQ(errorRecordsNaming(logText().mid(logSizeBefore), slowVcenter), 1) << log.toStdString();
        }
        EXPECT_TRUE(storedVcenter().isNull());
        EXPECT_TRUE(storedAppliance().isNull());
    }
    EXPECT_TRUE(m_vcenter->logins().isEmpty());
    EXPECT_EQ(m_appliance->http().requestCount(), 0);
}

// The proxy the service's environment names for its HTTPS requests is chosen as libcurl chooses
// it: a variable set but empty ("https_proxy=") leaves the choice to the next one ("ALL_PROXY").
// The management host is given by a name only the proxy resolves. Where the proxy's name does not
// resolve, or the resolver does not answer for it (at the demo's pace the test reaches its bound
// meanwhile), the answer names the proxy, not the management host, and nothing reached either;
// where it resolves, the test goes through the proxy and the management host is stored by name.
TEST_F(SetAndStatusTest, TheProxyAfterAnEmptyVariableCarriesTheSetAndAFailureOfItsNameNamesIt)
{
    CFakeHttpServer proxy(CFakeHttpServer::OwnThread);
    ASSERT_TRUE(proxy.listen());
    const QString applianceName = QStringLiteral("appliance.only-proxy.invalid");
    proxy.setForwardProxy({{applianceName, QHostAddress(kApplianceAddress)}});
    preloadFakeResolver();
    const QString goodProxy = QStringLiteral("proxy.kytesxi.invalid");
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_HOSTS"), goodProxy + QStringLiteral("=127.0.0.1"));
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_SLOW_MS"), QStringLiteral("120000"));
    // The fakes' certificate names localhost, not the name given.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TLS_INSECURE"), QStringLiteral("1"));
    m_extraEnvironment.insert(QStringLiteral("https_proxy"), QString());
    struct Case {
        const char* name;
        QString proxyName;
        int scale;
        int exitStatus;
        QString answerStart;
        QString named;
    };
    const Case cases[] = {
        {"a proxy name that does not resolve", QStringLiteral("gone.proxy.invalid"), timeScale(), 1,
         QStringLiteral("Failed to connect to management host. <The name gone.proxy.invalid of the proxy that the "
                        "service's environment names for the management host"),
         QStringLiteral("does not resolve to an address, and nothing reached the management host.")},
        {"a resolver that does not answer for the proxy's name", QStringLiteral("slow.proxy.invalid"), timeScale(20),
         1,
         QStringLiteral("Failed to connect to management host. <The name slow.proxy.invalid of the proxy that the "
                        "service's environment names for the management host was not looked up within"),
         QStringLiteral("and nothing reached the management host: the test timed out.>")},
        {"a proxy that resolves", goodProxy, timeScale(), 0,
         QStringLiteral("Successfully added or updated management host and credentials."), QString()},
    };
    ASSERT_TRUE(openDatabase());
    QProcess* service = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (service)
            stopService(service);
        m_extraEnvironment.insert(QStringLiteral("ALL_PROXY"),
                                  QStringLiteral("http://%1:%2").arg(c.proxyName).arg(proxy.port()));
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(c.scale));
        service = restartServiceAndWait();
        QString output;
        EXPECT_EQ(set(applianceArguments(applianceName), &output), c.exitStatus) << output.toStdString();
        const QString answer = output.section(QLatin1Char('\n'), 0, 0);
        EXPECT_TRUE(answer.startsWith(c.answerStart)) << answer.toStdString();
        EXPECT_TRUE(answer.contains(c.named)) << answer.toStdString();
        EXPECT_FALSE(answer.contains(QStringLiteral("No answer from the management host"))) << answer.toStdString();
        EXPECT_FALSE(answer.contains(QStringLiteral("X-Api-Version"))) << answer.toStdString();
        if (c.exitStatus != 0) {
            EXPECT_EQ(proxy.requestCount(), 0);
            EXPECT_EQ(m_appliance->http().requestCount(), 0);
            EXPECT_TRUE(storedAppliance().isNull());
        }
    }
    // The test's requests went through the proxy's tunnel to the name only it resolves.
    ASSERT_FALSE(proxy.requests().isEmpty());
    for (const CFakeHttpRequest& request : proxy.requests()) {
        EXPECT_EQ(request.method, QByteArray("CONNECT"));
        EXPECT_EQ(request.target, QStringLiteral("%1:%2").arg(applianceName).arg(m_appliance->port()).toLatin1());
    }
    EXPECT_GT(m_appliance->http().requestCount(), 0);
    const HSharedPtr stored = storedAppliance();
    ASSERT_FALSE(stored.isNull());
    bool ok = false;
    EXPECT_EQ(stored->gs(QStringLiteral("manager_ip"), ok), applianceName);
    service->kill();
    EXPECT_TRUE(service->waitForFinished(kExitBoundMs));
}

TEST_F(SetAndStatusTest, OneCommandAnswersTheModeAndBothEndpoints)
{
    startServiceAndWait();
    QString output;
    EXPECT_EQ(set(QStringList{QStringLiteral("--mode"), QStringLiteral("autodeployreboot")}
                      + vcenterArguments(kVcenterAddress) + applianceArguments(kApplianceAddress),
                  &output),
              0)
        << output.toStdString();
    EXPECT_EQ(output.trimmed().split(QLatin1Char('\n')),
              QStringList({QStringLiteral("Set Mode: autodeployreboot"),
                           QStringLiteral("Successfully added or updated vCenter host and/or credentials."),
                           QStringLiteral("Successfully added or updated management host and credentials.")}));
    ASSERT_TRUE(openDatabase());
    EXPECT_FALSE(storedVcenter().isNull());
    EXPECT_FALSE(storedAppliance().isNull());

    // One endpoint failing fails the command, and the other's answer is still there.
    EXPECT_EQ(set(vcenterArguments(kVcenterAddress, QStringLiteral("/wrong-password"))
                      + applianceArguments(kApplianceAddress),
                  &output),
              1);
    const QStringList lines = output.trimmed().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("Failed to connect to vCenter server. <Incorrect credentials")));
    EXPECT_EQ(lines.at(1), QStringLiteral("Successfully added or updated management host and credentials."));

    // The same mode again is answered as such.
    EXPECT_EQ(set({QStringLiteral("--mode"), QStringLiteral("autodeployreboot")}, &output), 0);
    EXPECT_EQ(output.trimmed(), QStringLiteral("Mode already set to autodeployreboot"));
}

// The statements README.md gives ("Stored credentials that no longer decipher") to clear the
// stored credentials while the service is stopped; the node table is left alone.
const char kClearStoredCredentials[] =
    "DELETE FROM CManagerData; DELETE FROM CTessuraApplianceData; DELETE FROM CVcenterServerData;";

// Credentials stored under one key and a start under another (KYTESXI_KEY_FILE set after the
// first set): the start ends with the cause and the way out on the console. The way out works
// without a running service: the old key starts it again; clearing the stored credentials lets
// it start under the new key with every node kept, and set takes both endpoints again.
TEST_F(SetAndStatusTest, CredentialsStoredUnderAnotherKeyEndTheStartWithTheWayOut)
{
    QProcess* service = startServiceAndWait();
    QString output;
    ASSERT_EQ(set(vcenterArguments(kVcenterAddress) + applianceArguments(kApplianceAddress), &output), 0)
        << output.toStdString();
    ASSERT_TRUE(openDatabase());
    ASSERT_TRUE(storeNode(QStringLiteral("esx-kept"), CNodeData::NODE_ACTIVATED));
    stopService(service);

    const QString newKey = writeKeyFile("00112233445566778899aabbccddeeff");
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_KEY_FILE"), newKey);
    service = startService();
    EXPECT_EQ(waitForExit(service), 3);
    const QString console = consoleOf(service);
    for (const QString& named :
         {QStringLiteral("Initializing Interfaces failed"),
          QStringLiteral("Cannot decipher the stored credentials of management host ") + kApplianceAddress,
          QStringLiteral("KYTESXI_KEY_FILE ") + newKey, QStringLiteral("they were stored under another key"),
          QStringLiteral("Start the service with the KYTESXI_KEY_FILE they were stored with"),
          QStringLiteral("clear the stored credentials"), QStringLiteral("Stored credentials that no longer decipher"),
          QStringLiteral("set both endpoints again")}) {
        EXPECT_TRUE(console.contains(named)) << named.toStdString() << "\n" << console.toStdString();
    }
    EXPECT_FALSE(QFile::exists(pidFile()));

    // The old key: the service starts as before.
    m_extraEnvironment.remove(QStringLiteral("KYTESXI_KEY_FILE"));
    service = restartServiceAndWait();
    ASSERT_EQ(service->state(), QProcess::Running);
    stopService(service);

    // Or the stored credentials cleared while the service is stopped, and set again under the
    // new key.
    CDBConnectionPool::getInstance()->reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(databaseFile()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, kClearStoredCredentials, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_KEY_FILE"), newKey);
    service = restartServiceAndWait();
    ASSERT_EQ(service->state(), QProcess::Running);
    EXPECT_EQ(set(vcenterArguments(kVcenterAddress) + applianceArguments(kApplianceAddress), &output), 0)
        << output.toStdString();
    ASSERT_TRUE(openDatabase());
    bool ok = false;
    const HSharedPtr node = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), QStringLiteral("esx-kept"));
    ASSERT_FALSE(node.isNull()) << "the node table is kept";
    EXPECT_EQ(node->gi(QStringLiteral("node_state"), ok), int(CNodeData::NODE_ACTIVATED));
    const HSharedPtr vcenter = storedVcenter();
    ASSERT_FALSE(vcenter.isNull());
    QString plain;
    // The service and this test read the same key file: the stored password deciphers under it.
    const CScopedEnv key("KYTESXI_KEY_FILE", QFile::encodeName(newKey));
    EXPECT_FALSE(CGlobal::decrypt(vcenter->gs(QStringLiteral("vcenter_password"), ok), plain, QString()));
    EXPECT_EQ(plain, kVcenterPassword);
}

// A vCenter alone stored under another key does not stop the start: it is never asked, so the
// status report reads the word for an unknown state rather than a refusal it never gave, and
// the log names the credentials that do not decipher.
TEST_F(SetAndStatusTest, AVcenterStoredUnderAnotherKeyReadsUnknownAndTheLogSaysWhy)
{
    QProcess* service = startServiceAndWait();
    QString output;
    ASSERT_EQ(set(vcenterArguments(kVcenterAddress), &output), 0) << output.toStdString();
    stopService(service);

    m_extraEnvironment.insert(QStringLiteral("KYTESXI_KEY_FILE"), writeKeyFile("00112233445566778899aabbccddeeff"));
    const int loginsBefore = m_vcenter->logins().size();
    service = restartServiceAndWait();
    ASSERT_EQ(service->state(), QProcess::Running);
    // Past a poll, which skips the vCenter.
    EXPECT_TRUE(waitForLogWithoutSpace(QStringLiteral("vCenter %1 is not asked: its stored credentials cannot be deciphered")
                                           .arg(kVcenterAddress)));
    const QJsonObject summary = statusReport().value(QStringLiteral("statussummary")).toObject();
    EXPECT_EQ(summary.value(QStringLiteral("vCenter Server")).toString(), kVcenterAddress);
    EXPECT_EQ(summary.value(QStringLiteral("vCenter Server Status")).toString(), QStringLiteral("Unknown"));
    EXPECT_EQ(m_vcenter->logins().size(), loginsBefore) << "the vCenter was never asked";
    EXPECT_TRUE(waitForLogWithoutSpace(QStringLiteral("Cannot decipher the stored credentials of vCenter %1").arg(kVcenterAddress)));
    EXPECT_TRUE(waitForLogWithoutSpace(
        QStringLiteral("vCenter %1 reads Unknown: its stored credentials cannot be deciphered").arg(kVcenterAddress)));
}

// The CA bundle is read again at each request: one that becomes unusable while the service runs
// is named, with its cause, in the service's log at the next poll (the client itself only sees a
// failed connection), and its return is told too.
TEST_F(SetAndStatusTest, ACaFileThatBecomesUnusableWhileTheServiceRunsIsNamedInItsLog)
{
    QTemporaryDir trust;
    ASSERT_TRUE(trust.isValid());
    const QString caFile = trust.filePath(QStringLiteral("ca.pem"));
    ASSERT_TRUE(QFile::copy(CFakeTls::files().caCertificate, caFile));
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_CA_FILE"), caFile);
    startServiceAndWait();
    QString output;
    ASSERT_EQ(set(vcenterArguments(kVcenterAddress) + applianceArguments(kApplianceAddress), &output), 0)
        << output.toStdString();

    ASSERT_TRUE(QFile::remove(caFile));
    // No set follows: the polls alone must name it.
    EXPECT_TRUE(waitForLogWithoutSpace(
        QStringLiteral("KYTESXI_CA_FILE names %1, which cannot be read: No such file or directory; new TLS "
                       "connections fail until it is mended")
            .arg(caFile)));
    EXPECT_TRUE(logText().contains(QStringLiteral("[ERROR]")));

    ASSERT_TRUE(QFile::copy(CFakeTls::files().caCertificate, caFile));
    EXPECT_TRUE(waitForLogWithoutSpace(QStringLiteral("KYTESXI_CA_FILE %1 can be used again").arg(caFile)));
}

// A FIFO put in place of the CA bundle while the service runs holds no thread: every reader takes
// the file without blocking and only as a regular file, so a set's login test (vCenter through
// gSOAP, the appliance through libcurl) is answered at once with the setting named, never as a
// silent peer; no thread waits in open() on the FIFO; the bundle is used again once it is
// mended, and the service still stops cleanly.
TEST_F(SetAndStatusTest, AFifoInPlaceOfTheCaFileHoldsNoThreadAndItsSettingIsNamed)
{
    QTemporaryDir trust;
    ASSERT_TRUE(trust.isValid());
    const QString caFile = trust.filePath(QStringLiteral("ca.pem"));
    ASSERT_TRUE(QFile::copy(CFakeTls::files().caCertificate, caFile));
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_CA_FILE"), caFile);
    QProcess* service = startServiceAndWait();
    const struct {
        const char* name;
        QStringList arguments;
        QString failed;
    } cases[] = {
        {"vCenter", vcenterArguments(kVcenterAddress), QStringLiteral("Failed to connect to vCenter server. <")},
        {"appliance", applianceArguments(kApplianceAddress), QStringLiteral("Failed to connect to management host. <")},
    };
    const QString named = QStringLiteral("KYTESXI_CA_FILE names %1, which cannot be read: it is a FIFO, not a regular file")
                              .arg(caFile);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QFile::remove(caFile));
        ASSERT_EQ(::mkfifo(QFile::encodeName(caFile).constData(), 0600), 0);
        QString output;
        EXPECT_EQ(set(c.arguments, &output), 1) << output.toStdString();
        EXPECT_TRUE(output.startsWith(c.failed + named)) << output.toStdString();
        // What mends it: the file put back, which the next connection takes up without a restart.
        EXPECT_TRUE(output.contains(QStringLiteral("Put a readable PEM file of certificate authorities back at the path "
                                                   "that KYTESXI_CA_FILE names (restore or mend it): the next "
                                                   "connection takes it up, with no restart of the service.>")))
            << output.toStdString();
        // A reader waiting in open() would let a writer open the FIFO without blocking.
        const int writer = ::open(QFile::encodeName(caFile).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(writer, -1) << "a thread waits in open() on the FIFO";
        EXPECT_EQ(errno, ENXIO);
        if (writer >= 0)
            ::close(writer);
        EXPECT_TRUE(waitForLogWithoutSpace(named + QStringLiteral("; new TLS connections fail until it is mended")));

        ASSERT_TRUE(QFile::remove(caFile));
        ASSERT_TRUE(QFile::copy(CFakeTls::files().caCertificate, caFile));
        EXPECT_EQ(set(c.arguments, &output), 0) << output.toStdString();
    }
    EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}), 0);
    EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStopped);
    EXPECT_FALSE(logText().contains(QStringLiteral("without clean-up")));
}

// The report says "Unknown" for an endpoint never set; the front end adds one line of its own
// that names what is missing and the command that sets it, and leaves the JSON document alone.
TEST_F(SetAndStatusTest, TheFrontEndSaysWhatIsNotConfiguredYet)
{
    startServiceAndWait();
    const auto plainStatus = [this] {
        QString output;
        EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output), 0) << output.toStdString();
        return output;
    };
    QString output = plainStatus();
    EXPECT_TRUE(output.contains(QStringLiteral("Management Host: Unknown\n"))) << output.toStdString();
    EXPECT_EQ(output.count(QStringLiteral("Not configured yet")), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Not configured yet: nothing is polled or updated until the management "
                                               "host and the vCenter server are set (kytesxi set --appliance-ip")))
        << output.toStdString();
    EXPECT_EQ(runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output), 0);
    EXPECT_FALSE(output.contains(QStringLiteral("Not configured"))) << output.toStdString();
    // A management host not yet set is no failure of the status command's.
    EXPECT_EQ(errorRecordsNaming(logText(), QStringLiteral("Tessura Appliance is not yet set")), 0);

    ASSERT_EQ(set(vcenterArguments(kVcenterAddress), &output), 0) << output.toStdString();
    output = plainStatus();
    EXPECT_TRUE(output.contains(QStringLiteral("Not configured yet: no management host is set, so no update is taken "
                                               "(kytesxi set --appliance-ip")))
        << output.toStdString();

    ASSERT_EQ(set(applianceArguments(kApplianceAddress), &output), 0) << output.toStdString();
    output = plainStatus();
    EXPECT_FALSE(output.contains(QStringLiteral("Not configured"))) << output.toStdString();
}

// A peer that takes the login test's request and never answers: the set command is answered
// within its one bound per endpoint, saying that the test timed out, and nothing is stored. The
// service serves the next command and, once the peer answers again, the same set succeeds.
TEST_F(SetAndStatusTest, APeerThatNeverAnswersIsAnsweredAsATimeOutAndNothingIsStored)
{
    startServiceAndWait();
    CFakeHttpResponse hang;
    hang.hang = true;
    struct Case {
        const char* name;
        std::function<void()> silence;
        std::function<void()> revive;
        QStringList arguments;
        QString answerStart;
        std::function<HSharedPtr()> stored;
    };
    const Case cases[] = {
        {"vCenter", [this] { m_vcenter->failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::Hang); },
         [this] { m_vcenter->clearFailures(); }, vcenterArguments(kVcenterAddress),
         QStringLiteral("Failed to connect to vCenter server. <No answer from the vCenter server within "),
         &SetAndStatusTest::storedVcenter},
        {"appliance", [this, hang] { m_appliance->injectFault("GET", QStringLiteral("/rest/version"), hang); },
         [this] { m_appliance->clearFaults(); }, applianceArguments(kApplianceAddress),
         QStringLiteral("Failed to connect to management host. <No answer from the management host within "),
         &SetAndStatusTest::storedAppliance},
    };
    ASSERT_TRUE(openDatabase());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.silence();
        QString output;
        EXPECT_EQ(set(c.arguments, &output), 1);
        const QString answer = output.section(QLatin1Char('\n'), 0, 0);
        EXPECT_TRUE(answer.startsWith(c.answerStart)) << output.toStdString();
        EXPECT_TRUE(answer.endsWith(QStringLiteral("timed out.>"))) << output.toStdString();
        EXPECT_TRUE(c.stored().isNull());

        c.revive();
        EXPECT_EQ(set(c.arguments, &output), 0) << output.toStdString();
        EXPECT_FALSE(c.stored().isNull());
    }
}

// The command rows' ids once their states, oldest first, are the given ones; empty when they
// do not come to that within the bound.
static QList<qlonglong> rowsOnceIn(const QStringList& states, int boundMs)
{
    const QDeadlineTimer deadline(boundMs);
    for (;;) {
        bool ok = false;
        const HIntentList rows = CHIntent::all(QStringLiteral("CCommandData"), ok, 0, 100, QStringLiteral("h_id"), true);
        QStringList seen;
        QList<qlonglong> ids;
        for (const HSharedPtr& row : rows) {
            seen << row->gs(QStringLiteral("command_status"), ok);
            ids << row->gll(QStringLiteral("h_id"), ok);
        }
        if (seen == states)
            return ids;
        if (deadline.hasExpired())
            return {};
        QThread::msleep(10);
    }
}

// The front end watches the service that held the pid file when it wrote its row. The service is
// killed while a set command's login test hangs (its row in progress) and a stop waits behind it
// (its row pending), and its database stays held by another writer a moment longer, as a dying
// service may leave it: the stop's front end withdraws its row once the database is free and
// exits 3, the set's says it was interrupted (6), both long before their --timeout. The next
// start carries out neither: it serves a status behind the withdrawn stop and runs on, completes
// the set as interrupted, and stores no vCenter.
TEST_F(SetAndStatusTest, CommandsLeftByAServiceThatEndedAreWithdrawnOrInterruptedNeverRunLater)
{
    // The service's own intervals: the set's login test hangs for its whole 90 s bound.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    ASSERT_TRUE(openDatabase());
    QProcess* service = startServiceAndWait();
    const qint64 servicePid = service->processId();
    m_vcenter->failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::Hang);
    const QString pending = QLatin1String(CCommandData::STATUS_PENDING);
    const QString inProgress = QLatin1String(CCommandData::STATUS_INPROGRESS);
    const QString completed = QLatin1String(CCommandData::STATUS_COMPLETED);

    QProcess* set = startFrontEnd(QStringList{QStringLiteral("set")} + vcenterArguments(kVcenterAddress), 600);
    ASSERT_EQ(rowsOnceIn({inProgress}, kAnswerBoundMs).size(), 1);
    QProcess* stop = startFrontEnd({QStringLiteral("stop")}, 600);
    const QList<qlonglong> rows = rowsOnceIn({inProgress, pending}, kAnswerBoundMs);
    ASSERT_EQ(rows.size(), 2);
    const qlonglong setRow = rows.at(0);
    const qlonglong stopRow = rows.at(1);

    {
        CDBConnectionPool::CLease lease;
        ASSERT_TRUE(lease.isUsable());
        CDBConnection::CTransaction held(lease.connection().data(), QStringLiteral("test"));
        ASSERT_TRUE(held.begin());
        ASSERT_EQ(::kill(static_cast<pid_t>(servicePid), SIGKILL), 0);
        EXPECT_EQ(waitForExit(service), -1) << "killed, not ended";
        const QString frontEndLog = rootPath(QStringLiteral("/var/tmp/kytesxi/kytesxi_frontend.log"));
        const QString seen = QStringLiteral("ended while command row %1 waited").arg(stopRow);
        const QDeadlineTimer deadline = boundWithinBudget(kExitBoundMs);
        QString logged;
        while (!logged.contains(seen) && !deadline.hasExpired()) {
            QThread::msleep(10);
            QFile file(frontEndLog);
            if (file.open(QIODevice::ReadOnly))
                logged = QString::fromUtf8(file.readAll()).remove(QLatin1Char('\n'));
        }
        ASSERT_TRUE(logged.contains(seen)) << logged.toStdString();
        // The database stays held a little after the service's end; nothing signals that the
        // front end meets it, so the hold lasts a moment of its own.
        QThread::msleep(300);
        held.rollback();
    }

    QString output;
    EXPECT_EQ(frontEndResult(stop, &output), 3) << output.toStdString();
    EXPECT_TRUE(output.startsWith(QStringLiteral("The KYT ESXi service (process %1) ended before it took command row "
                                                 "%2; the command was withdrawn and will not run")
                                      .arg(servicePid)
                                      .arg(stopRow)))
        << output.toStdString();
    EXPECT_EQ(frontEndResult(set, &output), 6) << output.toStdString();
    EXPECT_TRUE(output.startsWith(QStringLiteral("The KYT ESXi service (process %1) ended while it carried out "
                                                 "command row %2, before it answered")
                                      .arg(servicePid)
                                      .arg(setRow)))
        << output.toStdString();

    // The stop's row is completed with the withdrawal; the set's is left in progress.
    QString status;
    QString response;
    ASSERT_TRUE(CCommandClient::readRow(stopRow, status, response));
    EXPECT_EQ(status, completed);
    const QJsonObject withdrawal = QJsonDocument::fromJson(response.toUtf8()).object();
    EXPECT_EQ(withdrawal.value(QStringLiteral("returncode")).toInt(), 1) << response.toStdString();
    EXPECT_EQ(withdrawal.value(QStringLiteral("response")).toString(),
              QStringLiteral("Command withdrawn: the service ended before it took the command, so it was not carried "
                             "out"));
    ASSERT_TRUE(CCommandClient::readRow(setRow, status, response));
    EXPECT_EQ(status, inProgress);

    // The next start: a status written after the withdrawn stop is served, and the service runs on.
    m_extraEnvironment.remove(QStringLiteral("KYTESXI_TIME_SCALE"));
    const int logSizeBefore = logText().size();
    QProcess* next = startService();
    ASSERT_TRUE(waitForLog(QStringLiteral("First signal is emitted to trigger the polling interval"), 2));
    EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output), 0) << output.toStdString();
    EXPECT_EQ(next->state(), QProcess::Running);
    EXPECT_FALSE(logText().mid(logSizeBefore).contains(QStringLiteral("Signalling to set service state as stopped")));
    QString stopResponse;
    ASSERT_TRUE(CCommandClient::readRow(stopRow, status, stopResponse));
    EXPECT_EQ(stopResponse, QString::fromUtf8(QJsonDocument(withdrawal).toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(CCommandClient::readRow(setRow, status, response));
    EXPECT_EQ(status, completed);
    EXPECT_TRUE(response.contains(QStringLiteral("Command interrupted by service restart"))) << response.toStdString();
    EXPECT_TRUE(storedVcenter().isNull());

    // Both outcomes are listed in the front end's help.
    QString help;
    EXPECT_EQ(runFrontEnd({QStringLiteral("--help")}, &help), 0);
    for (const char* line : {"  3  the service is not running; nothing was sent, or the service ended before\n"
                             "     it took the command, which was withdrawn and will not run",
                             "  6  interrupted: the service ended while it carried out the command, before it\n"
                             "     answered"}) {
        EXPECT_TRUE(help.contains(QLatin1String(line))) << line << help.toStdString();
    }
}

// The id of the newest command row, 0 when there is none.
static qlonglong lastRowId()
{
    bool ok = false;
    const HIntentList rows = CHIntent::all(QStringLiteral("CCommandData"), ok, 0, 1, QStringLiteral("h_id"), false);
    return rows.isEmpty() ? 0 : rows.first()->gll(QStringLiteral("h_id"), ok);
}

// The id of the first row written after `after` once it is in the given state; 0 when it does
// not come to that within the bound.
static qlonglong rowOnceIn(const char* status, qlonglong after, int boundMs)
{
    const QDeadlineTimer deadline(boundMs);
    for (;;) {
        bool ok = false;
        const HIntentList rows = CHIntent::find(QStringLiteral("CCommandData"), ok,
                                                QStringLiteral("h_id > {%1}").arg(after), 0, 1, QStringLiteral("h_id"), true);
        if (!rows.isEmpty() && rows.first()->gs(QStringLiteral("command_status"), ok) == QLatin1String(status))
            return rows.first()->gll(QStringLiteral("h_id"), ok);
        if (deadline.hasExpired())
            return 0;
        QThread::msleep(10);
    }
}

// The front end is paused (SIGSTOP) while the service it watches ends and a newer one starts;
// it goes on once the newer one has done its part with the row. The newer service, holding the
// pid file, is the one that answers: a row it took is waited for (its answer; or, at --timeout,
// exit 4 without the promise that the command will still run, since it is being carried out), and
// a row the ended service left in progress is what the newer start marks interrupted (exit 6).
TEST_F(SetAndStatusTest, AFrontEndWhoseRowPassesToANewerServiceWaitsForThatService)
{
    struct Case {
        const char* name;
        bool takenByTheEndedService;
        std::function<void()> endedServicesPeer;
        std::function<void()> newerServicesPeer;
        int timeoutSeconds;
        const char* rowOnceTheNewerStarted;
        int exitStatus;
        QString said;
    };
    const auto hang = [this] { m_vcenter->failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::Hang); };
    const auto answerLate = [this] {
        m_vcenter->clearFailures();
        m_vcenter->setAnswerDelay(QStringLiteral("RetrieveServiceContent"), 2500, 1);
    };
    // The one that stores the vCenter comes last: a stored vCenter is polled by every later start.
    const Case cases[] = {
        {"taken by the newer service, --timeout runs out while it carries it out", false, hang, hang, 3,
         CCommandData::STATUS_INPROGRESS, 4, QStringLiteral("has taken command row")},
        {"left in progress by the ended service, marked interrupted by the newer start", true, hang,
         [this] { m_vcenter->clearFailures(); }, 60, CCommandData::STATUS_COMPLETED, 6,
         QStringLiteral("its next start marked the row interrupted")},
        {"taken by the newer service and answered", false, hang, answerLate, 60, CCommandData::STATUS_INPROGRESS, 0,
         QStringLiteral("Successfully added or updated vCenter host and/or credentials.")},
    };
    ASSERT_TRUE(openDatabase());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.endedServicesPeer();
        QProcess* ended = restartServiceAndWait();
        const pid_t endedPid = static_cast<pid_t>(ended->processId());
        const qlonglong before = lastRowId();
        // Held, it never takes the row.
        if (!c.takenByTheEndedService) {
            ASSERT_EQ(::kill(endedPid, SIGSTOP), 0);
        }
        QProcess* frontEnd =
            startFrontEnd(QStringList{QStringLiteral("set")} + vcenterArguments(kVcenterAddress), c.timeoutSeconds);
        const qlonglong row = rowOnceIn(c.takenByTheEndedService ? CCommandData::STATUS_INPROGRESS
                                                                 : CCommandData::STATUS_PENDING,
                                        before, kAnswerBoundMs);
        ASSERT_GT(row, 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(frontEnd->processId()), SIGSTOP), 0);
        ASSERT_EQ(::kill(endedPid, SIGKILL), 0);
        EXPECT_EQ(waitForExit(ended), -1) << "killed, not ended";

        c.newerServicesPeer();
        QProcess* newer = restartServiceAndWait();
        ASSERT_EQ(rowOnceIn(c.rowOnceTheNewerStarted, before, kAnswerBoundMs), row);
        ASSERT_EQ(::kill(static_cast<pid_t>(frontEnd->processId()), SIGCONT), 0);
        QString output;
        EXPECT_EQ(frontEndResult(frontEnd, &output), c.exitStatus) << output.toStdString();
        EXPECT_TRUE(output.contains(c.said)) << output.toStdString();
        EXPECT_FALSE(output.contains(QStringLiteral("will still run"))) << output.toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(newer->processId()), SIGKILL), 0);
        EXPECT_EQ(waitForExit(newer), -1);
    }
}

// An orderly stop (SIGTERM) while a set command's login test waits for its peer: the stop ended
// the wait, not the peer, so nothing is answered. The row stays in progress, the front end says
// that the command was interrupted (6), the next start completes the row as interrupted, and
// nothing anywhere says that the peer timed out or did not answer. The stop cuts the test's own
// request too, in whatever phase it waits (for an answer, or still in its TLS handshake with a
// peer that took the connection and never answers): the service ends after its quit wait with
// its clean-up, not held to the request's bound, and no thread is left running.
TEST_F(SetAndStatusTest, AStopDuringALoginTestIsNeverToldAsThePeersSilence)
{
    // The service's own pace: its quit wait and thread bounds are then its real ones, and a stop
    // held to the login's own bound (two minutes) would outlast both.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    const int quitBoundMs = CDYVKYTESXiApplication::kQuitWaitMs + CScopedEnv::slowedBoundMs(1000);
    CFakeHttpResponse hang;
    hang.hang = true;
    struct Case {
        const char* name;
        std::function<void()> silence;
        std::function<bool()> reached;
        QStringList arguments;
        QString peer;
    };
    const Case cases[] = {
        {"vCenter", [this] { m_vcenter->failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::Hang); },
         [this] { return m_vcenter->operations().contains(QStringLiteral("RetrieveServiceContent")); },
         vcenterArguments(kVcenterAddress), QStringLiteral("vCenter ") + kVcenterAddress},
        {"appliance", [this, hang] { m_appliance->injectFault("GET", QStringLiteral("/rest/version"), hang); },
         [this] { return m_appliance->requestLines().contains(QStringLiteral("GET /rest/version")); },
         applianceArguments(kApplianceAddress), QStringLiteral("management host ") + kApplianceAddress},
        {"vCenter that takes the connection and never answers",
         [this] {
             m_vcenter->http().clearRequests();
             m_vcenter->setFrozen(true);
         },
         [this] { return m_vcenter->http().connectionCount() > 0; }, vcenterArguments(kVcenterAddress),
         QStringLiteral("vCenter ") + kVcenterAddress},
        {"appliance that takes the connection and never answers",
         [this] {
             m_appliance->http().clearRequests();
             m_appliance->http().setSilentConnections(true);
         },
         [this] { return m_appliance->http().connectionCount() > 0; }, applianceArguments(kApplianceAddress),
         QStringLiteral("management host ") + kApplianceAddress},
    };
    ASSERT_TRUE(openDatabase());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.silence();
        QProcess* service = restartServiceAndWait();
        const qlonglong before = lastRowId();
        QProcess* frontEnd = startFrontEnd(QStringList{QStringLiteral("set")} + c.arguments, 60);
        const qlonglong row = rowOnceIn(CCommandData::STATUS_INPROGRESS, before, kAnswerBoundMs);
        ASSERT_GT(row, 0);
        const QDeadlineTimer reached = boundWithinBudget(kAnswerBoundMs);
        while (!c.reached() && !reached.hasExpired())
            QThread::msleep(10);
        ASSERT_TRUE(c.reached()) << "the login test never reached its peer";
        const int logSizeBefore = logText().size();
        const QString stopLog = stopWithItsCleanUp(service, quitBoundMs);

        QString output;
        EXPECT_EQ(frontEndResult(frontEnd, &output), 6) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("ended while it carried out command row %1").arg(row)))
            << output.toStdString();
        QString status;
        QString response;
        ASSERT_TRUE(CCommandClient::readRow(row, status, response));
        EXPECT_EQ(status, QLatin1String(CCommandData::STATUS_INPROGRESS)) << response.toStdString();
        EXPECT_TRUE(response.isEmpty()) << response.toStdString();
        EXPECT_TRUE(waitForLogWithoutSpace(
            QStringLiteral("The service's stop cut the login test of %1; the set command is left unanswered").arg(c.peer)))
            << c.peer.toStdString();

        // The next start completes the row as interrupted.
        m_vcenter->clearFailures();
        m_vcenter->setFrozen(false);
        m_appliance->clearFaults();
        m_appliance->http().setSilentConnections(false);
        QProcess* next = restartServiceAndWait();
        ASSERT_EQ(rowOnceIn(CCommandData::STATUS_COMPLETED, before, kAnswerBoundMs), row);
        ASSERT_TRUE(CCommandClient::readRow(row, status, response));
        EXPECT_TRUE(response.contains(QLatin1String(CCommandData::INTERRUPTED_TEXT))) << response.toStdString();
        for (const QString& told : {output, response}) {
            EXPECT_FALSE(told.contains(QStringLiteral("timed out"))) << told.toStdString();
            EXPECT_FALSE(told.contains(QStringLiteral("No answer"))) << told.toStdString();
        }
        // The test's thread, left to end by its own bounds, may log its request's end; the set
        // command never takes that for an answer.
        EXPECT_FALSE(logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")))
                         .contains(QStringLiteral("answersthatittimedout")));
        ASSERT_EQ(::kill(static_cast<pid_t>(next->processId()), SIGKILL), 0);
        EXPECT_EQ(waitForExit(next), -1);
    }
}

// An orderly stop (SIGTERM) while a set command's login test waits for a resolver that does not
// answer (the fake resolver holds the name far beyond the quit wait): the look-up is cut as any
// other phase of the test's request, through libcurl for the management host and through the
// SOAP runtime for vCenter, and the service ends within its quit wait with its clean-up, the
// look-up left behind counted as none of its threads. The next start looks names up again: the
// same peers, given by a name that resolves, are tested, taken and stored.
TEST_F(SetAndStatusTest, AStopWhileALoginTestWaitsForTheResolverEndsWithItsCleanUpAndTheNextStartResolves)
{
    // The service's own pace: its quit wait is then its real one.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    const int quitBoundMs = CDYVKYTESXiApplication::kQuitWaitMs + CScopedEnv::slowedBoundMs(1000);
    preloadFakeResolver();
    const QString note = rootPath(QStringLiteral("/slow-lookups"));
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_NOTE"), note);
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_SLOW_MS"), QStringLiteral("120000"));
    struct Case {
        const char* name;
        QString slowName;
        QStringList slowArguments;
        QString peer;
        QString hosts; // the fake resolver's names for the start after the stop
        QStringList resolvedArguments;
        std::function<bool()> stored;
    };
    const Case cases[] = {
        {"management host", QStringLiteral("slow.appliance.invalid"),
         applianceArguments(QStringLiteral("slow.appliance.invalid")),
         QStringLiteral("management host slow.appliance.invalid"), QStringLiteral("localhost=") + kApplianceAddress,
         applianceArguments(QStringLiteral("localhost")), [] { return !storedAppliance().isNull(); }},
        {"vCenter", QStringLiteral("slow.vcenter.invalid"), vcenterArguments(QStringLiteral("slow.vcenter.invalid")),
         QStringLiteral("vCenter slow.vcenter.invalid"), QStringLiteral("localhost=") + kVcenterAddress,
         vcenterArguments(QStringLiteral("localhost")), [] { return !storedVcenter().isNull(); }},
    };
    ASSERT_TRUE(openDatabase());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_HOSTS"), QString());
        QProcess* service = restartServiceAndWait();
        const qlonglong before = lastRowId();
        QProcess* frontEnd = startFrontEnd(QStringList{QStringLiteral("set")} + c.slowArguments, 60);
        ASSERT_GT(rowOnceIn(CCommandData::STATUS_INPROGRESS, before, kAnswerBoundMs), 0);
        const QDeadlineTimer asked = boundWithinBudget(kAnswerBoundMs);
        const auto lookingUp = [&] {
            QFile file(note);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains(c.slowName.toLatin1());
        };
        while (!lookingUp() && !asked.hasExpired())
            QThread::msleep(10);
        ASSERT_TRUE(lookingUp()) << "the login test never looked the name up";
        const QString stopLog = stopWithItsCleanUp(service, quitBoundMs);
        EXPECT_FALSE(stopLog.contains(QStringLiteral("withoutclean-up"))) << stopLog.toStdString();
        EXPECT_FALSE(QFile::exists(pidFile()));
        QString output;
        EXPECT_EQ(frontEndResult(frontEnd, &output), 6) << output.toStdString();
        EXPECT_TRUE(waitForLogWithoutSpace(
            QStringLiteral("The service's stop cut the login test of %1; the set command is left unanswered").arg(c.peer)));

        m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_HOSTS"), c.hosts);
        QProcess* next = restartServiceAndWait();
        EXPECT_EQ(set(c.resolvedArguments, &output), 0) << output.toStdString();
        EXPECT_TRUE(c.stored());
        stopService(next);
    }
}

// A login test that failed on a name the resolver answered "not found" for, late, sends the set
// command looking for the cause: it looks the name up once more, on a look-up the stop walks away
// from as from the test's own. An orderly stop (SIGTERM) during that second look-up cuts it: the
// service ends within its quit wait with its clean-up, the command is left unanswered, and no
// record says that the name does not resolve.
TEST_F(SetAndStatusTest, AStopWhileASetCommandLooksUpTheCauseOfAFailedTestCutsThatLookUp)
{
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    const int quitBoundMs = CDYVKYTESXiApplication::kQuitWaitMs + CScopedEnv::slowedBoundMs(1000);
    preloadFakeResolver();
    const QString note = rootPath(QStringLiteral("/slow-lookups"));
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_NOTE"), note);
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_SLOW_MS"), QStringLiteral("2000"));
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_HOSTS"), QString());
    const QString slowName = QStringLiteral("slow.appliance.invalid");
    ASSERT_TRUE(openDatabase());
    QProcess* service = restartServiceAndWait();
    const qlonglong before = lastRowId();
    QProcess* frontEnd = startFrontEnd(QStringList{QStringLiteral("set")} + applianceArguments(slowName), 60);
    ASSERT_GT(rowOnceIn(CCommandData::STATUS_INPROGRESS, before, kAnswerBoundMs), 0);
    // The test's own look-up, then the cause's.
    const auto lookUps = [&] {
        QFile file(note);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count(slowName.toLatin1()) : 0;
    };
    const QDeadlineTimer asked = boundWithinBudget(kAnswerBoundMs);
    while (lookUps() < 2 && !asked.hasExpired())
        QThread::msleep(10);
    ASSERT_EQ(lookUps(), 2) << "the set command never looked the name up for the failure's cause";
    const int logSizeBefore = logText().size();
    const QString stopLog = stopWithItsCleanUp(service, quitBoundMs);
    EXPECT_FALSE(stopLog.contains(QStringLiteral("withoutclean-up"))) << stopLog.toStdString();
    QString output;
    EXPECT_EQ(frontEndResult(frontEnd, &output), 6) << output.toStdString();
    EXPECT_TRUE(waitForLogWithoutSpace(
        QStringLiteral("The service's stop cut the login test of management host %1; the set command is left unanswered")
            .arg(slowName)));
    const QString afterTheSignal = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
    EXPECT_FALSE(afterTheSignal.contains(QStringLiteral("doesnotresolve"))) << afterTheSignal.toStdString();
}

// An orderly stop (SIGTERM) while a poll waits on a peer that took the connection and never
// answers, not even the TLS handshake (a peer whose service hangs): the stop cuts the poll's
// request in that phase as in any other, so the service ends after its quit wait with its
// clean-up, no thread left running. vCenter is asked first in a poll; the management host once
// vCenter has answered.
TEST_F(SetAndStatusTest, AStopWhileAPollWaitsOnAPeerThatNeverAnswersEndsWithItsCleanUp)
{
    m_vcenter->setHostCount(1);
    ASSERT_TRUE(openDatabase());
    QProcess* service = startServiceAndWait();
    QString output;
    ASSERT_EQ(set(vcenterArguments(kVcenterAddress) + applianceArguments(kApplianceAddress), &output), 0)
        << output.toStdString();
    stopService(service);
    // The service's own pace from here: its quit wait and thread bounds are its real ones, and
    // a request held to its own bounds (a 30 s connect) would outlast both.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    const int quitBoundMs = CDYVKYTESXiApplication::kQuitWaitMs + CScopedEnv::slowedBoundMs(1000);
    struct Case {
        const char* name;
        CFakeHttpServer& peer;
    };
    const Case cases[] = {
        {"vCenter", m_vcenter->http()},
        {"management host", m_appliance->http()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.peer.clearRequests();
        c.peer.setSilentConnections(true);
        service = restartServiceAndWait();
        const QDeadlineTimer reached = boundWithinBudget(kAnswerBoundMs);
        while (c.peer.connectionCount() == 0 && !reached.hasExpired())
            QThread::msleep(10);
        ASSERT_GT(c.peer.connectionCount(), 0) << "the poll never reached the peer";
        const QString stopLog = stopWithItsCleanUp(service, quitBoundMs);
        EXPECT_FALSE(stopLog.contains(QStringLiteral("withoutclean-up"))) << stopLog.toStdString();
        EXPECT_FALSE(stopLog.contains(QStringLiteral("didnotendwithin"))) << stopLog.toStdString();
        EXPECT_FALSE(QFile::exists(pidFile()));
        c.peer.setSilentConnections(false);
    }
    // Nothing the peers never answered changed what is stored.
    EXPECT_FALSE(storedVcenter().isNull());
    EXPECT_FALSE(storedAppliance().isNull());
}

TEST_F(SetAndStatusTest, EndpointChangesAreRefusedWhileANodeInstallsButTheModeChanges)
{
    ASSERT_TRUE(openDatabase());
    // Activating survives the start-up recovery (Staging, Staged and Installing are settled as
    // failed when no engine runs) and keeps the node busy.
    ASSERT_TRUE(storeNode(QStringLiteral("esx-activating"), CNodeData::NODE_ACTIVATING));
    startServiceAndWait();
    QString output;
    EXPECT_EQ(set(QStringList{QStringLiteral("--mode"), QStringLiteral("autodeployreboot")}
                      + vcenterArguments(kVcenterAddress) + applianceArguments(kApplianceAddress),
                  &output),
              1);
    EXPECT_EQ(output.trimmed().split(QLatin1Char('\n')).mid(0, 3),
              QStringList({QStringLiteral("Set Mode: autodeployreboot"), kVcenterRefused, kApplianceRefused}));
    EXPECT_TRUE(m_vcenter->operations().isEmpty()) << "no login test while a node installs";
    EXPECT_TRUE(m_appliance->requestLines().isEmpty());
    EXPECT_TRUE(storedVcenter().isNull());
    EXPECT_EQ(statusReport().value(QStringLiteral("statussummary")).toObject().value(QStringLiteral("Mode of Operation")),
              QStringLiteral("autodeployreboot"));
}

TEST_F(SetAndStatusTest, AddressesThatAreNoHostAndCredentialsWithoutAddressAreRefused)
{
    startServiceAndWait();
    struct Case {
        const char* name;
        QStringList arguments;
        QString answerStart;
    };
    const QString vcenterFailed = QStringLiteral("Failed to add or update vCenter host and credentials. <");
    const QString applianceFailed = QStringLiteral("Failed to add or update management host and credentials. <");
    const Case cases[] = {
        {"path in the vCenter address", vcenterArguments(QStringLiteral("127.0.0.2/evil")), vcenterFailed},
        {"user info in the vCenter address", vcenterArguments(QStringLiteral("user@127.0.0.2")), vcenterFailed},
        {"query in the appliance address", applianceArguments(QStringLiteral("127.0.0.1?x=1")), applianceFailed},
        {"blank in the appliance address", applianceArguments(QStringLiteral("bad host")), applianceFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString output;
        EXPECT_EQ(set(c.arguments, &output), 1);
        EXPECT_TRUE(output.startsWith(c.answerStart)) << output.toStdString();
    }
    // Credentials without their address: the front end refuses them itself, so the row is
    // written as another client could write it.
    ASSERT_TRUE(openDatabase());
    const struct {
        const char* name;
        int index;
        QString answerStart;
    } credentialCases[] = {
        {"vCenter user without address", 5, vcenterFailed},
        {"appliance password without address", 3, applianceFailed},
    };
    for (const auto& c : credentialCases) {
        SCOPED_TRACE(c.name);
        qlonglong rowId = 0;
        ASSERT_TRUE(CCommandClient::writeCommand(
            CCommandClient::buildRequest(2, {CCommandClient::Parameter(c.index, QStringLiteral("x"))}), rowId));
        const HSharedPtr answer = answerOf(rowId);
        ASSERT_FALSE(answer.isNull());
        bool ok = false;
        EXPECT_EQ(answer->gi(QStringLiteral("returncode"), ok), 1);
        EXPECT_TRUE(answer->gs(QStringLiteral("response"), ok).startsWith(c.answerStart));
    }
    EXPECT_TRUE(m_vcenter->operations().isEmpty());
    EXPECT_TRUE(m_appliance->requestLines().isEmpty());
    EXPECT_TRUE(storedVcenter().isNull());
    EXPECT_TRUE(storedAppliance().isNull());
}

TEST_F(SetAndStatusTest, StatusReportShowsEveryStateWithItsMembers)
{
    ASSERT_TRUE(openDatabase());
    const QString components = QStringLiteral(
        "{\"node_deployed_component_list\":[{\"ComponentName\":\"nic-fw\",\"DeploymentResult\":\"Success\"},"
        "{\"ComponentName\":\"raid-drv\",\"DeploymentResult\":\"FailedToRunComponent\"}]}");
    const QString dependencies =
        QStringLiteral("{\"node_failed_dependency_list\":[{\"ComponentName\":\"bios\",\"Reason\":\"missing\"}]}");
    struct Node {
        int state;
        QString stateText;
        std::function<void(CNodeData&)> fill;
    };
    const QList<Node> nodes = {
        {CNodeData::NODE_PENDING, QStringLiteral("Pending"), {}},
        // Staging, Staged and a running install are settled as failed by the start-up recovery;
        // a finished install still reads "Installing".
        {CNodeData::NODE_INSTALL_SUCCESS, QStringLiteral("Installing"), {}},
        {CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, QStringLiteral("InstalledPendingReboot"), {}},
        {CNodeData::NODE_ACTIVATING, QStringLiteral("Activating"), {}},
        {CNodeData::NODE_ACTIVATED, QStringLiteral("Activated"),
         [&](CNodeData& n) {
             n.amm(QStringLiteral("node_status"), QStringLiteral("Success"));
             n.amm(QStringLiteral("node_component_count"), 2);
             n.amm(QStringLiteral("node_firmware_comp_count"), 1);
             n.amm(QStringLiteral("node_software_comp_count"), 1);
             n.amm(QStringLiteral("node_deployed_component_list"), components);
         }},
        {CNodeData::NODE_STAGE_FAILED, QStringLiteral("StageFailed"),
         [](CNodeData& n) { n.amm(QStringLiteral("node_message_id"), int(RC_INSUFFICIENT_DISK_SPACE)); }},
        {CNodeData::NODE_INSTALL_COMPONENT_FAILED, QStringLiteral("InstallFailed"),
         [&](CNodeData& n) {
             n.amm(QStringLiteral("node_status"), QStringLiteral("Failed"));
             n.amm(QStringLiteral("node_message_id"), int(RC_DYVJYR_DEPLOYMENT_FAILED));
             n.amm(QStringLiteral("node_has_failed_dependency"), true);
             n.amm(QStringLiteral("node_failed_dependency_list"), dependencies);
         }},
        {CNodeData::NODE_ACTIVATE_FAILED, QStringLiteral("ActivateFailed"), {}},
        {CNodeData::NODE_SCHEDULED, QStringLiteral("Scheduled"),
         [](CNodeData& n) {
             n.amm(QStringLiteral("node_scheduled_node"), true);
             n.amm(QStringLiteral("node_schedule_datetime"), QStringLiteral("2026-12-24T10:00:00Z"));
             n.amm(QStringLiteral("node_schedule_status"), QStringLiteral("Waiting"));
         }},
        {CNodeData::NODE_SCHEDULE_DELAYED, QStringLiteral("ScheduleDelayed"),
         [](CNodeData& n) {
             n.amm(QStringLiteral("node_scheduled_node"), true);
             n.amm(QStringLiteral("node_schedule_datetime"), QStringLiteral("2026-12-24T10:00:00Z"));
             n.amm(QStringLiteral("node_schedule_delayed_datetime"), QStringLiteral("2026-12-24T11:00:00Z"));
             n.amm(QStringLiteral("node_schedule_status"), QStringLiteral("Delayed"));
         }},
        {CNodeData::NODE_SCHEDULE_FAILED, QStringLiteral("ScheduleFailed"),
         [](CNodeData& n) {
             n.amm(QStringLiteral("node_scheduled_node"), true);
             n.amm(QStringLiteral("node_schedule_datetime"), QStringLiteral("2026-12-01T10:00:00Z"));
             n.amm(QStringLiteral("node_schedule_status"), QStringLiteral("missed"));
             n.amm(QStringLiteral("node_message_ids"), IntList{int(RC_SCHEDULE_MISSED)});
         }},
        {CNodeData::NODE_UNINITIALIZED, QStringLiteral("Uninitialized"), {}},
        {CNodeData::NODE_UNUSED_20, QString(), {}},
    };
    for (const Node& node : nodes)
        ASSERT_TRUE(storeNode(QStringLiteral("esx-%1").arg(node.state), node.state, node.fill));
    startServiceAndWait();

    const QJsonObject report = statusReport();
    EXPECT_EQ(report.value(QStringLiteral("nodecount")).toInt(), nodes.size());
    const QJsonObject summary = report.value(QStringLiteral("statussummary")).toObject();
    EXPECT_EQ(summary.keys(),
              QStringList({QStringLiteral("Management Host"), QStringLiteral("Management Host Status"),
                           QStringLiteral("Management Host URL"), QStringLiteral("Mode of Operation"),
                           QStringLiteral("Node Summary"), QStringLiteral("Polling Interval In Minutes"),
                           QStringLiteral("vCenter Server"), QStringLiteral("vCenter Server Status")}));
    EXPECT_EQ(summary.value(QStringLiteral("Management Host")).toString(), QStringLiteral("Unknown"));
    EXPECT_EQ(summary.value(QStringLiteral("Polling Interval In Minutes")).toInt(), 5);
    const QString nodeSummary = summary.value(QStringLiteral("Node Summary")).toString();
    EXPECT_TRUE(nodeSummary.startsWith(QStringLiteral("%1 number of nodes").arg(nodes.size()))) << nodeSummary.toStdString();
    EXPECT_TRUE(nodeSummary.contains(QStringLiteral(", 1 InstalledPendingReboot")));

    QHash<QString, QJsonObject> statusOf;
    QHash<QString, QJsonObject> deployOf;
    for (const QJsonValue& entry : report.value(QStringLiteral("nodereportlist")).toArray()) {
        const QJsonObject status = entry.toObject().value(QStringLiteral("STATUSREPORT")).toObject();
        const QString host = status.value(QStringLiteral("Host Header")).toString();
        statusOf.insert(host, status);
        if (entry.toObject().contains(QStringLiteral("DEPLOYREPORT")))
            deployOf.insert(host, entry.toObject().value(QStringLiteral("DEPLOYREPORT")).toObject());
    }
    const QStringList deployStates = {QStringLiteral("InstallFailed"), QStringLiteral("InstalledPendingReboot"),
                                      QStringLiteral("Activating"), QStringLiteral("Activated"),
                                      QStringLiteral("ActivateFailed")};
    for (const Node& node : nodes) {
        const QString host = QStringLiteral("Host ID : esx-%1").arg(node.state);
        SCOPED_TRACE(host.toStdString());
        ASSERT_TRUE(statusOf.contains(host));
        const QJsonObject status = statusOf.value(host);
        EXPECT_EQ(status.value(QStringLiteral("Deploy Status")).toString(), node.stateText);
        EXPECT_EQ(status.value(QStringLiteral("Baseline Version")).toString(), QStringLiteral("2026.12.%1").arg(node.state));
        EXPECT_EQ(status.value(QStringLiteral("Baseline URI")).toString(),
                  QStringLiteral("/rest/firmware-drivers/bl-%1").arg(node.state));
        EXPECT_TRUE(status.value(QStringLiteral("Staging Directory"))
                        .toString()
                        .endsWith(QStringLiteral("/stagingdirectory/bl-%1").arg(node.state)));
        EXPECT_EQ(status.value(QStringLiteral("Force Deploy")), QJsonValue(false));
        EXPECT_EQ(deployOf.contains(host), deployStates.contains(node.stateText));
    }

    auto action = [&](int state) {
        return statusOf.value(QStringLiteral("Host ID : esx-%1").arg(state)).value(QStringLiteral("User Action Needed"));
    };
    EXPECT_EQ(action(CNodeData::NODE_ACTIVATING).toString(),
              QStringLiteral("None. Node is being rebooted. Node reboot detection may take 2-3 polling intervals, which "
                             "is around 15-20 minutes"));
    EXPECT_EQ(action(CNodeData::NODE_STAGE_FAILED).toString(), registryResolution(QStringLiteral("InsufficientDiskSpace")));
    EXPECT_EQ(action(CNodeData::NODE_INSTALL_COMPONENT_FAILED).toString(),
              registryResolution(QStringLiteral("DYVJYRDeploymentFailed")));
    // No message code at all: the operator is told that the action is unknown.
    EXPECT_EQ(action(CNodeData::NODE_ACTIVATE_FAILED).toString(), QStringLiteral("User Action is Unknown"));
    // The first additional identifier decides a failed schedule.
    EXPECT_EQ(action(CNodeData::NODE_SCHEDULE_FAILED).toString(), registryResolution(QStringLiteral("ScheduleMissed")));
    EXPECT_FALSE(registryResolution(QStringLiteral("ScheduleMissed")).isEmpty());
    EXPECT_EQ(action(CNodeData::NODE_UNUSED_20), QJsonValue(QString()));

    const QJsonObject scheduled = statusOf.value(QStringLiteral("Host ID : esx-%1").arg(CNodeData::NODE_SCHEDULED));
    EXPECT_EQ(scheduled.value(QStringLiteral("Scheduled Time in UTC")).toString(),
              QStringLiteral("2026-12-24T10:00:00Z(+15 minutes window to execute the schedule)"));
    // No appliance time to count from: the status is shown as it is, not as "0 minutes have passed".
    EXPECT_EQ(scheduled.value(QStringLiteral("Scheduled Status")).toString(), QStringLiteral("Waiting"));
    const QJsonObject delayed = statusOf.value(QStringLiteral("Host ID : esx-%1").arg(CNodeData::NODE_SCHEDULE_DELAYED));
    EXPECT_EQ(delayed.value(QStringLiteral("Scheduled Time in UTC")).toString(), QStringLiteral("2026-12-24T10:00:00Z"));
    EXPECT_EQ(delayed.value(QStringLiteral("Schedule Delayed Time in UTC")).toString(),
              QStringLiteral("2026-12-24T11:00:00Z(+15 minutes window to execute the schedule)"));
    const QJsonObject missed = statusOf.value(QStringLiteral("Host ID : esx-%1").arg(CNodeData::NODE_SCHEDULE_FAILED));
    EXPECT_EQ(missed.value(QStringLiteral("Scheduled Status")).toString(),
              QStringLiteral("missed (More than 15 minutes have passed since the scheduled time, schedule could not be "
                             "honored)"));
    EXPECT_FALSE(statusOf.value(QStringLiteral("Host ID : esx-%1").arg(CNodeData::NODE_PENDING))
                     .contains(QStringLiteral("Scheduled Status")));

    const QJsonObject activated = deployOf.value(QStringLiteral("Host ID : esx-%1").arg(CNodeData::NODE_ACTIVATED));
    EXPECT_EQ(activated.keys(),
              QStringList({QStringLiteral("ComponentCount"), QStringLiteral("ComponentInventory"),
                           QStringLiteral("FirmwareComponentCount"), QStringLiteral("HasFailedDependencies"),
                           QStringLiteral("HasOmittedComponents"), QStringLiteral("NodeStatus"),
                           QStringLiteral("RebootRequiredAfterDeploy"), QStringLiteral("SoftwareAndDriverComponentCount")}));
    EXPECT_EQ(activated.value(QStringLiteral("ComponentCount")).toInt(), 2);
    const QJsonArray inventory = activated.value(QStringLiteral("ComponentInventory")).toArray();
    ASSERT_EQ(inventory.size(), 2);
    EXPECT_EQ(inventory.at(1).toObject().value(QStringLiteral("DeploymentResult")).toString(),
              QStringLiteral("FailedToRunComponent"));
    const QJsonObject failed = deployOf.value(QStringLiteral("Host ID : esx-%1").arg(CNodeData::NODE_INSTALL_COMPONENT_FAILED));
    EXPECT_EQ(failed.value(QStringLiteral("HasFailedDependencies")).toString(), QStringLiteral("Yes"));
    EXPECT_EQ(failed.value(QStringLiteral("FailedDependencyComponents")).toArray().size(), 1);
    EXPECT_FALSE(failed.contains(QStringLiteral("ComponentInventory"))) << "no components counted";

    // The table for a person names every host with its state.
    QString table;
    EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &table), 0);
    EXPECT_TRUE(table.contains(QStringLiteral("Node Summary: %1 number of nodes").arg(nodes.size()))) << table.toStdString();
    for (const Node& node : nodes) {
        const QRegularExpression row(QStringLiteral("^esx-%1 +%2").arg(node.state).arg(node.stateText),
                                     QRegularExpression::MultilineOption);
        EXPECT_TRUE(row.match(table).hasMatch()) << node.state << "\n" << table.toStdString();
    }
}

// Whether a deployment asked for a reboot is part of the results the node table keeps: a host
// waiting for its reboot, and one already activated, show it in the status report (the service's
// document and the front end's table) after a start, and after a kill and another start, as they
// did while the service ran; a node without it shows none.
TEST_F(SetAndStatusTest, WhetherADeploymentAskedForARebootIsShownAfterARestart)
{
    ASSERT_TRUE(openDatabase());
    struct Case {
        const char* id;
        CNodeData::nodeStatus state;
        const char* rebootRequired;
    };
    const Case cases[] = {
        {"esx-waiting", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, "Yes"},
        {"esx-activated", CNodeData::NODE_ACTIVATED, "No"},
        {"esx-without", CNodeData::NODE_INSTALL_COMPONENT_FAILED, ""},
    };
    for (const Case& c : cases) {
        // Stored as the node manager stores a node that took its run's results.
        CNodeData node;
        node.m_nodeId = QLatin1String(c.id);
        node.m_nodeIp = QStringLiteral("10.1.0.9");
        node.m_state = c.state;
        node.m_qomId = QStringLiteral("bl-1");
        node.m_nodeStatusText = QStringLiteral("Success");
        node.m_componentCount = 1;
        node.m_messageId = c.state == CNodeData::NODE_INSTALL_COMPONENT_FAILED ? RC_DYVJYR_DEPLOYMENT_FAILED : RC_SUCCESS;
        if (*c.rebootRequired)
            node.m_rebootRequired = QLatin1String(c.rebootRequired);
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0) << c.id;
    }
    QProcess* service = startServiceAndWait();
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        QHash<QString, QJsonObject> deployOf;
        for (const QJsonValue& entry : statusReport().value(QStringLiteral("nodereportlist")).toArray()) {
            const QJsonObject status = entry.toObject().value(QStringLiteral("STATUSREPORT")).toObject();
            deployOf.insert(status.value(QStringLiteral("Host Header")).toString(),
                            entry.toObject().value(QStringLiteral("DEPLOYREPORT")).toObject());
        }
        for (const Case& c : cases) {
            const QString host = QStringLiteral("Host ID : %1").arg(QLatin1String(c.id));
            ASSERT_TRUE(deployOf.contains(host)) << c.id;
            EXPECT_EQ(deployOf.value(host).value(QStringLiteral("RebootRequiredAfterDeploy")).toString(),
                      QLatin1String(c.rebootRequired))
                << c.id;
        }
        // The table for a person: the host that asks for its reboot says that one is required.
        QString table;
        EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &table), 0);
        EXPECT_TRUE(table.contains(QStringLiteral("Components: 1, reboot required: Yes"))) << table.toStdString();
        if (start == 1) {
            service->kill();
            ASSERT_EQ(waitForExit(service), -1) << "killed, not ended";
            service = restartServiceAndWait();
        }
    }
}

// A stage that failed on the engine's own folder or on the engine's file check tells the
// operator what to do, as every other failure does.
TEST_F(SetAndStatusTest, EngineFolderAndEngineCheckFailuresCarryAUserAction)
{
    ASSERT_TRUE(openDatabase());
    const struct {
        const char* id;
        RetCode code;
        const char* messageId;
    } cases[] = {
        {"esx-folder", RC_ENGINE_FOLDER_CREATION_FAILED, "DYVJYRFolderCreationFailed"},
        {"esx-check", RC_ENGINE_VERIFICATION_FAILED, "DYVJYRFileVerificationFailed"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(storeNode(QLatin1String(c.id), CNodeData::NODE_STAGE_FAILED,
                              [&](CNodeData& n) { n.amm(QStringLiteral("node_message_id"), int(c.code)); }));
    }
    startServiceAndWait();
    QHash<QString, QString> actionOf;
    for (const QJsonValue& entry : statusReport().value(QStringLiteral("nodereportlist")).toArray()) {
        const QJsonObject status = entry.toObject().value(QStringLiteral("STATUSREPORT")).toObject();
        actionOf.insert(status.value(QStringLiteral("Host Header")).toString(),
                        status.value(QStringLiteral("User Action Needed")).toString());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString resolution = registryResolution(QLatin1String(c.messageId));
        EXPECT_FALSE(resolution.isEmpty());
        EXPECT_EQ(actionOf.value(QStringLiteral("Host ID : %1").arg(QLatin1String(c.id))), resolution);
    }
}
