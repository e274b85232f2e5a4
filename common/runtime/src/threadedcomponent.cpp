#include "threadedcomponent.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>

#include "log.h"

CThreadedComponent::CThreadedComponent(const QString& threadName)
    : QObject(nullptr),
      m_threadName(threadName)
{
}

CThreadedComponent::~CThreadedComponent()
{
    // The thread object has no parent, so nothing else frees it when the owner stopped the thread
    // and then deleted the component without an event loop to serve a deleteLater. A running
    // thread is left to its owner (deleting it would abort the process); one that is ending or
    // belongs to another thread is handed to that thread's loop, which waits for its end.
    QThread* thread = mp_thread;
    if (!thread || thread->isRunning())
        return;
    if (thread->thread() == QThread::currentThread() && thread != QThread::currentThread())
        delete thread;
    else
        thread->deleteLater();
}

QList<QPointer<CThreadedComponent>>& CThreadedComponent::startedComponents()
{
    // Touched on the main thread only: starts happen during start-up, stops in the quit path.
    static QList<QPointer<CThreadedComponent>> components;
    return components;
}

QThread* CThreadedComponent::moveToOwnThread()
{
    if (mp_thread)
        return mp_thread;
    QThread* thread = new QThread();
    thread->setObjectName(m_threadName);
    moveToThread(thread);
    mp_thread = thread;
    return thread;
}

bool CThreadedComponent::startOwnThread()
{
    if (!mp_thread) {
        KYT_LOG_ERROR(QStringLiteral("%1: started without a thread of its own").arg(m_threadName));
        return false;
    }
    if (!mp_thread->isRunning()) {
        mp_thread->start(QThread::InheritPriority);
        startedComponents().append(QPointer<CThreadedComponent>(this));
    }
    if (!QMetaObject::invokeMethod(this, "init", Qt::QueuedConnection)) {
        KYT_LOG_ERROR(QStringLiteral("%1: init could not be queued on its thread").arg(m_threadName));
        return false;
    }
    return true;
}

bool CThreadedComponent::stopOwnThread(int boundMs)
{
    QThread* thread = mp_thread;
    if (!thread || !thread->isRunning())
        return true;
    if (thread == QThread::currentThread()) {
        KYT_LOG_ERROR(QStringLiteral("%1: cannot stop its own thread from inside").arg(m_threadName));
        return false;
    }
    // Its waits end at once (they are given up as at their deadlines), so the work under way
    // returns to the event loop that is to end.
    thread->requestInterruption();
    thread->quit();
    if (!thread->wait(QDeadlineTimer(qMax(boundMs, 0)))) {
        KYT_LOG_ERROR(QStringLiteral("%1: thread did not end within %2 ms").arg(m_threadName).arg(boundMs));
        return false;
    }
    return true;
}

QThread* CThreadedComponent::ownThread() const
{
    return mp_thread;
}

QString CThreadedComponent::threadName() const
{
    return m_threadName;
}

bool CThreadedComponent::stopAllThreads(int boundMs)
{
    bool allEnded = true;
    QList<QPointer<CThreadedComponent>>& components = startedComponents();
    for (int i = components.size() - 1; i >= 0; --i) {
        CThreadedComponent* component = components.at(i);
        if (component && !component->stopOwnThread(boundMs))
            allEnded = false;
    }
    components.clear();
    return allEnded;
}

void CThreadedComponent::init()
{
}
