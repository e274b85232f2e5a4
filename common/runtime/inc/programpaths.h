#ifndef KYTESXI_PROGRAMPATHS_H
#define KYTESXI_PROGRAMPATHS_H

#include <QString>

// The running program's file and folder (QCoreApplication::applicationFilePath and
// applicationDirPath), callable from any thread; empty while there is no application object.
// Qt fills its own copies of these paths on first use without a lock, and two threads asking
// first at the same moment (the first adapters of a batch of probes, each on a lane of its own)
// free the same text twice: the service asks here only, where Qt is asked once for all.
class CProgramPaths
{
public:
    static QString applicationFilePath();
    static QString applicationDirPath();

private:
    CProgramPaths() = delete;
};

#endif
