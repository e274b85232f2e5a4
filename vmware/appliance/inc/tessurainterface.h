#ifndef KYTESXI_TESSURAINTERFACE_H
#define KYTESXI_TESSURAINTERFACE_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include "hostdata.h"
#include "napiobjectthread.h"
#include "nodedata.h"
#include "restreply.h"
#include "tessurarequest.h"
#include "singleton.h"
#include "threadedcomponent.h"

class CRisManager;

// Appliance interface: the configured management appliances, their server profiles turned into
// update requests, and provider registration batches. Lives on its own thread; owns the
// appliances and its requests, and hands requests on as snapshots (TessuraRequestList). The
// command thread calls the status, login-test and reload operations directly, guarded by
// m_mutex. Appliance REST requests go through a REST worker and may come from several threads
// at once; each waits for its own answer.
//
// The appliance side of a poll is not built yet: a poll reads no profiles, runs the recovery and
// last-operation steps with the node manager and reports the cycle complete. The login test and
// the API-version read answer a failure.
class CTessuraInterface : public CThreadedComponent, public CSingleton<CTessuraInterface>
{
    Q_OBJECT
public:
    // The service uses getInstance(); tests make instances of their own.
    ~CTessuraInterface() override;
    CTessuraInterface();
    // Loads the appliance rows; 0 on success, 1 when they cannot be read.
    int initialize();
    void setRisManager(CRisManager* risManager);

    // Login test with the stored (enciphered) credentials: 0 success, 73 unreachable, 74
    // credentials refused, another value for other failures. Nothing is stored.
    int connectTessura(const QString& address, const QString& user, const QString& password,
                       const QString& apiVersion, const QString& loginDomain, bool waitForAnswer);
    // The appliance's REST API version into version; 0 on success.
    int getAndUpdateXApiVersion(QString& version, const QString& address, bool waitForAnswer);
    // The first configured appliance's address and connection status text with 0; 1 when none
    // is configured.
    int readTessuraStatus(QString& address, QString& status);
    // The appliance's UTC date-time as last read; empty before the first read.
    QString getTessuraDateTime(const QString& address, bool refresh);
    // Reloads the configured appliances from the configuration rows; 0 on success.
    int updateTessuraApplianceHash();

    // Bound, before time scaling, of the wait for one REST answer: longer than the worker's
    // login and request bounds together, so a slow appliance is not taken for a lost answer.
    static constexpr int kRestAnswerBoundMs =
        (CNapiObjectThread::kLoginBoundSeconds + CNapiObjectThread::kRequestBoundSeconds) * 1000 + 10000;
    // The REST worker of the appliance requests, connected once for every caller; nullptr
    // disconnects. Set-up and shutdown only, while no request is outstanding. The worker is not
    // owned. False, with a logged error, when the connection is refused.
    bool setRestWorker(CNapiObjectThread* worker);
    // One request through the REST worker: appliance address, method (GET or POST), full URL,
    // comma-separated request header text and body. Blocks the calling thread, bounded, until
    // this request's own answer is in `outcome`; any thread may call it, also several at once.
    // False, with a logged error, when there is no worker or no answer came within the bound;
    // true says only that the worker answered: `outcome` tells how the request went.
    [[nodiscard]] bool executeTessuraRestOperation(const QString& tessuraIP, const QString& operation,
                                                   const QString& urlPath, const QString& requestHeader,
                                                   const QByteArray& request, CRestOutcome& outcome);

signals:
    void finished();
    void signalCleanupNodeDetails(TessuraRequestList requests);
    void signalExecuteTessuraRestOperation(QString tessuraIP, QString operation, QString urlPath, QString header,
                                           QByteArray request, CRestReplyPtr reply);
    void signalPendingFailedTessuraRequests(TessuraRequestList requests);
    void signalPollingOperationCompleted();
    void signalRecover();
    void signalRegisterKYTProvider(TessuraRequestList requests);
    void signalRemoveHostData(QStringList hostIds);
    void signalRemoveNodeDataExceptThisList(QStringList profileIds);
    void signalSetLastOperationTime();
    void signalTessuraQueueRead(TessuraRequestList requests);

public slots:
    void slotDeployCompleted();
    void slotDeregisterProviderCompleted(NodeDataList nodes);
    void slotPollPendingTessuraRequests(HostDataList changedHostDataList);
    void slotProviderRegistrationCompleted(NodeDataList nodes);
    void slotRecoverySucceeded();
    void slotSetLastOperationTimeCompleted();
    void slotTessuraRequestCompleted(QStringList profileIds);

private:
    Q_DISABLE_COPY(CTessuraInterface)

    QMutex m_mutex;
    QStringList m_applianceAddresses;     // configured appliances, in row order
    CRisManager* mp_risManager = nullptr; // not owned
    CNapiObjectThread* mp_restWorker = nullptr; // not owned; set before requests are made
    bool m_deployRunning = false;
};

#endif
