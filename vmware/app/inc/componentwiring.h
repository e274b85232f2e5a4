#ifndef KYTESXI_COMPONENTWIRING_H
#define KYTESXI_COMPONENTWIRING_H

#include <QList>
#include <QMetaMethod>
#include <QMetaObject>
#include <QObject>

// The signal-slot connections the application makes between its components, kept as they were
// made: each with its signal and its connection type, so that start-up can tell whether all of
// them were made and a test can check every argument type a queued one carries. The connect
// calls take member-function pointers, so a misspelt signal or slot does not compile. Used on
// the main thread during start-up.
class CComponentWiring
{
public:
    struct SWire {
        QMetaObject::Connection connection; // invalid when Qt refused the connection
        QMetaMethod signal;
        Qt::ConnectionType type;
        const QObject* sender;   // not owned
        const QObject* receiver; // not owned
    };

    // Connects signal to slot with the given type and records it. False (logged) when Qt refused.
    template <typename Sender, typename Signal, typename Receiver, typename Slot>
    bool connect(const Sender* sender, Signal signal, const Receiver* receiver, Slot slot, Qt::ConnectionType type)
    {
        return record({QObject::connect(sender, signal, receiver, slot, type), QMetaMethod::fromSignal(signal), type,
                       sender, receiver});
    }

    // A connection between two objects that live on different threads: the slot runs on the
    // receiver's thread, and the arguments travel as copies.
    template <typename Sender, typename Signal, typename Receiver, typename Slot>
    bool queued(const Sender* sender, Signal signal, const Receiver* receiver, Slot slot)
    {
        return connect(sender, signal, receiver, slot, Qt::QueuedConnection);
    }

    const QList<SWire>& wires() const { return m_wires; }
    int count() const { return m_wires.size(); }
    // Whether every connection recorded from index `from` on was made.
    bool allMade(int from = 0) const;

private:
    bool record(const SWire& wire);

    QList<SWire> m_wires;
};

#endif
