// The faults the kill-point runs lean on, seen at the fakes themselves: a processor that drops
// connections does so where it is told and, given a seed, at the same requests every time; the
// fake vCenter counts every RebootHost request per host, also those it did not carry out.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include "fakemanagementprocessor.h"
#include "faketls.h"
#include "fakevcenter.h"

namespace {

const int kExchangeBoundMs = 10000;

// Sends one request on a connection of its own (which the request asks to close) and returns
// everything that came back before the close: empty when the peer closed without an answer.
QByteArray exchange(QTcpSocket& socket, const QByteArray& request)
{
    socket.write(request);
    QByteArray answer;
    const QDeadlineTimer deadline(kExchangeBoundMs);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            answer += socket.readAll();
    }
    answer += socket.readAll();
    return answer;
}

QByteArray httpRequest(const QByteArray& method, const QString& path, const QByteArray& body = QByteArray(),
                       const QList<QPair<QByteArray, QByteArray>>& headers = {})
{
    QByteArray request = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: fake\r\nConnection: close\r\n";
    for (const auto& header : headers)
        request += header.first + ": " + header.second + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return request;
}

// One request to a processor fake over TLS, trusting the test CA.
QByteArray askProcessor(const CFakeManagementProcessor& processor, const QByteArray& request)
{
    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(CFakeTls::files().caCertificate));
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(processor.address(), processor.port());
    if (!socket.waitForEncrypted(kExchangeBoundMs)) {
        ADD_FAILURE() << "no TLS session with " << processor.address().toStdString() << ": "
                      << socket.errorString().toStdString();
        return QByteArray();
    }
    return exchange(socket, request);
}

// Which of `count` plain requests to "/" came back without an answer, as a string of 0 and 1.
QString dropPattern(const CFakeManagementProcessor& processor, int count)
{
    QString pattern;
    for (int i = 0; i < count; ++i)
        pattern += askProcessor(processor, httpRequest("GET", QStringLiteral("/"))).isEmpty() ? QLatin1Char('1') : QLatin1Char('0');
    return pattern;
}

QByteArray soapBody(const QString& inner)
{
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<soapenv:Body>")
        + inner.toUtf8() + QByteArrayLiteral("</soapenv:Body></soapenv:Envelope>");
}

// One SOAP call to a plain-HTTP vCenter fake; its answer.
QByteArray askVcenter(const CFakeVcenter& vcenter, const QString& inner, const QByteArray& session = QByteArray())
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), vcenter.port());
    if (!socket.waitForConnected(kExchangeBoundMs)) {
        ADD_FAILURE() << "no connection to the vCenter fake";
        return QByteArray();
    }
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "text/xml; charset=utf-8"}};
    if (!session.isEmpty())
        headers.append({"Cookie", QByteArray(CFakeVcenter::SESSION_COOKIE) + "=\"" + session + '"'});
    return exchange(socket, httpRequest("POST", QStringLiteral("/sdk"), soapBody(inner), headers));
}

QString rebootOf(const QString& moid)
{
    return QStringLiteral("<RebootHost_Task xmlns=\"urn:vim25\"><_this type=\"HostSystem\">%1</_this>"
                          "<force>true</force></RebootHost_Task>")
        .arg(moid);
}

} // namespace

// A dropped write has its effect only when the connection is closed before the answer; either
// way no answer comes and the drop is logged with where it happened.
TEST(FakeProcessorDropsTest, ADroppedWriteIsStoredOnlyWhenItsAnswerIsWhatIsLost)
{
    struct Case {
        CFakeManagementProcessor::DropPoint where;
        bool stored;
        const char* logged;
    };
    const Case cases[] = {{CFakeManagementProcessor::DropAtRequest, false, "(at request)"},
                          {CFakeManagementProcessor::DropBeforeAnswer, true, "(before answer)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        CFakeManagementProcessor processor;
        ASSERT_TRUE(processor.start());
        const QString page = processor.addProvider(QStringLiteral("TESTPROVIDER"), {QStringLiteral("page")})
                             + QStringLiteral("/page");
        processor.setDropShare(100, c.where, 7);
        const QByteArray answer = askProcessor(
            processor, httpRequest("PUT", page, "{\"State\":\"Activated\"}",
                                   {{"X-Auth-Token", CFakeManagementProcessor::kDefaultToken}, {"Content-Type", "application/json"}}));
        EXPECT_TRUE(answer.isEmpty()) << answer.toStdString();
        EXPECT_EQ(processor.document(page).contains("Activated"), c.stored) << processor.document(page).toStdString();
        EXPECT_EQ(processor.droppedRequests(), QStringList{QStringLiteral("PUT %1 %2").arg(page, QLatin1String(c.logged))});
    }
}

// With a seed, the nth request's fate follows from the seed alone: two processors given the same
// one drop the same requests at the same points, another seed drops others; some go through.
TEST(FakeProcessorDropsTest, TheSameSeedDropsTheSameRequests)
{
    const int requests = 40;
    CFakeManagementProcessor first;
    CFakeManagementProcessor second;
    CFakeManagementProcessor other;
    for (CFakeManagementProcessor* processor : {&first, &second, &other})
        ASSERT_TRUE(processor->start());
    first.setDropShare(30, CFakeManagementProcessor::DropAtEither, 4243);
    second.setDropShare(30, CFakeManagementProcessor::DropAtEither, 4243);
    other.setDropShare(30, CFakeManagementProcessor::DropAtEither, 4244);
    const QString pattern = dropPattern(first, requests);
    EXPECT_EQ(dropPattern(second, requests), pattern);
    EXPECT_NE(dropPattern(other, requests), pattern);
    EXPECT_EQ(second.droppedRequests(), first.droppedRequests());
    EXPECT_GT(pattern.count(QLatin1Char('1')), 0) << pattern.toStdString();
    EXPECT_GT(pattern.count(QLatin1Char('0')), 0) << pattern.toStdString();
    EXPECT_EQ(first.droppedRequests().size(), pattern.count(QLatin1Char('1')));
}

// Every RebootHost request that names a host counts for it, also one that failed: what the host
// was asked, not only what vCenter carried out. A request for no host counts for none.
TEST(FakeVcenterRebootCountTest, EveryRebootRequestCountsForItsHostWhateverItsAnswer)
{
    CFakeVcenter vcenter;
    ASSERT_TRUE(vcenter.start(QHostAddress(QHostAddress::LocalHost), 0, false));
    vcenter.setHostCount(2);
    const QByteArray login = askVcenter(
        vcenter, QStringLiteral("<Login xmlns=\"urn:vim25\"><_this type=\"SessionManager\">SessionManager</_this>"
                                "<userName>administrator@vsphere.local</userName><password>vmware</password></Login>"));
    const int at = login.indexOf(QByteArray(CFakeVcenter::SESSION_COOKIE) + "=\"");
    ASSERT_GE(at, 0) << login.toStdString();
    const int start = at + int(qstrlen(CFakeVcenter::SESSION_COOKIE)) + 2;
    const QByteArray session = login.mid(start, login.indexOf('"', start) - start);

    EXPECT_TRUE(askVcenter(vcenter, rebootOf(QStringLiteral("host-10")), session).contains("task-"));
    vcenter.failStep(QStringLiteral("RebootHost_Task"), CFakeVcenter::SoapFault, 1);
    EXPECT_FALSE(askVcenter(vcenter, rebootOf(QStringLiteral("host-10")), session).contains("task-"));
    EXPECT_TRUE(askVcenter(vcenter, rebootOf(QStringLiteral("host-11")), session).contains("task-"));
    EXPECT_FALSE(askVcenter(vcenter, rebootOf(QStringLiteral("host-99")), session).contains("task-"));

    const QMap<QString, int> expected{{QStringLiteral("esx1.lab.local"), 2}, {QStringLiteral("esx2.lab.local"), 1}};
    EXPECT_EQ(vcenter.rebootRequestCounts(), expected);
    EXPECT_EQ(vcenter.rebootedHosts(), (QStringList{QStringLiteral("esx1.lab.local"), QStringLiteral("esx2.lab.local")}));
    vcenter.clearLog();
    EXPECT_TRUE(vcenter.rebootRequestCounts().isEmpty());
}
