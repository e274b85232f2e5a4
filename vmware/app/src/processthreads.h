#ifndef KYTESXI_PROCESSTHREADS_H
#define KYTESXI_PROCESSTHREADS_H

#include <QStringList>

// The threads of this process as the system lists them (/proc/self/task), for the quit path's
// last look before it tears down the process's globals. All-static; any thread may ask.
class CProcessThreads
{
public:
    // Every thread of the process other than the calling one, by its name and id
    // ("RisManagerRestWorker (4711)"). Qt's own idle pool threads ("Thread (pooled)", its host
    // name look-ups) are left out: they run none of this service's work, and Qt's clean-up waits
    // for them itself. Nor are the name look-ups, the network clients' own
    // (HostLookup::THREAD_NAME) and those libcurl starts itself (HostLookup::LIBRARY_THREAD_NAME,
    // unless a transfer's thread carries that name on loan): a look-up the stop cut is
    // abandoned, holds nothing of the service's and ends with its resolver's answer. Empty when
    // the list cannot be read.
    static QStringList othersThanCaller();

private:
    CProcessThreads() = delete;
};

#endif
