#ifndef KYTESXI_VCENTERINTERFACE_H
#define KYTESXI_VCENTERINTERFACE_H

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMultiHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

#include "hostdata.h"
#include "retcode.h"
#include "singleton.h"
#include "threadedcomponent.h"

class CVcenterRequest;
class QThread;

// vCenter interface: the configured vCenters, the ESXi hosts they manage and what the service
// asks of vCenter. Lives on its own thread, where each poll collects the hosts; other threads
// call it directly: the command thread for the login test and the status, the job executor for
// credentials, the node manager for reboots and uptimes. m_mutex guards the vCenter table and
// the host cache and is never held while vCenter or a name look-up is awaited. Hosts leave it
// as values (HostDataList, HostDataMultiHash).
class CVcenterInterface : public CThreadedComponent, public CSingleton<CVcenterInterface>
{
    Q_OBJECT
public:
    // Upper bounds of the waits for vCenter, divided by the time scale; a request that reaches
    // its bound is cancelled (its session still logged out) and counts as failed (57).
    static constexpr int kLoginBoundMs = 2 * 60 * 1000;    // the login test, a reboot session's login
    static constexpr int kHostListBoundMs = 5 * 60 * 1000; // one vCenter's host inventory
    static constexpr int kRebootBoundMs = 2 * 60 * 1000;   // one host's reboot request
    // All name look-ups of one vCenter's hosts together, which run side by side.
    static constexpr int kHostLookupBoundMs = 30 * 1000;

    // Looks the names up within boundMs; a name missing from the answer did not resolve (in
    // time). Tests put a resolver of their own in place of the system's.
    typedef std::function<QHash<QString, QList<QHostAddress>>(const QStringList& names, int boundMs)> HostResolver;

    // The service uses getInstance(); tests make instances of their own.
    CVcenterInterface();
    ~CVcenterInterface() override;

    // Loads the configured vCenters. 0 unless the rows cannot be read: a row whose credentials
    // cannot be deciphered is reported and left out, and must not keep the service from starting
    // (the set command that would replace it needs the service).
    [[nodiscard]] int initialize();
    // Loads every vCenter row into the table; 1 when the rows cannot be read or one of them
    // cannot be deciphered.
    [[nodiscard]] int populateVcenterList();
    // True when the last host poll read every listed vCenter's whole inventory; any thread.
    bool lastInventoryComplete() const { return m_lastInventoryComplete; }
    // After the set command: the table rebuilt from the rows, those marked "needs_update" marked
    // "uptodate"; 0 when every row was read and deciphered.
    [[nodiscard]] int updateVcenterHash();
    [[nodiscard]] int updateVcenterList();

    // Login test with the credentials as stored (enciphered): 0, 54 (no client), 55 (vCenter
    // unreachable), 56 (credentials refused), 97 (its answer refused), 98 (its certificate not
    // trusted), 57 (any other failure, the wait's bound included), 58 (the credentials cannot
    // be deciphered: no login is tried). Logs out again.
    [[nodiscard]] static RetCode connectVcenter(const QString& vCenterIp, const QString& userName,
                                                const QString& password);
    // The deciphered credentials of a configured vCenter: 0, or 1 (outputs unchanged).
    [[nodiscard]] int getVcenterCredentails(const QString& vCenterIp, QString& userName, QString& password);
    // The first configured vCenter and the text of its last collection's outcome; 1 when none
    // is configured.
    [[nodiscard]] int readvCenterStatus(QString& vCenterIp, QString& status);
    // The status text of an outcome ("ConnectionSuccess", "ConnectionFailed",
    // "AuthenticationFailed", "Unknown"); always 0.
    static int convertVCenterStatusToString(RetCode code, QString& status);

    // Starts the reboot of a cached host through the given vCenter: 0 once vCenter has accepted
    // it; 1 when the vCenter or the host is not known, the host is no longer listed (flagged
    // removed) or has no hardware UUID; else 54 to 57, 97 or 98. The host is found by its hardware UUID
    // and rebooted only under its cached name.
    [[nodiscard]] RetCode rebootHost(const QString& vCenterIp, const QString& hostId);
    // The same for several hosts in one vCenter session; one result per host ID it judged.
    // beforeRequest, when given, is asked right before each host's request leaves (outside the
    // lock); a host it answers false for is not asked to reboot (RC_FAILURE). Once a request
    // runs past its bound the session is given up: the hosts after it are not asked and have no
    // result (a failed login or a host not listed does have one). A login that passes its bound,
    // whose connection vCenter never takes, or whose wait the stop cuts, judges no host: none has
    // a result. A host whose reboot call the stop cut has none either, and neither have the hosts
    // after it; one whose request met a connection vCenter never took, or that the stop cut before
    // its reboot call began (nothing of it left), has RC_VCENTER_NOT_TAKEN, and the hosts after it
    // have none. A login left at its bound keeps running,
    // and its session is logged out once vCenter answers it (see endAnsweredLogins).
    [[nodiscard]] QHash<QString, RetCode> rebootHosts(const QString& vCenterIp, const QStringList& hostIds,
                                                      const std::function<bool(const QString& hostId)>& beforeRequest = {});
    // Ends what the reboot logins this thread gave up at their bound left behind, once vCenter
    // has answered them: a session opened is logged out. One still unanswered is kept for a
    // later call (rebootHosts makes one first), or with cancelUnanswered cancelled (the service
    // stops: its connection's worker must not outlive the quit path). Returns how many are still
    // kept (any thread's).
    int endAnsweredLogins(bool cancelUnanswered = false);
    // How many of those logins vCenter has answered by now, still waiting for the next walk to
    // end them. Looks only, from any thread.
    int answeredLeftLogins() const;
    // The uptime the last collection saw: 0, or 1 (output unchanged) for a host not cached.
    [[nodiscard]] int getUpTimeForHostIP(const QString& hostId, QString& upTime);
    // The same with the moment the listing that read it was asked for (UTC, milliseconds since
    // the epoch; 0 unknown).
    [[nodiscard]] int getUpTimeForHostIP(const QString& hostId, QString& upTime, qint64& collectedAtMs);

    // The address of a host name: the name itself when it is a literal address, else the first
    // usable address of a bounded look-up, IPv4 before IPv6. 0 found, 1 not.
    [[nodiscard]] int resolveIPAddress(const QString& hostName, QString& hostIp);
    // The choice among looked-up addresses: scoped, loopback and the usual local names dropped,
    // IPv4 first. 0 with hostIp set, 1 when none is left.
    [[nodiscard]] static int selectHostAddress(const QList<QHostAddress>& addresses, QString& hostIp);
    // The addresses of one host name, looked up within boundMs (a look-up left at its bound is
    // cut short and yields none): the bounded form of the system's synchronous look-up.
    static QList<QHostAddress> fromName(const QString& name, int boundMs);
    // The change test of a cached host against a fresh listing, which is copied into it (profile
    // UUID exactly, vCenter and host address ignoring letter case); true when any differed.
    static bool isHostDataChanged(hostData& cached, const hostData& fresh, const QString& vCenterIp,
                                  const QString& hostIp);

    // Copies of the cached hosts, ordered by host ID.
    HostDataList cachedHosts() const;
    void setHostResolver(HostResolver resolver);

signals:
    void finished();
    // Never emitted; the node manager learns of hosts through the appliance interface.
    void signalNodeManagerUpdateHostData(HostDataMultiHash hostDataMultiHash);
    // Once per poll, also when empty: the hosts that are new, changed or no longer listed.
    void signalPollPendingTessuraRequests(HostDataList changedHostDataList);

public slots:
    // One host collection from every configured vCenter.
    void slotGetHostInformation();
    // Drops the hosts that the appliance interface has finished with.
    void slotRemoveHostData(QStringList hostIds);

private:
    Q_DISABLE_COPY(CVcenterInterface)

    // One configured vCenter, as a value: a copy taken for a request stays valid whatever the
    // set command does to the table meanwhile.
    struct VcenterEntry {
        QString address;
        QString userName;
        QString password;
        bool usable = false;    // both credentials deciphered
        bool collected = false; // `status` holds an outcome
        RetCode status = RC_OK;
    };

    // Reads the rows and rebuilds the table; false when the rows cannot be read. allUsable
    // tells whether every row was deciphered.
    bool loadVcenterTable(bool atStart, bool& allUsable);
    // The entry of an address (letter case ignored) in the table; null when there is none.
    // m_mutex held.
    VcenterEntry* findVcenter(const QString& address);
    int getEsxiHostsFromVcenters(HostDataList& changed);
    // Collects and merges one vCenter's hosts: the hosts it listed join `seen`; `complete`
    // tells whether its answer held its whole inventory.
    RetCode getEsxiHostsFromVcenter(const VcenterEntry& vcenter, HostDataList& changed, QSet<QString>& seen,
                                    bool& complete);
    // Merges one vCenter's listing into the cache; the hosts it takes join `seen`.
    void mergeHosts(const QString& vCenterIp, const HostDataList& listed, qint64 collectedAtMs, HostDataList& changed,
                    QSet<QString>& seen);
    // Flags removed the cached hosts that no vCenter listed in this poll and whose own vCenter
    // is among `judged` (collected completely).
    void sweepRemovedHosts(const QStringList& judged, const QSet<QString>& seen, HostDataList& changed);
    int updateHostInformation(const HostDataList& changed);
    // Addresses of the names (literal addresses as they are), looked up side by side within
    // one bound; names that do not resolve are missing.
    QHash<QString, QString> resolveHostAddresses(const QStringList& names);
    static QHash<QString, QList<QHostAddress>> lookUpHosts(const QStringList& names, int boundMs);

    mutable QMutex m_mutex;
    // Serialises the rebuilds of the table (the poll's and the set command's); taken before
    // m_mutex, held across the database work.
    QMutex m_refreshMutex;
    QList<VcenterEntry> m_vcenters;      // in row order
    std::atomic<bool> m_lastInventoryComplete{false};
    QHash<QString, hostData> m_hostCache; // by host ID
    // Reboot logins given up at their bound, left running for their late answer, each with the
    // thread that made it (only that one may use or close it); under m_mutex.
    struct LeftLogin {
        std::shared_ptr<CVcenterRequest> request;
        const QThread* thread = nullptr;
        QString address;
    };
    QList<LeftLogin> m_leftLogins;
    HostResolver m_resolver;             // empty: the system's look-up
    bool m_collecting = false;           // this thread runs a collection (its waits serve events)
};

#endif
