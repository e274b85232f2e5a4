#ifndef KYTESXI_THREADEDCOMPONENT_H
#define KYTESXI_THREADEDCOMPONENT_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QThread;

// Base of the long-lived components that live on a thread of their own. The component is
// created on the main thread, moved to a new thread without parent, wired by its owner and then
// started; init() is the first event its thread serves, so timers and self-connections made
// there belong to that thread. Every thread started this way is known to stopAllThreads(), which
// the quit path calls before the process ends.
class CThreadedComponent : public QObject
{
    Q_OBJECT
public:
    explicit CThreadedComponent(const QString& threadName);
    ~CThreadedComponent() override;

    // Creates the component's thread (no parent, not started) and moves the component there.
    // The same thread on later calls. Main thread only.
    QThread* moveToOwnThread();
    // Starts the thread with the inherited priority and queues init() on it. False when the
    // component has no thread yet or init() could not be queued. Main thread only.
    bool startOwnThread();
    // Quits the thread's event loop and waits for its end, for at most boundMs. False when it
    // did not end in time (it is then left running).
    bool stopOwnThread(int boundMs);
    QThread* ownThread() const;
    QString threadName() const;

    // Stops every started component thread, the last started first, each with the same bound.
    // False when any of them did not end in time. Main thread only.
    static bool stopAllThreads(int boundMs);

protected slots:
    // Runs once on the component's own thread before any other event of that thread.
    virtual void init();

private:
    Q_DISABLE_COPY(CThreadedComponent)

    static QList<QPointer<CThreadedComponent>>& startedComponents();

    QString m_threadName;
    QPointer<QThread> mp_thread; // not owned: ended by stopOwnThread, freed through its finished()
};

#endif
