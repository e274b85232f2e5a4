#ifndef KYTESXI_LOOKUPTESTUTIL_H
#define KYTESXI_LOOKUPTESTUTIL_H
// The resolver of the clients' look-up threads, replaced for one test: no name leaves the test.
#include <QElapsedTimer>
#include <QThread>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hostlookup.h"

// Names in `answers` resolve to their (loopback) address; names in `held` are a resolver that
// does not answer until release() (then: not found); every other name is not found. Counts what
// each name was asked. Its end releases what is held and waits, bounded, for the look-up threads
// to end, so that none outlives the test.
class CScopedTestResolver
{
public:
    using Answers = std::map<std::string, std::string>; // name, address
    explicit CScopedTestResolver(Answers answers, std::set<std::string> held = {})
        : m_state(std::make_shared<State>())
    {
        m_state->answers = std::move(answers);
        m_state->held = std::move(held);
        const std::shared_ptr<State> state = m_state;
        HostLookup::setResolverForTest(
            [state](const std::string& name, std::vector<std::string>& addresses, std::string& failure) {
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->asked[name];
                state->changed.notify_all();
                if (state->held.count(name))
                    state->changed.wait(lock, [&] { return state->released; });
                const auto found = state->answers.find(name);
                if (found == state->answers.end()) {
                    failure = "Name or service not known";
                    return int(HostLookup::NOT_FOUND);
                }
                addresses.push_back(found->second);
                return int(HostLookup::RESOLVED);
            });
    }
    ~CScopedTestResolver()
    {
        release();
        QElapsedTimer waited;
        waited.start();
        while (HostLookup::threadsRunning() > 0 && waited.elapsed() < 10000)
            QThread::msleep(5);
        HostLookup::setResolverForTest({});
    }
    CScopedTestResolver(const CScopedTestResolver&) = delete;
    CScopedTestResolver& operator=(const CScopedTestResolver&) = delete;

    void release()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }
    // From now on the name's look-ups wait until release(), as those of a name held from the start.
    void hold(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->held.insert(name);
    }
    int asked(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto found = m_state->asked.find(name);
        return found == m_state->asked.end() ? 0 : found->second;
    }
    bool waitUntilAsked(const std::string& name, int boundMs) const
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                                         [&] { return m_state->asked.count(name) > 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::string> answers;
        std::set<std::string> held;
        std::map<std::string, int> asked;
        bool released = false;
    };
    std::shared_ptr<State> m_state;
};

#endif
