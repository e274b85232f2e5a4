/*
 * Keeps a variable's old value and whether it was set, so the destructor can tell empty from
 * absent; the static helpers share one slowdown factor.
 */
#include "scopedenv.h"

#include <QString>
#include <QtGlobal>

CScopedEnv::CScopedEnv(const char* name, const QByteArray& value)
    : m_name(name), m_previous(qgetenv(name)), m_wasSet(qEnvironmentVariableIsSet(name))
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

CScopedEnv::~CScopedEnv()
{
    if (m_wasSet)
        qputenv(m_name.constData(), m_previous);
    else
        qunsetenv(m_name.constData());
}

namespace {

int testSlowdown()
{
    bool ok = false;
    const int slowdown = qEnvironmentVariable("KYTESXI_TEST_SLOWDOWN").toInt(&ok);
    return ok && slowdown > 1 ? slowdown : 1;
}

} // namespace

int CScopedEnv::slowedTimeScale(int fastest)
{
    // Integer division: 20 / 3 gives 6, while 2 / 3 gives 0, which is raised to 1.
    return qMax(1, fastest / testSlowdown());
}

int CScopedEnv::slowedBoundMs(int ms)
{
    return ms * testSlowdown();
}
