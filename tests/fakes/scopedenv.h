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

private:
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

    QByteArray m_name;
    QByteArray m_previous;
    bool m_wasSet = false;
};

#endif
