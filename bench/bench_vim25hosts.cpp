// Host inventory of a large vCenter through the vim25 client: lists the hosts of the loopback
// vCenter fake (2,500 by default, vCenter's maximum) through the connection facade, as the vCenter
// interface does, and prints the time and the growth of the peak memory beside the time of one
// bare HTTPS POST through a plain HTTPS facade answered with the same answer, prebuilt: the
// RetrieveProperties answer, taken once by hand (the same request in a session of its own) and
// handed back to the fake, which then serves it as it stands. The ratio is against that
// reference. The fake builds the client's answer anew, which the reference does not wait for:
// shown apart, the same request sent by hand and answered by the fake as it answers the client
// (its difference from the prebuilt one is roughly the fake's time to build the answer). The fake
// runs in a child process, so the memory figures are the client's alone.
//
//   bench_vim25hosts [hosts, default 2500] [rounds, default 3]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "fakevcenter.h"
#include "faketls.h"
#include "napi.h"
#include "soapvmwareapi.h"

namespace {

const int REQUEST_LIMIT_MS = 600000;
const char* const USER = "administrator@vsphere.local";
const char* const PASSWORD = "bench-password";

long peakKilobytes()
{
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool wait(Napi& napi)
{
    QElapsedTimer limit;
    limit.start();
    Napi::NapiStatusStruct status = napi.GetCurrentStatus();
    while (!status.completed && limit.elapsed() < REQUEST_LIMIT_MS)
        status = napi.GetCurrentStatus();
    if (!status.completed || status.code != CE_SUCCESS) {
        std::fprintf(stderr, "request failed: completed %d, code %d\n", int(status.completed), int(status.code));
        return false;
    }
    return true;
}

// The child: the fake vCenter with `hosts` hosts, "/prebuilt" keeping the body posted to it and
// "/bare" answering that body as it stands. Writes its port and CA file to `out`, then serves
// until the parent closes `lifeline`.
int runFake(int argc, char** argv, int hosts, int out, int lifeline)
{
    QCoreApplication app(argc, argv);
    QSocketNotifier parentGone(lifeline, QSocketNotifier::Read);
    QObject::connect(&parentGone, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    CFakeVcenter vcenter(CFakeHttpServer::CallerThread);
    vcenter.setCredentials(QLatin1String(USER), QLatin1String(PASSWORD));
    vcenter.setHostCount(hosts);
    if (!vcenter.start())
        return 1;
    // The fake serves on the caller's thread: one request at a time touches the kept answer.
    QByteArray prebuilt;
    vcenter.http().route("POST", QStringLiteral("/prebuilt"), [&prebuilt](const CFakeHttpRequest& request) {
        prebuilt = request.body;
        return CFakeHttpResponse::text(200, QByteArray(), "text/plain");
    });
    vcenter.http().route("POST", QStringLiteral("/bare"), [&prebuilt](const CFakeHttpRequest&) {
        return CFakeHttpResponse::text(200, prebuilt, "text/xml; charset=utf-8");
    });
    const QByteArray hello =
        QByteArray::number(vcenter.port()) + '\n' + QFile::encodeName(CFakeTls::files().caCertificate) + '\n';
    if (::write(out, hello.constData(), size_t(hello.size())) != hello.size())
        return 1;
    ::close(out);
    return app.exec();
}

QList<QByteArray> readHello(int in)
{
    QByteArray text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(in, buffer, sizeof buffer)) > 0)
        text.append(buffer, int(n));
    return text.split('\n');
}

// One SOAP request of the bare client; false when it fails or vCenter answers with a fault.
struct BareSoap {
    Napi& napi;
    QString url;
    QByteArray cookie; // "vmware_soap_session=..." once logged in

    bool post(const QString& operation, QByteArray& answer, QByteArray* headers = nullptr)
    {
        const QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
                                + operation.toUtf8() + "</soapenv:Body></soapenv:Envelope>";
        QString header = QStringLiteral("Content-Type: text/xml; charset=utf-8,SOAPAction: urn:vim25/6.7");
        if (!cookie.isEmpty())
            header += QStringLiteral(",Cookie: ") + QString::fromLatin1(cookie);
        QByteArray answerHeaders;
        answer.clear();
        const bool ok = napi.PostRestDataExt(url, header, &body, &answer, &answerHeaders, 120, QStringLiteral("POST"))
                            == Napi::NAPI_NO_ERROR
                        && wait(napi) && answerHeaders.startsWith("HTTP/1.1 200");
        if (headers)
            *headers = answerHeaders;
        if (!ok)
            std::fprintf(stderr, "bare SOAP request failed: %s %s\n", answerHeaders.left(40).constData(), answer.left(600).constData());
        return ok;
    }
};

// Text of the first element named `name` in a SOAP answer.
QString elementText(const QByteArray& answer, const char* name)
{
    QXmlStreamReader reader(answer);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String(name))
            return reader.readElementText();
    }
    return QString();
}

// The session cookie that a Login answer sets.
QByteArray sessionCookie(const QByteArray& headers)
{
    for (const QByteArray& line : headers.split('\n')) {
        if (line.toLower().startsWith("set-cookie:"))
            return line.mid(int(sizeof "set-cookie:") - 1).trimmed().split(';').first();
    }
    return QByteArray();
}

// The inventory's RetrieveProperties sent by hand: a session of its own, the view, then the
// request whose time is measured; the session ends after it. Its answer in `inventory`.
bool bareInventory(Napi& napi, int port, double& seconds, QByteArray& inventory)
{
    BareSoap soap{napi, QStringLiteral("https://127.0.0.1:%1/sdk").arg(port), QByteArray()};
    QByteArray answer;
    QByteArray headers;
    if (!soap.post(QStringLiteral("<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">"
                                  "ServiceInstance</_this></RetrieveServiceContent>"),
                   answer))
        return false;
    const QString sessionManager = elementText(answer, "sessionManager");
    const QString viewManager = elementText(answer, "viewManager");
    const QString rootFolder = elementText(answer, "rootFolder");
    const QString propertyCollector = elementText(answer, "propertyCollector");
    if (!soap.post(QStringLiteral("<Login xmlns=\"urn:vim25\"><_this type=\"SessionManager\">%1</_this>"
                                  "<userName>%2</userName><password>%3</password></Login>")
                       .arg(sessionManager, QLatin1String(USER), QLatin1String(PASSWORD)),
                   answer, &headers))
        return false;
    soap.cookie = sessionCookie(headers);
    if (soap.cookie.isEmpty()
        || !soap.post(QStringLiteral("<CreateContainerView xmlns=\"urn:vim25\"><_this type=\"ViewManager\">%1</_this>"
                                     "<container type=\"Folder\">%2</container><type>HostSystem</type>"
                                     "<recursive>true</recursive></CreateContainerView>")
                          .arg(viewManager, rootFolder),
                      answer))
        return false;
    const QString view = elementText(answer, "returnval");
    QElapsedTimer elapsed;
    elapsed.start();
    const bool ok = soap.post(
        QStringLiteral("<RetrieveProperties xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">%1</_this>"
                       "<specSet><propSet><type>HostSystem</type><all>false</all><pathSet>name</pathSet>"
                       "<pathSet>summary</pathSet></propSet><objectSet><obj type=\"ContainerView\">%2</obj>"
                       "<skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><name>traverseEntities</name>"
                       "<type>ContainerView</type><path>view</path><skip>false</skip></selectSet></objectSet>"
                       "<reportMissingObjectsInResults>false</reportMissingObjectsInResults></specSet>"
                       "</RetrieveProperties>")
            .arg(propertyCollector, view),
        answer);
    seconds = double(elapsed.nsecsElapsed()) / 1e9;
    inventory = answer;
    QByteArray ignored;
    return soap.post(QStringLiteral("<Logout xmlns=\"urn:vim25\"><_this type=\"SessionManager\">%1</_this></Logout>")
                         .arg(sessionManager),
                     ignored)
           && ok;
}

} // namespace

int main(int argc, char** argv)
{
    const int hosts = argc > 1 ? std::max(1, atoi(argv[1])) : 2500;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;

    int channel[2];
    int lifeline[2];
    if (pipe(channel) != 0 || pipe(lifeline) != 0)
        return 1;
    const pid_t fake = fork();
    if (fake < 0)
        return 1;
    if (fake == 0) {
        ::close(channel[0]);
        ::close(lifeline[1]);
        // exit, not _exit: the fake's certificate folder goes with the static objects.
        std::exit(runFake(argc, argv, hosts, channel[1], lifeline[0]));
    }
    ::close(channel[1]);
    ::close(lifeline[0]);
    const QList<QByteArray> hello = readHello(channel[0]);
    ::close(channel[0]);
    auto stopFake = [fake, &lifeline] {
        ::close(lifeline[1]);
        waitpid(fake, nullptr, 0);
    };
    if (hello.size() < 2 || hello.at(0).toInt() <= 0) {
        std::fprintf(stderr, "the fake vCenter did not start\n");
        stopFake();
        return 1;
    }

    QCoreApplication app(argc, argv);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    QTemporaryDir root;
    QDir().mkpath(root.filePath(QStringLiteral("var/tmp/kytesxi")));
    qputenv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    qputenv("KYTESXI_PEER_PORT", hello.at(0));
    qputenv("KYTESXI_CA_FILE", hello.at(1));
    if (Napi::startUp() != 0) {
        stopFake();
        return 1;
    }

    std::vector<double> listSeconds;
    std::vector<double> bareSeconds;
    std::vector<double> sameAnswerSeconds;
    long peakGrowth = 0;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        const long peakBefore = peakKilobytes();
        vmwCommonDataRecord record;
        record.command = VC_GET_CIM_MANAGED_HOSTS;
        QElapsedTimer elapsed;
        {
            Napi napi(Napi::SOAP_VIM25, QStringLiteral("127.0.0.1"), SoapVMwareApi::DEFAULT_SOAP_PORT,
                      QLatin1String(USER), QLatin1String(PASSWORD));
            elapsed.start();
            ok = napi.getManagedHostList(&record) == Napi::NAPI_NO_ERROR && wait(napi);
            listSeconds.push_back(double(elapsed.nsecsElapsed()) / 1e9);
            ok = ok && napi.Close() == Napi::NAPI_NO_ERROR && wait(napi);
        }
        const int listed = record.hosts.size();
        record.hosts.clear();
        if (round == 0)
            peakGrowth = peakKilobytes() - peakBefore;
        if (ok && listed != hosts) {
            std::fprintf(stderr, "listed %d hosts of %d\n", listed, hosts);
            ok = false;
        }

        Napi bare(Napi::HTTPS, QStringLiteral("127.0.0.1"), hello.at(0).toInt(), QString(), QString());
        ok = ok && bare.Login() == Napi::NAPI_NO_ERROR && wait(bare);
        double sameSeconds = 0;
        QByteArray inventory;
        ok = ok && bareInventory(bare, hello.at(0).toInt(), sameSeconds, inventory);
        sameAnswerSeconds.push_back(sameSeconds);
        QByteArray answer;
        QByteArray headers;
        // The answer handed to the fake untimed, then fetched back as the reference.
        ok = ok
            && bare.PostRestDataExt(QStringLiteral("https://127.0.0.1:%1/prebuilt").arg(QString::fromLatin1(hello.at(0))),
                                    QStringLiteral("Content-Type: text/xml"), &inventory, &answer, &headers, 120,
                                    QStringLiteral("POST"))
                == Napi::NAPI_NO_ERROR
            && wait(bare);
        QByteArray body("<probe/>");
        answer.clear();
        elapsed.start();
        ok = ok
            && bare.PostRestDataExt(QStringLiteral("https://127.0.0.1:%1/bare").arg(QString::fromLatin1(hello.at(0))),
                                    QStringLiteral("Content-Type: text/xml"), &body, &answer, &headers, 120,
                                    QStringLiteral("POST"))
                == Napi::NAPI_NO_ERROR
            && wait(bare);
        bareSeconds.push_back(double(elapsed.nsecsElapsed()) / 1e9);
        if (ok && answer != inventory) {
            std::fprintf(stderr, "the prebuilt answer came back as %lld bytes of %lld\n", qint64(answer.size()),
                         qint64(inventory.size()));
            ok = false;
        }
        ok = ok && bare.Close() == Napi::NAPI_NO_ERROR && wait(bare);
        if (ok)
            std::printf("round %d: %d hosts listed in %.3f s; bare POST of the prebuilt answer (%.1f MB) in %.3f s; "
                        "apart, the same request answered by the fake in %.3f s\n",
                        round + 1, listed, listSeconds.back(), double(answer.size()) / 1e6, bareSeconds.back(),
                        sameSeconds);
    }
    Napi::shutdown();
    stopFake();
    if (!ok)
        return 1;
    std::sort(listSeconds.begin(), listSeconds.end());
    std::sort(bareSeconds.begin(), bareSeconds.end());
    std::sort(sameAnswerSeconds.begin(), sameAnswerSeconds.end());
    std::printf("inventory of %d hosts: best %.3f s, median %.3f s; bare POST of the prebuilt answer: best %.3f s, "
                "median %.3f s; ratio %.1fx (median %.1fx); apart, the same request answered by the fake: best %.3f s, "
                "median %.3f s; peak memory growth of the first listing %.1f MB\n",
                hosts, listSeconds.front(), listSeconds[listSeconds.size() / 2], bareSeconds.front(),
                bareSeconds[bareSeconds.size() / 2], listSeconds.front() / bareSeconds.front(),
                listSeconds[listSeconds.size() / 2] / bareSeconds[bareSeconds.size() / 2], sameAnswerSeconds.front(),
                sameAnswerSeconds[sameAnswerSeconds.size() / 2], double(peakGrowth) / 1024.0);
    return 0;
}
