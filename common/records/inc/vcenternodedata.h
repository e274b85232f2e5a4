#ifndef KYTESXI_VCENTERNODEDATA_H
#define KYTESXI_VCENTERNODEDATA_H

#include <QString>
#include <QStringList>

// One vCenter of one execution entry: its credentials as the vCenter interface hands them out
// and the host addresses of the entry's servers it manages; the engine driver writes the
// engine's target blocks from it. A plain record without operations, used by one thread at a
// time.
class CVcenterNodeData
{
public:
    QString vcenterUserName;
    QString vcenterPassword;
    QStringList hostList;
};

#endif
