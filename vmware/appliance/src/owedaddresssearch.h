#ifndef KYTESXI_OWEDADDRESSSEARCH_H
#define KYTESXI_OWEDADDRESSSEARCH_H

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QThread;

// One node owing its processor a publication, as the hardware read picked it for the search:
// where it stands, and the listed addresses to try with the session the appliance issued for
// its hardware in that read.
struct COwedSearchTarget {
    QString nodeId;
    QString profileUuid;
    QString applianceAddress;
    QString hardwareId;
    QString stored;         // the node's stored address
    // The stored address is probed first; an answer there ends the node's search, no answer
    // (silence, or a connection refused) has the others asked with a session the search asks
    // the appliance for then.
    bool probeStored = false;
    bool storedRefused = false; // the stored address refused the server's session
    QString reason;         // why the search looks past the stored address, for the log
    QStringList others;     // the other listed addresses, in the order the session is offered
    QString token;          // never logged; asked for by the search itself for a probed stored address
};

// What the search found for one target.
struct COwedSearchFinding {
    COwedSearchTarget target; // its token cleared
    bool storedAnswered = false; // the stored address answered its probe
    // It was probed and gave no answer within the probe's whole bound; one that refused or
    // closed the connection at once is neither answered nor silent.
    bool storedSilent = false;
    bool checked = false;        // the other addresses were asked with the session
    QString accepted;            // the first of them that accepted it; empty when none did
    QStringList refused;         // those that answered 401
    QStringList silent;          // those that gave no answer within their whole bound
};

// The owed-address search of the appliance interface, one at a time on a thread of its own, so
// that the poll that picked its targets goes on (and hands its new orders over) while processors
// that may be silent hold the search: the stored addresses are probed side by side on the lanes
// of a CVykProbeBatch, then the others are asked with the sessions on another. The search
// touches nothing of the interface's: its findings wait here until the interface takes them
// (takeFindings), on its own thread, between two recovery passes. The stop cuts the lanes'
// transfers and the waits for them; a search the stop cut leaves no findings, since what it
// would tell rests on waits the stop cut and not on the processors' answers. Made, asked and
// ended on the interface's thread.
class COwedAddressSearch
{
public:
    COwedAddressSearch();
    // Waits for a search under way, within the bound of its lanes.
    ~COwedAddressSearch();

    // A target for the next search; startPicked() starts a search of the targets picked since
    // the last start (true also when there were none), false (the picked ones dropped) while
    // the last search still runs.
    void pick(const COwedSearchTarget& target) { m_picked.append(target); }
    void dropPicked() { m_picked.clear(); }
    bool startPicked();
    // Where the search asks the appliance for a session of a target's hardware (on its own
    // thread, once for a target, after its stored address was found silent): empty when none
    // was had. Set once, before the first search.
    using SessionSource = std::function<QString(const COwedSearchTarget& target)>;
    void setSessionSource(SessionSource source) { m_sessionSource = std::move(source); }
    bool isRunning() const;
    // The targets of the search under way (their tokens cleared); empty when none runs.
    QList<COwedSearchTarget> targetsUnderWay() const;
    // The findings of the search that ended since the last call, once; false when there are
    // none (none ended, or the stop cut it). elapsedMs: what that search took.
    bool takeFindings(QList<COwedSearchFinding>& findings, qint64* elapsedMs = nullptr);
    // Waits at most boundMs for a search under way; false when it still runs.
    bool wait(int boundMs);

private:
    Q_DISABLE_COPY(COwedAddressSearch)

    struct CState;
    static void run(const QSharedPointer<CState>& state, QList<COwedSearchTarget> targets,
                    const SessionSource& sessions);
    void reapThread();

    QSharedPointer<CState> m_state; // shared with the search's thread, which may outlive a failed wait
    QThread* mp_thread = nullptr;    // owned
    QList<COwedSearchTarget> m_picked;
    SessionSource m_sessionSource;
};

#endif
