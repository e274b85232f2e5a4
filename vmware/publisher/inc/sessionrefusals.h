#ifndef KYTESXI_SESSIONREFUSALS_H
#define KYTESXI_SESSIONREFUSALS_H

#include <QHash>
#include <QMutex>
#include <QString>

// "This address refused the node's server session in this poll": the one answer the state
// publisher's steps and the node manager's publications (its recovery, its reboot check, the
// last-operation stamp) ask before they carry a server's session to a processor address. Another
// server's processor may answer at a node's address, and every request carrying the session
// reaches it, whatever token carried it: a refusal there, or the session offered there again
// after one, spends the poll's one offer at that address; the next poll offers it once more.
// Keyed by node and address: a refusal at a node's old address holds nothing back at its new
// one. One object, shared by the publisher and the node manager; any thread (its own lock,
// taken last).
class CSessionRefusals
{
public:
    // The appliance interface's poll that began at pollStartMs: what came before it decides
    // nothing any more. An older start than the one known changes nothing (both of the poll's
    // partners hear of it, in either order).
    void pollBegun(qint64 pollStartMs);
    // The address refused the node's server session now, or is offered it now after an earlier
    // refusal: the poll's one offer there is spent. A note of this poll for the same address
    // keeps its time.
    void note(const QString& nodeId, const QString& address);
    // The address took the node's server session: no refusal there holds any more.
    void forget(const QString& nodeId, const QString& address);
    // The node left the table.
    void forget(const QString& nodeId);
    // Whether the poll's one offer of the node's server session at this address is spent.
    // Before the first poll's start is known, every note since the start counts.
    bool refusedThisPoll(const QString& nodeId, const QString& address) const;

private:
    struct Note {
        QString address;
        qint64 atMs = 0;
    };
    mutable QMutex m_mutex;
    QHash<QString, Note> m_notes; // node ID, lower case -> the address and when
    qint64 m_pollStartMs = 0;
};

#endif
