#ifndef KYTESXI_ENGINERUNRECORD_H
#define KYTESXI_ENGINERUNRECORD_H

#include <QString>
#include <QStringList>

// The durable record of the deployment run of the update engine: written and synced before the
// engine's program starts, removed once the run's results have been taken. The engine runs in a
// process group of its own and outlives a service that is killed; the record lets the next start
// find that run, wait for it and read its reports, instead of declaring its hosts failed. One
// run at a time, so one record: a file of the service's own (mode 0600) in its temp folder. A
// plain value used on any thread; the file operations take no lock (one writer at a time: the
// driver before a run, the job executor or the start-up recovery after it).
class CEngineRunRecord
{
public:
    // Outcome of load().
    enum LoadResult { ABSENT, LOADED, UNREADABLE };

    // The run's process group (its first process's ID) and what tells that process apart from
    // a later one with the same number: its start time in clock ticks after boot, and the boot.
    qint64 m_processGroup = -1;
    qint64 m_leaderStartTicks = -1;
    QString m_bootId;
    // What it deployed: the baseline, the staging root its engine folder lies in, the engine
    // folder (absolute) and generation, force flag and install type, the nodes and their hosts.
    QString m_baselineId;
    QString m_stagingRoot;
    QString m_engineFolder;
    bool m_debranded = false;
    bool m_forceFlag = false;
    QString m_installType;
    QStringList m_nodeIds;
    QStringList m_hostAddresses;
    // When it started (milliseconds since the epoch) and how long it may run (time-scaled).
    qint64 m_startedAtMs = 0;
    qint64 m_boundMs = 0;
    // What the run does: "deploy", or the command word of any other run ("login", "add",
    // "validate", "delete", "shutdown", "-v").
    QString m_kind = QStringLiteral("deploy");

    // Where the deployment's record lies: "enginerun.json" in the service temp folder.
    static QString path();
    // Where the record of any other engine run lies: "enginestep.json" beside it. A run of
    // another kind never replaces the deployment's record, whose results may still be owed.
    static QString stepPath();
    // Writes the record whole under another name, syncs it, renames it into place and syncs the
    // folder: a reader finds the old record, or none, or this one, never part of it. False with
    // the reason in failure. A deployment goes to path(), any other run to stepPath().
    [[nodiscard]] bool store(QString& failure) const;
    // Reads the deployment's record (step: the other runs'); UNREADABLE (logged) when a file is
    // there that is no record.
    [[nodiscard]] static LoadResult load(CEngineRunRecord& record, bool step = false);
    // Removes the deployment's record (step: the other runs'); true when none is left.
    static bool discard(bool step = false);

    // Fills the group's identity from /proc: the start ticks of its first process and the boot.
    // False when that process cannot be read.
    [[nodiscard]] bool takeIdentity();
    // Whether any live (not zombie) process of the recorded group is left, in this boot, while
    // the group's first process, when still there, is the one recorded.
    bool groupAlive() const;
    // Kills every process of the group, when it is still the recorded one.
    void killGroup() const;
    // Whether the run has been going longer than its bound at this moment.
    bool pastBound(qint64 nowMs) const;

    // The machine's boot ID; empty when it cannot be read.
    static QString currentBootId();
    // A process's start time in clock ticks after boot; -1 when it cannot be read.
    static qint64 processStartTicks(qint64 pid);
    // A process's group and parent; false when they cannot be read (it ended meanwhile).
    static bool processGroupAndParent(qint64 pid, qint64& group, qint64& parent);
};

#endif
