#ifndef KYTESXI_HOSTDATA_H
#define KYTESXI_HOSTDATA_H

#include <QString>

// One ESXi host as vCenter lists it. The vim25 client creates the entries of a host inventory and
// fills what vCenter tells (identity, uptime, versions); the vCenter interface completes the
// addresses, decides `removed` and owns the entries from then on. Plain data, no thread of its
// own: one thread writes an entry at a time.
struct hostData {
    QString hostId;      // the host's name in vCenter
    QString hostIp;
    QString profileUuid; // hardware UUID
    QString upTime;      // seconds, as vCenter's quick statistics give them
    QString vCenterIp;
    QString osVersion;
    QString build;
    QString apiVersion;
    bool removed = false;
};

#endif
