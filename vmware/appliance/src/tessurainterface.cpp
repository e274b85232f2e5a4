#include "tessurainterface.h"

#include <QMetaMethod>

#include "global.h"
#include "hintent.h"
#include "log.h"
#include "napilog.h"
#include "retcode.h"

namespace {
const QString kUnknownStatus = QStringLiteral("Unknown");
}

CTessuraInterface::CTessuraInterface()
    : CThreadedComponent(QStringLiteral("TessuraInterface"))
{
}

CTessuraInterface::~CTessuraInterface() = default;

int CTessuraInterface::initialize()
{
    bool ok = false;
    const HIntentList rows =
        CHIntent::all(QStringLiteral("CTessuraApplianceData"), ok, 0, 9999, RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: the appliance rows could not be read"));
        return 1;
    }
    QStringList addresses;
    for (const HSharedPtr& row : rows) {
        bool present = false;
        addresses.append(row->gs(QStringLiteral("tessura_appliance_ip"), present));
    }
    QMutexLocker locker(&m_mutex);
    m_applianceAddresses = addresses;
    return 0;
}

void CTessuraInterface::setRisManager(CRisManager* risManager)
{
    QMutexLocker locker(&m_mutex);
    mp_risManager = risManager;
}

int CTessuraInterface::connectTessura(const QString& address, const QString& user, const QString& password,
                                      const QString& apiVersion, const QString& loginDomain, bool waitForAnswer)
{
    Q_UNUSED(user)
    Q_UNUSED(password)
    Q_UNUSED(apiVersion)
    Q_UNUSED(loginDomain)
    Q_UNUSED(waitForAnswer)
    KYT_LOG_ERROR(QStringLiteral("Tessura Interface: login test to %1 is not available yet").arg(address));
    return RC_FAILURE;
}

int CTessuraInterface::getAndUpdateXApiVersion(QString& version, const QString& address, bool waitForAnswer)
{
    Q_UNUSED(waitForAnswer)
    version.clear();
    KYT_LOG_ERROR(QStringLiteral("Tessura Interface: API version read from %1 is not available yet").arg(address));
    return RC_FAILURE;
}

int CTessuraInterface::readTessuraStatus(QString& address, QString& status)
{
    QMutexLocker locker(&m_mutex);
    if (m_applianceAddresses.isEmpty())
        return 1;
    address = m_applianceAddresses.first();
    // No appliance exchange has run yet, so nothing is known about the connection.
    status = kUnknownStatus;
    return 0;
}

QString CTessuraInterface::getTessuraDateTime(const QString& address, bool refresh)
{
    Q_UNUSED(address)
    Q_UNUSED(refresh)
    return QString();
}

int CTessuraInterface::updateTessuraApplianceHash()
{
    bool ok = false;
    const HIntentList rows = CHIntent::find(QStringLiteral("CManagerData"), ok, QStringLiteral("manager_type"),
                                            QStringLiteral("TESSURA"), 0, 9999, RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: the configured appliances could not be read"));
        return 1;
    }
    QStringList addresses;
    for (const HSharedPtr& row : rows) {
        bool present = false;
        addresses.append(row->gs(QStringLiteral("manager_ip"), present));
    }
    QMutexLocker locker(&m_mutex);
    m_applianceAddresses = addresses;
    return 0;
}

bool CTessuraInterface::setRestWorker(CNapiObjectThread* worker)
{
    if (mp_restWorker)
        disconnect(this, &CTessuraInterface::signalExecuteTessuraRestOperation, mp_restWorker,
                   &CNapiObjectThread::slotExecuteTessuraRestOperation);
    mp_restWorker = nullptr;
    if (!worker)
        return true;
    // Queued: the worker performs the request on its own thread while the caller's thread waits
    // on the request's reply. One connection for all callers, so no request is sent twice.
    if (!connect(this, &CTessuraInterface::signalExecuteTessuraRestOperation, worker,
                 &CNapiObjectThread::slotExecuteTessuraRestOperation, Qt::QueuedConnection)) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: failed to connect to its REST worker"));
        return false;
    }
    mp_restWorker = worker;
    return true;
}

bool CTessuraInterface::executeTessuraRestOperation(const QString& tessuraIP, const QString& operation,
                                                    const QString& urlPath, const QString& requestHeader,
                                                    const QByteArray& request, CRestOutcome& outcome)
{
    KYT_LOG_INFO(QStringLiteral("executeTessuraRestOperation"));
    outcome = CRestOutcome();
    if (!isSignalConnected(QMetaMethod::fromSignal(&CTessuraInterface::signalExecuteTessuraRestOperation))) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: no REST worker; %1 %2 not sent")
                          .arg(operation, NapiLog::maskUrl(urlPath)));
        return false;
    }
    const CRestReplyPtr reply = CRestReply::create();
    emit signalExecuteTessuraRestOperation(tessuraIP, operation, urlPath, requestHeader, request, reply);
    const int boundMs = CGlobal::scaledMs(kRestAnswerBoundMs);
    if (!reply->await(boundMs, outcome)) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Interface: no answer from the REST worker within %1 ms for request "
                                     "%2, %3 %4")
                          .arg(boundMs)
                          .arg(reply->id())
                          .arg(operation, NapiLog::maskUrl(urlPath)));
        outcome = CRestOutcome();
        return false;
    }
    return true;
}

void CTessuraInterface::slotDeployCompleted()
{
    m_deployRunning = false;
}

void CTessuraInterface::slotDeregisterProviderCompleted(NodeDataList nodes)
{
    Q_UNUSED(nodes)
}

void CTessuraInterface::slotPollPendingTessuraRequests(HostDataList changedHostDataList)
{
    Q_UNUSED(changedHostDataList)
    // No server profiles are read yet; the node manager still gets its recovery pass.
    emit signalRecover();
}

void CTessuraInterface::slotProviderRegistrationCompleted(NodeDataList nodes)
{
    Q_UNUSED(nodes)
}

void CTessuraInterface::slotRecoverySucceeded()
{
    emit signalSetLastOperationTime();
}

void CTessuraInterface::slotSetLastOperationTimeCompleted()
{
    // No request was read in this poll: nothing to hand on to the node and job managers.
    emit signalPollingOperationCompleted();
}

void CTessuraInterface::slotTessuraRequestCompleted(QStringList profileIds)
{
    Q_UNUSED(profileIds)
}
