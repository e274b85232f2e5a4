#ifndef KYTESXI_SINGLETON_H
#define KYTESXI_SINGLETON_H

#include <atomic>

// The process-wide instance of a long-lived component T (class T : public CSingleton<T>).
// getInstance() creates the real one on first use (on the main thread during start-up) and
// keeps it until the process ends. A test puts an instance of its own in place with
// setInstanceForTest and takes it away again with nullptr; it keeps ownership of it.
template <class T>
class CSingleton
{
public:
    static T* getInstance()
    {
        if (T* replacement = s_testInstance.load(std::memory_order_acquire))
            return replacement;
        static T* instance = new T();
        return instance;
    }

    static void setInstanceForTest(T* instance) { s_testInstance.store(instance, std::memory_order_release); }

protected:
    CSingleton() = default;
    ~CSingleton() = default;

private:
    static inline std::atomic<T*> s_testInstance{nullptr};
};

#endif
