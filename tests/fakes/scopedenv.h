#ifndef KYTESXI_SCOPEDENV_H
#define KYTESXI_SCOPEDENV_H

#include <QByteArray>

// Sets (or, with a null value, removes) one environment variable for a test's scope and puts
// the previous state back afterwards.
class CScopedEnv
{
public:
    CScopedEnv(const char* name, const QByteArray& value);
    ~CScopedEnv();

    // The time scale a test gives the service: `fastest`, divided by KYTESXI_TEST_SLOWDOWN (how
    // many times slower the build under test runs, as a sanitizer build does; 1 when unset), so
    // that the scaled bounds keep the margin they have in a plain build. At least 1.
    static int slowedTimeScale(int fastest);

    // A test's own bound on waiting for the service, `ms` times KYTESXI_TEST_SLOWDOWN: the bounds
    // of the service it waits through are stretched by the slowed time scale.
    static int slowedBoundMs(int ms);

private:
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

    QByteArray m_name;
    QByteArray m_previous;
    bool m_wasSet = false;
};

#endif
