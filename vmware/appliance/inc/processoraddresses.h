#ifndef KYTESXI_PROCESSORADDRESSES_H
#define KYTESXI_PROCESSORADDRESSES_H

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

// What the checks of one poll after another learnt about the addresses the appliance lists for a
// node's processor: which one accepted the server's session last, which answered but refused it
// (another server's processor answers there), and which stayed silent. Every path that offers
// the server's session to a processor (the hardware step's settings read, the owed-address
// search, and through the node's stored address the recovery's republication and the reboot
// wait) takes its address from here, so one rule holds on all of them: an address that refused
// the session gets it at most once a poll, and only once no other listed address accepts it.
// A mark holds only while it is true: a later check that says otherwise ends it, and so do the
// appliance's read no longer listing the address, the node's removal and a new order of the
// node. Lives on the appliance interface's thread; no lock.
class CProcessorAddresses
{
public:
    // A silent address is asked again after 1, 2, 3, 3, … polls: a processor that comes back
    // there is found within kMaxSilentPollsSkipped + 1 polls.
    static constexpr int kMaxSilentPollsSkipped = 3;

    // A new poll: the once-a-poll allowance of refused addresses and the back-off count on it.
    void beginPoll() { ++m_poll; }
    int poll() const { return m_poll; }

    // The marks of a node belong to the order it was learnt under (the profile); another order
    // ends them.
    void keepOrder(const QString& nodeId, const QString& profileUuid);
    void forget(const QString& nodeId);
    // What is learnt of the node still belongs to this order (false once it was forgotten).
    bool holdsOrder(const QString& nodeId, const QString& profileUuid) const;
    // The appliance's read lists these addresses for the node's hardware: what was learnt of
    // any other address ends.
    void keepListed(const QString& nodeId, const QStringList& listed);

    // `listed` in the order the server's session is offered: the address that accepted it last,
    // the addresses that never refused it in the appliance's order, then those that refused it.
    QStringList sessionOrder(const QString& nodeId, const QStringList& listed) const;
    // The address answered but refused the server's session, and has not accepted it since.
    bool isRefused(const QString& nodeId, const QString& address) const;
    // The session may go there in this poll: never refused, or not yet offered in this poll.
    bool mayOffer(const QString& nodeId, const QString& address) const;
    // The address was silent lately and its turn to be asked again has not come.
    bool isBackingOff(const QString& nodeId, const QString& address) const;
    // Its last check found the address silent and nothing has answered there since, whether or
    // not its turn to be asked again has come.
    bool isSilent(const QString& nodeId, const QString& address) const;
    QString acceptedAddress(const QString& nodeId) const;

    // The session goes there in this poll (one that refused it is not offered it again before
    // the next poll).
    void noteOffered(const QString& nodeId, const QString& address);
    void noteAccepted(const QString& nodeId, const QString& address);
    void noteRefused(const QString& nodeId, const QString& address);
    void noteSilent(const QString& nodeId, const QString& address);
    // It answered (a reachability probe, say): whatever silence was noted there ends.
    void noteAnswered(const QString& nodeId, const QString& address);
    // The node table holds the address silent, learnt at `sinceMs` (0: before this start) by a
    // publication or a search this book did not see. Taken as silent, and due to be asked in this
    // poll, unless a check here has learnt anything of the address since. True when taken.
    bool noteSilentOnRecord(const QString& nodeId, const QString& address, qint64 sinceMs);

    int nodeCount() const { return m_nodes.size(); }

private:
    struct CSilence {
        int times = 0;    // silent checks in a row
        int askAtPoll = 0; // the first poll at which it is asked again
    };
    struct CNode {
        QString profileUuid;
        QString accepted;
        QSet<QString> refused;
        QHash<QString, int> offeredAtPoll; // refused address -> the poll it last got the session
        QHash<QString, CSilence> silent;
        // address -> when a check last learnt anything there (accepted, refused, silent, answered)
        QHash<QString, qint64> learntMs;
    };
    static qint64 nowMs();

    int m_poll = 0;
    QHash<QString, CNode> m_nodes;
};

#endif
