#ifndef KYTESXI_HOSTDATA_H
#define KYTESXI_HOSTDATA_H

#include <QList>
#include <QMetaType>
#include <QMultiHash>
#include <QString>

// One ESXi host as vCenter lists it. The vim25 client fills the entries of a host inventory with
// what vCenter tells (identity, uptime, versions); the vCenter interface completes the addresses
// and decides `removed`. A plain value: it is copied wherever it goes, also between threads, so
// no two threads ever share an entry.
struct hostData {
    QString hostId;      // the host's name in vCenter
    QString hostIp;
    QString profileUuid; // hardware UUID
    QString upTime;      // seconds, as vCenter's quick statistics give them
    // When vCenter was asked for upTime: the moment the listing request left (UTC, milliseconds
    // since the epoch); 0 unknown. An entry that a later listing did not refresh keeps its old
    // time with its old uptime.
    qint64 upTimeCollectedMs = 0;
    QString vCenterIp;
    QString osVersion;
    QString build;
    QString apiVersion;
    bool removed = false;
};

// The host lists that travel in queued signals, by value.
typedef QList<hostData> HostDataList;
// Host ID -> entry; one host may be listed by several vCenters.
typedef QMultiHash<QString, hostData> HostDataMultiHash;

Q_DECLARE_METATYPE(hostData)

#endif
