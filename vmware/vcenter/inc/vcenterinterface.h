#ifndef KYTESXI_VCENTERINTERFACE_H
#define KYTESXI_VCENTERINTERFACE_H

#include <QList>
#include <QMultiHash>
#include <QMutex>
#include <QString>
#include <QStringList>

#include "hostdata.h"
#include "singleton.h"
#include "threadedcomponent.h"

// vCenter interface: the configured vCenter and the ESXi hosts it manages. Lives on its own
// thread; owns the configured vCenters and its host cache, and sends hosts on as values
// (HostDataList, HostDataMultiHash). The command thread calls readvCenterStatus and
// updateVcenterHash directly, guarded by m_mutex.
//
// Host collection and the login test are not built yet: a poll passes on an empty host list,
// and the login test answers a failure.
class CVcenterInterface : public CThreadedComponent, public CSingleton<CVcenterInterface>
{
    Q_OBJECT
public:
    // The service uses getInstance(); tests make instances of their own.
    ~CVcenterInterface() override;
    CVcenterInterface();
    // Loads the configured vCenter rows; 0 on success.
    int initialize();
    // Login test with the stored (enciphered) credentials: 0 success, 55 unreachable, 56
    // credentials refused, another value for other failures. Nothing is stored.
    static int connectVcenter(const QString& address, const QString& user, const QString& password);
    // The configured vCenter's address and connection status text with 0; 1 when none is
    // configured.
    int readvCenterStatus(QString& address, QString& status);
    // Reloads the vCenter rows marked "needs_update" and marks them "uptodate"; 0 on success.
    int updateVcenterHash();

signals:
    void finished();
    void signalNodeManagerUpdateHostData(HostDataMultiHash hostDataMultiHash);
    void signalPollPendingTessuraRequests(HostDataList changedHostDataList);

public slots:
    void slotGetHostInformation();
    void slotRemoveHostData(QStringList hostIds);

private:
    Q_DISABLE_COPY(CVcenterInterface)

    // Reads the vCenter rows; with onlyChanged only those marked "needs_update", which are
    // then marked "uptodate". False when the rows could not be read or marked.
    bool loadVcenters(bool onlyChanged);

    QMutex m_mutex;
    // Configured vCenter addresses, in row order.
    QStringList m_vcenterAddresses;
};

#endif
