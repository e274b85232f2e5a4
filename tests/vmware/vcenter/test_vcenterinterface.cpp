// The vCenter interface's table of configured vCenters, its login test for the set command, the
// credentials for the job executor and the status for the status report.
#include "vmware/vcenter/vcentertestutil.h"

#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <memory>

#include "eventwait.h"

TEST_F(VcenterInterfaceTest, WithoutAVcenterNothingIsAskedAndThePollIsStillAnswered)
{
    ASSERT_EQ(m_interface->initialize(), 0);
    QString address = QStringLiteral("kept");
    QString text = QStringLiteral("kept");
    EXPECT_EQ(m_interface->readvCenterStatus(address, text), 1);
    EXPECT_EQ(address, QStringLiteral("kept"));
    QString user;
    QString password;
    EXPECT_EQ(m_interface->getVcenterCredentails(firstAddress(), user, password), 1);
    EXPECT_TRUE(poll().isEmpty());
    EXPECT_TRUE(m_vcenter.calls().isEmpty());
    // No vCenter set is what the status report shows, not a failure: no ERROR at every status.
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("[ERROR]"))) << m_log.text().toStdString();
}

TEST_F(VcenterInterfaceTest, ConnectionTestAnswersWhatTheSetCommandTellsApart)
{
    struct Case {
        const char* what;
        QString address;
        QString userCipher;
        QString passwordCipher;
        RetCode code;
        int logins; // that reached the fake
    };
    const QString user = cipher(QLatin1String(USER));
    const Case cases[] = {
        {"right credentials", firstAddress(), user, cipher(QLatin1String(PASSWORD)), RC_OK, 1},
        {"wrong password", firstAddress(), user, cipher(QStringLiteral("wrong")), RC_VCENTER_AUTHENTICATION_FAILED, 1},
        {"nothing listens there", QStringLiteral("127.0.0.3"), user, cipher(QLatin1String(PASSWORD)),
         RC_VCENTER_CONNECTION_FAILED, 0},
        // Never a login with what a failed decryption leaves behind.
        {"password not deciphered", firstAddress(), user, QStringLiteral("not-hex-and-not-a-cipher"), RC_VCENTER_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_vcenter.clearLog();
        EXPECT_EQ(CVcenterInterface::connectVcenter(c.address, c.userCipher, c.passwordCipher), c.code);
        EXPECT_EQ(m_vcenter.logins().size(), c.logins);
        EXPECT_EQ(m_vcenter.openSessions(), 0);
    }
    EXPECT_FALSE(m_log.text().contains(QLatin1String(PASSWORD)));
}

// A certificate the service does not trust is the one failure the operator mends by trusting its
// authority, not by checking the network: it is told apart from an unreachable vCenter, whether no
// trusted authority signed it or it names another address, and the credentials never go out.
TEST_F(VcenterInterfaceTest, AnUntrustedCertificateIsToldApartFromAnUnreachableVcenter)
{
    // The fakes' certificate names 127.0.0.1 to 127.0.0.64 only.
    const QString unnamedAddress = QStringLiteral("127.0.0.%1").arg(CFakeTls::kLoopbackHostsInCertificate + 1);
    CFakeVcenter unnamed;
    ASSERT_TRUE(unnamed.start(QHostAddress(unnamedAddress), m_vcenter.port()));
    unnamed.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
    struct Case {
        const char* what;
        QString caFile;
        QString address;
    };
    const Case cases[] = {
        {"no authority of its own trusted", QString(), firstAddress()},
        {"another authority trusted", CFakeTls::files().otherCaCertificate, firstAddress()},
        {"the certificate names other addresses", CFakeTls::files().caCertificate, unnamedAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CScopedEnv trusted("KYTESXI_CA_FILE", QFile::encodeName(c.caFile));
        EXPECT_EQ(CVcenterInterface::connectVcenter(c.address, cipher(QLatin1String(USER)), cipher(QLatin1String(PASSWORD))),
                  RC_VCENTER_CERTIFICATE_UNTRUSTED);
    }
    EXPECT_EQ(m_log.text().count(QStringLiteral("- Certificate refused")), 3) << m_log.text().toStdString();
    EXPECT_FALSE(m_log.text().contains(QStringLiteral("Connection Error"))) << m_log.text().toStdString();
    EXPECT_TRUE(m_vcenter.logins().isEmpty());
    EXPECT_TRUE(unnamed.logins().isEmpty());
    EXPECT_EQ(unnamed.openSessions(), 0);
    // The status report keeps its four texts.
    QString text;
    EXPECT_EQ(CVcenterInterface::convertVCenterStatusToString(RC_VCENTER_CERTIFICATE_UNTRUSTED, text), 0);
    EXPECT_EQ(text, QStringLiteral("ConnectionFailed"));
}

// A vCenter that takes the login and never answers: the test gives up at its bound and the
// session is still ended.
TEST_F(VcenterInterfaceTest, ConnectionTestEndsAtItsBound)
{
    m_vcenter.failStep(QStringLiteral("Login"), CFakeVcenter::Hang);
    EXPECT_EQ(CVcenterInterface::connectVcenter(firstAddress(), cipher(QLatin1String(USER)), cipher(QLatin1String(PASSWORD))),
              RC_VCENTER_QUERY_FAILED);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("the request is cancelled")));
}

// The stop of the thread that waits for vCenter cuts the wait short: the log says the stop cut
// it, not that vCenter left it unanswered for the whole bound.
TEST_F(VcenterInterfaceTest, AWaitCutByTheStopIsLoggedAsSuch)
{
    m_vcenter.failStep(QStringLiteral("Login"), CFakeVcenter::Hang);
    const QString user = cipher(QLatin1String(USER));
    const QString password = cipher(QLatin1String(PASSWORD));
    std::atomic<int> code{RC_OK};
    std::unique_ptr<QThread> requester(QThread::create(
        [&] { code = CVcenterInterface::connectVcenter(firstAddress(), user, password); }));
    requester->start();
    const bool asked = CEventWait::until(30000, [this] { return !m_vcenter.calls().isEmpty(); });
    requester->requestInterruption();
    const bool ended = CEventWait::until(30000, [&] { return requester->isFinished(); });
    ASSERT_TRUE(asked);
    ASSERT_TRUE(ended);
    EXPECT_EQ(code.load(), RC_VCENTER_QUERY_FAILED);
    const QString log = m_log.text();
    // The record is read without its line breaks: the log wraps long records.
    const QString flat = QString(log).remove(QRegularExpression(QStringLiteral("\\s")));
    EXPECT_TRUE(flat.contains(QRegularExpression(
        QStringLiteral("thestopcutthewaitforitsanswerforvCenter127\\.0\\.0\\.1after\\d+ms;therequestiscancelled"))))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral(" - no answer"))) << log.toStdString();
}

TEST_F(VcenterInterfaceTest, TheTableFollowsTheRowsAndKeepsCredentialsDeciphered)
{
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    ASSERT_EQ(m_interface->initialize(), 0);
    EXPECT_EQ(rowMember(QStringLiteral("vcenter_id_dyvkyt"), "vcenter_status"), QStringLiteral("uptodate"));
    EXPECT_EQ(status(), QStringLiteral("Unknown")) << "no collection has run yet";
    QString user;
    QString password;
    ASSERT_EQ(m_interface->getVcenterCredentails(firstAddress(), user, password), 0);
    EXPECT_EQ(user, QLatin1String(USER));
    EXPECT_EQ(password, QLatin1String(PASSWORD));
    EXPECT_TRUE(poll().isEmpty());
    EXPECT_EQ(status(), QStringLiteral("ConnectionSuccess"));

    // The set command with new credentials for the same vCenter: taken over, status kept.
    bool ok = false;
    HSharedPtr row = CHIntent::findOne(QStringLiteral("CVcenterServerData"), ok, QStringLiteral("vcenter_id"),
                                       QStringLiteral("vcenter_id_dyvkyt"));
    ASSERT_TRUE(row);
    row->amm(QStringLiteral("vcenter_password"), cipher(QStringLiteral("new-password")));
    row->amm(QStringLiteral("vcenter_status"), QStringLiteral("needs_update"));
    ASSERT_GT(row->update(true), 0);
    ASSERT_EQ(m_interface->updateVcenterHash(), 0);
    ASSERT_EQ(m_interface->getVcenterCredentails(firstAddress(), user, password), 0);
    EXPECT_EQ(password, QStringLiteral("new-password"));
    EXPECT_EQ(status(), QStringLiteral("ConnectionSuccess"));

    // ... and with another address: the old vCenter is gone from the table.
    row->amm(QStringLiteral("vcenter_ip"), secondAddress());
    row->amm(QStringLiteral("vcenter_status"), QStringLiteral("needs_update"));
    ASSERT_GT(row->update(true), 0);
    ASSERT_EQ(m_interface->updateVcenterHash(), 0);
    EXPECT_EQ(m_interface->getVcenterCredentails(firstAddress(), user, password), 1);
    EXPECT_EQ(m_interface->getVcenterCredentails(secondAddress(), user, password), 0);
    QString address;
    QString text;
    ASSERT_EQ(m_interface->readvCenterStatus(address, text), 0);
    EXPECT_EQ(address, secondAddress());
    EXPECT_EQ(text, QStringLiteral("Unknown"));
}

// A row whose credentials cannot be deciphered (a changed key file, a damaged row) neither stops
// the start nor the poll: it is reported, kept for the status report, and retried at every
// refresh; the other vCenters are collected.
TEST_F(VcenterInterfaceTest, AnUndecipherableRowStillLetsThePollComplete)
{
    addVcenterRow(QStringLiteral("broken"), secondAddress(), cipher(QLatin1String(USER)), QStringLiteral("0123abcd"));
    addVcenterRow(QStringLiteral("vcenter_id_dyvkyt"), firstAddress());
    m_vcenter.setHosts({resolvableHost(1)});

    EXPECT_EQ(m_interface->initialize(), 0);
    EXPECT_NE(m_interface->populateVcenterList(), 0);
    const HostDataList changed = poll();
    EXPECT_EQ(ids(changed), QStringList{CFakeVcenterHost::numbered(1).name});
    // The first row is the broken one: never asked, so its state is unknown, not a refusal.
    EXPECT_EQ(status(), QStringLiteral("Unknown"));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("reads Unknown: its stored credentials cannot be deciphered")));
    EXPECT_EQ(rowMember(QStringLiteral("broken"), "vcenter_status"), QStringLiteral("needs_update"));
    EXPECT_EQ(rowMember(QStringLiteral("vcenter_id_dyvkyt"), "vcenter_status"), QStringLiteral("uptodate"));
    EXPECT_NE(m_interface->updateVcenterHash(), 0) << "the set command hears of it";
    QString user;
    QString password;
    EXPECT_EQ(m_interface->getVcenterCredentails(secondAddress(), user, password), 1);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("stored credentials cannot be deciphered")));
}
