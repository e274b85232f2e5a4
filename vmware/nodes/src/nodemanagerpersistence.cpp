// The node table and its rows: every stored member is written by every save and read back by
// the load, so a restart finds each node exactly as it was left (sync state, counts, flags and
// results included).
#include "nodemanager.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <memory>
#include <vector>

#include "global.h"
#include "log.h"
#include "recordwritebatch.h"
#include "statewriterecord.h"

namespace {
const QString kNodeClass = QStringLiteral("CNodeData");
// What every row this version writes holds in node_owed_rule: its outcomes are stored owed before
// their publication, their taken time noted at the answer of their state's write (both since
// kTakenAtWriteRule), and its "shown finished" mark ends at every change of the node's state, so
// the mark belongs to the outcome the row holds. Rows of earlier releases hold -1 (the column added
// at the upgrade) or kTakenAtWriteRule.
constexpr int kOwedRule = 2;
// The first rule whose rows store an outcome owed before its publication and note its taken time
// at the answer of its write, stored at once: their sync state says what the page took, as this
// version's does.
constexpr int kTakenAtWriteRule = 1;
const QString kKey = QStringLiteral("node_id");
const QString kDeployedList = QStringLiteral("node_deployed_component_list");
const QString kFailedList = QStringLiteral("node_failed_dependency_list");

// A component list as its column holds it: the JSON text of an object whose one member, named
// like the column, is the list.
QString listText(const QString& member, const HIntentList& components)
{
    CHIntent holder(member);
    holder.amm(member, components, false);
    return holder.toJsonFromHIntent();
}

// Most rows hold empty lists (every node until its first deploy): their text is the writer's
// own, made once per member and thread.
QString listTextOf(const QString& member, const HIntentList& components)
{
    if (!components.isEmpty())
        return listText(member, components);
    thread_local QHash<QString, QString> empty;
    auto found = empty.constFind(member);
    if (found == empty.constEnd())
        found = empty.insert(member, listText(member, HIntentList()));
    return found.value();
}

// The list back from its text; ok false when the text holds none (an empty text included).
HIntentList listFromText(const QString& member, const QString& text, bool& ok)
{
    ok = false;
    if (text.isEmpty())
        return HIntentList();
    const HSharedPtr holder = CHIntent::toHIntentFromJson(text);
    if (!holder)
        return HIntentList();
    // A list of one may come back as a single child.
    holder->changeBasicToList(member);
    HIntentList list = holder->ghl(member, ok);
    // The children belong to the node now, not to the parsed holder.
    HIntentList own;
    for (const HSharedPtr& child : list)
        own.append(child ? HSharedPtr(child->clone()) : HSharedPtr());
    return own;
}

// One writer of node rows at a time in the process: whole rows from their copies, a row's
// removal and a state-write record's column. SQLite takes one writer anyway; waiting here rather
// than in its busy retries hands the database on the moment the write before ends. A writer
// takes the node table's lock (briefly, for memory only) inside this one, never the other way.
QMutex& rowWriterMutex()
{
    static QMutex mutex;
    return mutex;
}

bool removeNodeRow(const QString& nodeId)
{
    // The host ID travels as a bound value.
    if (CHIntent::remove(kNodeClass, kKey, nodeId)) {
        KYT_LOG_INFO(QStringLiteral("Successfully removed %1 node data from DB").arg(nodeId));
        return true;
    }
    KYT_LOG_ERROR(QStringLiteral("Unable to remove %1 node data from DB").arg(nodeId));
    return false;
}

void writeMembers(const CNodeData& node, CHIntent& row)
{
    row.amm(QStringLiteral("node_id"), node.m_nodeId);
    row.amm(QStringLiteral("node_ip"), node.m_nodeIp);
    row.amm(QStringLiteral("node_vyk_ip"), node.m_vykIp);
    row.amm(QStringLiteral("node_vcenter_ip"), node.m_vcenterIp);
    row.amm(QStringLiteral("node_job_id"), node.m_jobId);
    row.amm(QStringLiteral("node_state"), int(node.m_state));
    row.amm(QStringLiteral("node_ris_sync_state"), int(node.m_risSyncState));
    row.amm(QStringLiteral("node_qom_id"), node.m_qomId);
    row.amm(QStringLiteral("node_qom_uri"), node.m_qomUri);
    row.amm(QStringLiteral("node_qom_version"), node.m_qomVersion);
    row.amm(QStringLiteral("node_force_flag"), node.m_forceFlag);
    row.amm(QStringLiteral("node_profile_force_flag"), node.m_profileForceFlag);
    row.amm(QStringLiteral("node_install_type"), node.m_installType);
    row.amm(QStringLiteral("node_appliance_ip"), node.m_applianceIp);
    row.amm(QStringLiteral("node_server_hardware_id"), node.m_serverHardwareId);
    row.amm(QStringLiteral("node_message_id"), int(node.m_messageId));
    row.amm(QStringLiteral("node_scheduled_node"), node.m_scheduledNode);
    row.amm(QStringLiteral("node_schedule_status"), node.m_scheduleStatus);
    row.amm(QStringLiteral("node_schedule_datetime"), node.m_scheduleDateTime);
    row.amm(QStringLiteral("node_schedule_delayed_datetime"), node.m_scheduleDelayedDateTime);
    row.amm(QStringLiteral("node_scheduled_recurrence"), node.m_scheduledRecurrence);
    row.amm(QStringLiteral("node_scheduled_type"), node.m_scheduledType);
    IntList messageIds;
    for (RetCode code : node.m_additionalMessageIds)
        messageIds.append(qlonglong(code));
    row.amm(QStringLiteral("node_message_ids"), messageIds);
    // The results are written whatever the state: a row that kept an earlier run's results
    // while memory had cleared them would bring them back at the next start.
    row.amm(QStringLiteral("node_uptime"), node.m_uptime);
    row.amm(QStringLiteral("node_prev_uptime"), node.m_prevUptime);
    row.amm(QStringLiteral("node_uptime_collected_at"), qlonglong(node.m_uptimeCollectedMs));
    row.amm(QStringLiteral("node_deploy_end"), qlonglong(node.m_deployEndMs));
    row.amm(QStringLiteral("node_reboot_watched"), node.m_rebootWatched);
    row.amm(QStringLiteral("node_order_shown_finished"), node.m_orderShownFinished);
    row.amm(QStringLiteral("node_run_message_id"), int(node.m_runMessageId));
    row.amm(QStringLiteral("node_outcome_taken_at"), qlonglong(node.m_outcomeTakenMs));
    row.amm(QStringLiteral("node_vyk_silent"), node.m_vykSilentAt);
    row.amm(QStringLiteral("node_reboot_required"), node.m_rebootRequired);
    row.amm(QStringLiteral("node_state_write"), node.m_stateWriteRecord);
    row.amm(QStringLiteral("node_owed_rule"), kOwedRule);
    row.amm(QStringLiteral("node_has_failed_dependency"), node.m_hasFailedDependency);
    row.amm(QStringLiteral("node_has_omitted_components"), node.m_hasOmittedComponents);
    row.amm(QStringLiteral("node_component_count"), node.m_componentCount);
    row.amm(QStringLiteral("node_installer_success"), node.m_installerSuccess);
    row.amm(QStringLiteral("node_status"), node.m_nodeStatusText);
    row.amm(kDeployedList, listTextOf(kDeployedList, node.m_deployedComponents));
    row.amm(kFailedList, listTextOf(kFailedList, node.m_failedDependencies));
    row.amm(QStringLiteral("node_firmware_comp_count"), node.m_firmwareCompCount);
    row.amm(QStringLiteral("node_software_comp_count"), node.m_softwareCompCount);
}
} // namespace

bool CNodeManager::storeStateWriteRecord(const QString& nodeId, const QString& record)
{
    // Two stores of one node that crossed could leave the earlier record on disk under the later
    // one's write: each runs from its change of the node to its commit alone.
    QMutexLocker serial(&m_stateWriteGates[qHash(nodeId) % kStateWriteGates]);
    QString before;
    {
        // The node first: a whole-row save from now on writes this record, so none can put the
        // one before it back over the commit below.
        QMutexLocker locker(&m_mutex);
        const NodeDataPtr node = m_nodes.value(nodeId);
        if (!node) {
            KYT_LOG_ERROR(QStringLiteral("Node ID %1 is not in the node table; its state write is not recorded").arg(nodeId));
            return false;
        }
        before = node->m_stateWriteRecord;
        node->m_stateWriteRecord = record;
    }
    // The column alone, in a transaction of its own, with the lock given back: the write it
    // records goes out once this commit is made, and no reader of the table waits for the disk.
    const int stored = writeStateWriteColumnOf(nodeId, record);
    QString now;
    {
        QMutexLocker locker(&m_mutex);
        const NodeDataPtr node = m_nodes.value(nodeId);
        if (stored != 1 || !node) {
            // A whole-row save meanwhile may have stored the record all the same: it owes no more
            // than a read of the page, which shows that nothing of it went out.
            if (node && node->m_stateWriteRecord == record)
                node->m_stateWriteRecord = before;
            if (!node)
                KYT_LOG_ERROR(QStringLiteral("Node ID %1 was removed from the node table; its state write is not recorded "
                                             "and does not go out")
                                  .arg(nodeId));
            else if (stored == 0)
                KYT_LOG_ERROR(QStringLiteral("Node ID %1 has no row in the database (its first save failed); its state "
                                             "write is not recorded and does not go out")
                                  .arg(nodeId));
            else
                KYT_LOG_ERROR(QStringLiteral("Node ID %1: its state write could not be recorded in its row; the write "
                                             "does not go out")
                                  .arg(nodeId));
            return false;
        }
        if (node->m_stateWriteRecord == record)
            return true;
        now = node->m_stateWriteRecord;
    }
    // Changed since by other than a store (a deregistration ends what was owed there, under the
    // lock alone): the row takes what the node holds now, and the write, no longer one the node
    // owes a check for, does not go out.
    KYT_LOG_WARN(QStringLiteral("Node ID %1: what was owed to its server settings was ended while its state write was "
                                "recorded; the write does not go out")
                     .arg(nodeId));
    (void)writeStateWriteColumnOf(nodeId, now);
    return false;
}

int CNodeManager::writeStateWriteColumnOf(const QString& nodeId, const QString& record)
{
    return m_stateWriteColumnWriter ? m_stateWriteColumnWriter(nodeId, record) : writeStateWriteColumn(nodeId, record);
}

void CNodeManager::setStateWriteColumnWriter(StateWriteColumnWriter writer)
{
    m_stateWriteColumnWriter = std::move(writer);
}

int CNodeManager::writeStateWriteColumn(const QString& nodeId, const QString& record)
{
    // A record that owes nothing (a write shown taken, a Pending given back) closes what an
    // earlier one left open and precedes no write: its commit need not wait for the disk. A crash
    // of the machine that loses it leaves the earlier record open, which costs a read of the page,
    // as a kill before the close does. Every record a write goes out under is owed, and its commit
    // waits for the disk, with every commit before it.
    const bool synced = CStateWriteRecord::fromText(record).isOwed();
    // Never between a whole row's look at the node's record and that row's commit: the row then
    // holds this record or a later one.
    QMutexLocker writing(&rowWriterMutex());
    return CHIntent::writeMemberOfRow(kNodeClass, kKey, nodeId, QStringLiteral("node_state_write"), record, synced);
}

QString CNodeManager::stateWriteRecordOf(const QString& nodeId)
{
    const CReaderLock locker(*this);
    const NodeDataPtr node = m_nodes.value(nodeId);
    return node ? node->m_stateWriteRecord : QString();
}

void CNodeManager::setRowWriteSeam(RowWriteSeam seam)
{
    m_rowWriteSeam = std::move(seam);
}

// ---- the readers' waits ----

const int CNodeManager::kReaderWaitBoundsUs[kReaderWaitBuckets] = {
    10,   20,   50,   100,  200,   300,   500,   750,    1000,   1250,   1500,   1750,
    2000, 2500, 3000, 4000, 5000, 7500, 10000, 20000, 50000, 100000, 500000, 1000000};
std::atomic<bool> CNodeManager::s_readerWaitsCounted{false};

void CNodeManager::setReaderWaitsCounted(bool counted)
{
    s_readerWaitsCounted = counted;
}

bool CNodeManager::readerWaitsCounted()
{
    return s_readerWaitsCounted.load();
}

QString CNodeManager::readerWaitsText() const
{
    quint64 total = 0;
    QStringList buckets;
    for (int i = 0; i <= kReaderWaitBuckets; ++i) {
        const quint64 count = m_readerWaits[i].load();
        total += count;
        buckets.append(QStringLiteral("%1:%2").arg(i < kReaderWaitBuckets ? QString::number(kReaderWaitBoundsUs[i])
                                                                         : QStringLiteral("inf"))
                           .arg(count));
    }
    return QStringLiteral("Node table readers' waits: %1 waits; %2").arg(total).arg(buckets.join(QLatin1Char(' ')));
}

CNodeManager::CReaderLock::CReaderLock(const CNodeManager& manager) : m_manager(manager)
{
    if (!s_readerWaitsCounted.load(std::memory_order_relaxed)) {
        m_manager.m_mutex.lock();
        return;
    }
    qint64 waitedUs = 0;
    if (!m_manager.m_mutex.tryLock()) {
        QElapsedTimer waited;
        waited.start();
        m_manager.m_mutex.lock();
        waitedUs = waited.nsecsElapsed() / 1000;
    }
    int bucket = 0;
    while (bucket < kReaderWaitBuckets && waitedUs > kReaderWaitBoundsUs[bucket])
        ++bucket;
    m_manager.m_readerWaits[bucket].fetch_add(1, std::memory_order_relaxed);
}

CNodeManager::CReaderLock::~CReaderLock()
{
    m_manager.m_mutex.unlock();
}

int CNodeManager::saveNodeDataToDB(const CNodeData& node)
{
    return saveNodeRow(node, true);
}

int CNodeManager::saveNodeRow(const CNodeData& node, bool logFailure)
{
    // The host ID comes from vCenter: it is looked up as a bound value, never as query text.
    bool ok = false;
    HSharedPtr row = CHIntent::findOne(kNodeClass, ok, kKey, node.m_nodeId);
    if (!ok) {
        if (logFailure)
            KYT_LOG_ERROR(QStringLiteral("Node ID %1: its row could not be looked up").arg(node.m_nodeId));
        return 1;
    }
    if (!row)
        row = HSharedPtr(new CNodeData());
    writeMembers(node, *row);
    if (row->save(-1, QString()) <= 0) {
        if (logFailure)
            KYT_LOG_ERROR(QStringLiteral("Node ID %1 failed to save to database").arg(node.m_nodeId));
        return 1;
    }
    return 0;
}

bool CNodeManager::saveNodeRows(const QList<const CNodeData*>& nodes)
{
    // Every row is written whole from the node's fields. The rows are made first (their
    // component lists' text is the costly part), so that the transaction holds the database's
    // one write lock only for the writes; the store finds each node's row by its ID inside the
    // transaction (never as query text). The records are dropped afterwards, so a failed pass
    // has nothing of them to put back.
    std::vector<std::unique_ptr<CNodeData>> rows;
    rows.reserve(size_t(nodes.size()));
    for (const CNodeData* node : nodes) {
        if (!node)
            continue;
        rows.push_back(std::make_unique<CNodeData>());
        writeMembers(*node, *rows.back());
    }
    CRecordWriteBatch batch(kNodeClass);
    bool stored = batch.begin();
    for (size_t i = 0; stored && i < rows.size(); ++i)
        stored = batch.write(*rows[i], kKey);
    if (stored && batch.commit())
        return true;
    KYT_LOG_ERROR(QStringLiteral("%1 nodes failed to save to database in one transaction (first: %2)")
                      .arg(nodes.size())
                      .arg(nodes.isEmpty() || !nodes.first() ? QString() : nodes.first()->m_nodeId));
    return false;
}

// ---- saves that failed ----
//
// A save that fails leaves the node ahead of its row. Forgetting that would let the service act
// on a state a restart never finds (a host rebooted, then rebooted again by the next start), so
// the node stays marked until a save of it succeeds, and the steps that cannot be undone ask
// for their nodes' rows first.

CNodeManager::CSaveBatch::CSaveBatch(CNodeManager& manager) : m_manager(manager)
{
    ++m_manager.m_saveBatchDepth;
}

CNodeManager::CSaveBatch::~CSaveBatch()
{
    if (--m_manager.m_saveBatchDepth == 0)
        m_manager.flushSaveBatchLocked();
}

void CNodeManager::flushSaveBatchLocked()
{
    // Each node once, as the table holds it now: a node saved twice in the pass is stored with
    // its last state, and one the pass removed from the table has no row to keep.
    QSet<QString> seen;
    RowWriteGroup pass;
    pass.kind = ROW_PASS;
    for (const QString& id : qAsConst(m_saveBatchIds)) {
        if (seen.contains(id))
            continue;
        seen.insert(id);
        const NodeDataPtr node = m_nodes.value(id);
        if (node)
            pass.rows.append(rowCopyLocked(*node));
    }
    m_saveBatchIds.clear();
    if (!pass.rows.isEmpty())
        (void)queueRowWritesLocked(pass);
}

void CNodeManager::markUnsavedLocked(const QStringList& ids)
{
    QSet<QString> marked(m_unsavedIds.cbegin(), m_unsavedIds.cend());
    for (const QString& id : ids) {
        if (marked.contains(id))
            continue;
        marked.insert(id);
        m_unsavedIds.append(id);
    }
    // The timer lives on this object's thread; only posting its start is done here.
    if (!m_saveRetryArmed && !m_unsavedIds.isEmpty()) {
        m_saveRetryArmed = true;
        QMetaObject::invokeMethod(this, &CNodeManager::startSaveRetryTimer, Qt::QueuedConnection);
    }
}

bool CNodeManager::saveLocked(const CNodeData& node)
{
    if (m_saveBatchDepth > 0) {
        // Stored with the rest of the pass when it ends; its outcome lands in the unsaved set.
        m_saveBatchIds.append(node.m_nodeId);
        return true;
    }
    RowWriteGroup one;
    one.kind = ROW_SAVE;
    one.rows.append(rowCopyLocked(node));
    return queueRowWritesLocked(one);
}

CNodeManager::RowWrite CNodeManager::rowCopyLocked(const CNodeData& node)
{
    RowWrite row;
    row.id = node.m_nodeId;
    row.seq = ++m_lastRowSeq;
    m_rowSeq.insert(row.id, row.seq);
    row.copy = NodeDataPtr(new CNodeData());
    copyNodeFields(node, *row.copy, true);
    return row;
}

bool CNodeManager::queueRowWritesLocked(const RowWriteGroup& group)
{
    for (CTableLock* lock = CTableLock::t_current; lock; lock = lock->mp_outer) {
        if (&lock->m_manager == this && lock->m_locked) {
            lock->m_writes.append(group);
            return true;
        }
    }
    // Held without a CTableLock, the lock's release writes nothing: rather than write under it,
    // where every reader of the table would wait for the disk, the nodes wait for the save-retry.
    QStringList ids;
    for (const RowWrite& row : group.rows) {
        if (row.copy)
            ids.append(row.id);
    }
    if (ids.isEmpty()) {
        if (!group.rows.isEmpty())
            (void)removeNodeRow(group.rows.first().id);
        return false;
    }
    markUnsavedLocked(ids);
    KYT_LOG_ERROR(QStringLiteral("Nodes %1 were saved under a lock whose release writes no row; they are kept for "
                                 "another save; %2 nodes unsaved")
                      .arg(ids.join(QStringLiteral(", ")))
                      .arg(m_unsavedIds.size()));
    return false;
}

QStringList CNodeManager::writeRowGroups(const QList<RowWriteGroup>& groups)
{
    if (m_rowWriteSeam) {
        QStringList ids;
        for (const RowWriteGroup& group : groups) {
            for (const RowWrite& row : group.rows)
                ids.append(row.id);
        }
        m_rowWriteSeam(ids);
    }
    QStringList notStored;
    QMutexLocker writing(&rowWriterMutex());
    for (const RowWriteGroup& group : groups) {
        // A copy older than what its row holds (a later one of the node was committed first, or
        // its removal) is not written: a row never goes back to an older state.
        QList<const RowWrite*> due;
        for (const RowWrite& row : group.rows) {
            if (row.seq > m_rowCommittedSeq.value(row.id))
                due.append(&row);
        }
        bool stored = true;
        if (!due.isEmpty() && group.kind == ROW_REMOVAL) {
            stored = removeNodeRow(due.first()->id);
            // Gone whatever the delete did: its node is no longer in the table, and no older
            // copy of it is written from now on.
            m_rowCommittedSeq.insert(due.first()->id, due.first()->seq);
        } else if (!due.isEmpty()) {
            QList<const CNodeData*> nodes;
            {
                // The state-write record as the node holds it now, not as its copy did: a store
                // of a later record may have committed its column since the copy was taken, and
                // none commits while this row is written.
                QMutexLocker locker(&m_mutex);
                for (const RowWrite* row : qAsConst(due)) {
                    if (const NodeDataPtr node = m_nodes.value(row->id))
                        row->copy->m_stateWriteRecord = node->m_stateWriteRecord;
                    nodes.append(row->copy.data());
                }
            }
            stored = group.kind == ROW_SAVE ? saveNodeRow(*nodes.first(), true) == 0 : saveNodeRows(nodes);
            if (stored) {
                for (const RowWrite* row : qAsConst(due))
                    m_rowCommittedSeq.insert(row->id, row->seq);
            }
        }
        if (group.kind != ROW_REMOVAL) {
            QMutexLocker locker(&m_mutex);
            settleRowWritesLocked(group, due, stored);
        }
        if (!stored) {
            for (const RowWrite* row : qAsConst(due))
                notStored.append(row->id);
        }
    }
    return notStored;
}

void CNodeManager::settleRowWritesLocked(const RowWriteGroup& group, const QList<const RowWrite*>& written,
                                         bool stored)
{
    if (stored) {
        // A node is unmarked only by the write of its newest copy: an older one's success says
        // nothing of what the node changed since.
        for (const RowWrite* row : written) {
            if (m_rowSeq.value(row->id) != row->seq || m_unsavedIds.removeAll(row->id) == 0)
                continue;
            KYT_LOG_INFO(QStringLiteral("Node ID %1 is stored again (state %2)").arg(row->id).arg(int(row->copy->m_state)));
        }
        return;
    }
    QStringList ids;
    for (const RowWrite* row : written) {
        if (m_nodes.contains(row->id))
            ids.append(row->id);
    }
    markUnsavedLocked(ids);
    // The first ten of the nodes written, enough to find them in the log.
    const auto firstIds = [&written] {
        QStringList all;
        for (const RowWrite* row : written)
            all.append(row->id);
        return QStringList(all.mid(0, 10)).join(QStringLiteral(", ")) + (all.size() > 10 ? QStringLiteral(", ...") : QString());
    };
    switch (group.kind) {
    case ROW_SAVE:
        KYT_LOG_ERROR(QStringLiteral("Saving NodeData to DB failed with return code 1: node %1 (state %2) is kept for "
                                     "another save; %3 nodes unsaved")
                          .arg(written.first()->id)
                          .arg(int(written.first()->copy->m_state))
                          .arg(m_unsavedIds.size()));
        break;
    case ROW_PASS:
        KYT_LOG_ERROR(QStringLiteral("Saving NodeData to DB failed with return code 1: the %1 nodes of one pass (%2) "
                                     "are kept for another save; %3 nodes unsaved")
                          .arg(written.size())
                          .arg(firstIds())
                          .arg(m_unsavedIds.size()));
        break;
    case ROW_RETRY:
        KYT_LOG_ERROR(QStringLiteral("Saving unsaved nodes again (%1): 0 saved, %2 still unsaved (%3)")
                          .arg(group.occasion)
                          .arg(written.size())
                          .arg(firstIds()));
        break;
    case ROW_REMOVAL:
        break;
    }
}

thread_local CNodeManager::CTableLock* CNodeManager::CTableLock::t_current = nullptr;

CNodeManager::CTableLock::CTableLock(CNodeManager& manager) : m_manager(manager)
{
    m_manager.m_mutex.lock();
    enter();
}

CNodeManager::CTableLock::CTableLock(CNodeManager& manager, int boundMs) : m_manager(manager)
{
    if (m_manager.m_mutex.tryLock(qMax(boundMs, 0)))
        enter();
}

CNodeManager::CTableLock::~CTableLock()
{
    if (m_locked)
        (void)unlock();
}

void CNodeManager::CTableLock::enter()
{
    m_locked = true;
    mp_outer = t_current;
    t_current = this;
}

bool CNodeManager::CTableLock::unlock(QStringList* notStored)
{
    if (!m_locked)
        return true;
    // Out of the thread's chain first: a save made from here on is not this lock's.
    for (CTableLock** link = &t_current; *link; link = &(*link)->mp_outer) {
        if (*link == this) {
            *link = mp_outer;
            break;
        }
    }
    mp_outer = nullptr;
    m_locked = false;
    QList<RowWriteGroup> writes;
    writes.swap(m_writes);
    m_manager.m_mutex.unlock();
    if (writes.isEmpty())
        return true;
    const QStringList failed = m_manager.writeRowGroups(writes);
    if (notStored)
        *notStored += failed;
    return failed.isEmpty();
}

bool CNodeManager::CTableLock::relock(int boundMs)
{
    if (m_locked)
        return true;
    if (boundMs < 0)
        m_manager.m_mutex.lock();
    else if (!m_manager.m_mutex.tryLock(boundMs))
        return false;
    enter();
    return true;
}

int CNodeManager::retryUnsavedLocked(const QStringList& ids, const QString& occasion)
{
    // The marked nodes among ids, each once; one no longer in the table has nothing to store.
    const QSet<QString> marked(m_unsavedIds.cbegin(), m_unsavedIds.cend());
    QSet<QString> taken;
    QSet<QString> gone;
    RowWriteGroup retry;
    retry.kind = ROW_RETRY;
    retry.occasion = occasion;
    for (const QString& id : ids) {
        if (!marked.contains(id) || taken.contains(id) || gone.contains(id))
            continue;
        const NodeDataPtr node = m_nodes.value(id);
        if (!node) {
            gone.insert(id);
            continue;
        }
        taken.insert(id);
        retry.rows.append(rowCopyLocked(*node));
    }
    if (!gone.isEmpty()) {
        QStringList still;
        for (const QString& id : qAsConst(m_unsavedIds)) {
            if (!gone.contains(id))
                still.append(id);
        }
        m_unsavedIds = still;
    }
    // Together, as the pass that left them unsaved would have stored them: all or none.
    if (!retry.rows.isEmpty())
        (void)queueRowWritesLocked(retry);
    return retry.rows.size();
}

QStringList CNodeManager::unsavedNodeIds()
{
    QMutexLocker locker(&m_mutex);
    return m_unsavedIds;
}

int CNodeManager::retryUnsavedSaves()
{
    {
        CTableLock locker(*this);
        if (m_unsavedIds.isEmpty())
            return 0;
        (void)retryUnsavedLocked(QStringList(m_unsavedIds), QStringLiteral("retry"));
    }
    QMutexLocker locker(&m_mutex);
    return m_unsavedIds.size();
}

bool CNodeManager::ensureStored(const QStringList& nodeIds)
{
    {
        CTableLock locker(*this);
        (void)retryUnsavedLocked(nodeIds, QStringLiteral("before a step that needs them stored"));
    }
    QMutexLocker locker(&m_mutex);
    for (const QString& id : nodeIds) {
        if (m_unsavedIds.contains(id))
            return false;
    }
    return true;
}

int CNodeManager::saveUnsavedAtStop(int boundMs)
{
    CTableLock locker(*this, boundMs);
    if (!locker.isLocked()) {
        KYT_LOG_ERROR(QStringLiteral("Stop: the node table stayed locked for %1 ms; nodes whose save failed are not "
                                     "saved again")
                          .arg(boundMs));
        return -1;
    }
    if (m_unsavedIds.isEmpty())
        return 0;
    (void)retryUnsavedLocked(QStringList(m_unsavedIds), QStringLiteral("at the stop"));
    if (locker.unlock())
        return 0;
    if (!locker.relock(boundMs))
        return -1;
    for (const QString& id : qAsConst(m_unsavedIds)) {
        const NodeDataPtr node = m_nodes.value(id);
        KYT_LOG_ERROR(QStringLiteral("Stop: node %1 could not be stored; its row lacks its last state %2, which a "
                                     "restart will not find")
                          .arg(id)
                          .arg(node ? int(node->m_state) : -1));
    }
    return m_unsavedIds.size();
}

void CNodeManager::startSaveRetryTimer()
{
    if (mp_saveRetryTimer)
        return;
    {
        QMutexLocker locker(&m_mutex);
        if (m_unsavedIds.isEmpty()) {
            m_saveRetryArmed = false;
            return;
        }
    }
    mp_saveRetryTimer = new QTimer(this);
    connect(mp_saveRetryTimer, &QTimer::timeout, this, &CNodeManager::slotRetryUnsavedSaves);
    mp_saveRetryTimer->start(CGlobal::scaledMs(kSaveRetryIntervalMs));
    KYT_LOG_INFO(QStringLiteral("Saving unsaved nodes again every %1 ms").arg(CGlobal::scaledMs(kSaveRetryIntervalMs)));
}

void CNodeManager::slotRetryUnsavedSaves()
{
    {
        CTableLock locker(*this);
        if (!m_unsavedIds.isEmpty())
            (void)retryUnsavedLocked(QStringList(m_unsavedIds), QStringLiteral("retry timer"));
    }
    {
        QMutexLocker locker(&m_mutex);
        if (!m_unsavedIds.isEmpty())
            return;
        // A save that fails from now on arms a new timer.
        m_saveRetryArmed = false;
    }
    if (!mp_saveRetryTimer)
        return;
    mp_saveRetryTimer->stop();
    mp_saveRetryTimer->deleteLater();
    mp_saveRetryTimer = nullptr;
}

int CNodeManager::loadNodeDataByHIntent(CNodeData& node, const CHIntent& row)
{
    bool ok = false;
    node.m_nodeId = row.gs(QStringLiteral("node_id"), ok);
    node.m_nodeIp = row.gs(QStringLiteral("node_ip"), ok);
    node.m_vykIp = row.gs(QStringLiteral("node_vyk_ip"), ok);
    node.m_jobId = row.gs(QStringLiteral("node_job_id"), ok);
    node.m_vcenterIp = row.gs(QStringLiteral("node_vcenter_ip"), ok);
    node.m_state = static_cast<CNodeData::nodeStatus>(row.gi(QStringLiteral("node_state"), ok));
    const int sync = row.gi(QStringLiteral("node_ris_sync_state"), ok);
    node.m_risSyncState = ok ? static_cast<CNodeData::RISSyncStatus>(sync) : CNodeData::RIS_IN_SYNC;
    node.m_nodeStatusText = row.gs(QStringLiteral("node_status"), ok);
    node.m_qomId = row.gs(QStringLiteral("node_qom_id"), ok);
    node.m_qomUri = row.gs(QStringLiteral("node_qom_uri"), ok);
    node.m_qomVersion = row.gs(QStringLiteral("node_qom_version"), ok);
    node.m_forceFlag = row.gb(QStringLiteral("node_force_flag"), ok);
    // Missing, or -1: a row of an earlier release, which did not keep the profile's flag apart.
    const int profileForce = row.gi(QStringLiteral("node_profile_force_flag"), ok);
    node.m_profileForceFlag = ok && (profileForce == 0 || profileForce == 1) ? profileForce : -1;
    node.m_installType = row.gs(QStringLiteral("node_install_type"), ok);
    node.m_firmwareCompCount = row.gi(QStringLiteral("node_firmware_comp_count"), ok);
    node.m_softwareCompCount = row.gi(QStringLiteral("node_software_comp_count"), ok);
    node.m_componentCount = row.gi(QStringLiteral("node_component_count"), ok);
    node.m_hasFailedDependency = row.gb(QStringLiteral("node_has_failed_dependency"), ok);
    node.m_hasOmittedComponents = row.gb(QStringLiteral("node_has_omitted_components"), ok);
    node.m_installerSuccess = row.gb(QStringLiteral("node_installer_success"), ok);
    node.m_applianceIp = row.gs(QStringLiteral("node_appliance_ip"), ok);
    node.m_serverHardwareId = row.gs(QStringLiteral("node_server_hardware_id"), ok);
    const int uptime = row.gi(QStringLiteral("node_uptime"), ok);
    node.m_uptime = ok ? uptime : -1;
    const int prevUptime = row.gi(QStringLiteral("node_prev_uptime"), ok);
    node.m_prevUptime = ok ? prevUptime : -1;
    const qlonglong collected = row.gll(QStringLiteral("node_uptime_collected_at"), ok);
    node.m_uptimeCollectedMs = ok ? collected : 0;
    const qlonglong deployEnd = row.gll(QStringLiteral("node_deploy_end"), ok);
    node.m_deployEndMs = ok ? deployEnd : 0;
    const bool watched = row.gb(QStringLiteral("node_reboot_watched"), ok);
    node.m_rebootWatched = ok && watched;
    const bool shownFinished = row.gb(QStringLiteral("node_order_shown_finished"), ok);
    node.m_orderShownFinished = ok && shownFinished;
    const int runMessage = row.gi(QStringLiteral("node_run_message_id"), ok);
    node.m_runMessageId = ok ? static_cast<RetCode>(runMessage) : RC_SUCCESS;
    const qlonglong outcomeTaken = row.gll(QStringLiteral("node_outcome_taken_at"), ok);
    // Below 0, or missing: a row of a table from before that time was kept.
    const bool takenTimeKept = ok && outcomeTaken >= 0;
    node.m_outcomeTakenMs = takenTimeKept ? outcomeTaken : 0;
    const QString silentAt = row.gs(QStringLiteral("node_vyk_silent"), ok);
    node.m_vykSilentAt = ok ? silentAt : QString();
    // Part of the deploy results: a host waiting for its reboot still shows it after a start.
    // None stored (no results, or a row of an earlier version) reads as none given.
    const QString rebootRequired = row.gs(QStringLiteral("node_reboot_required"), ok);
    node.m_rebootRequired = ok && !rebootRequired.isEmpty() ? rebootRequired : QString();
    // None on a row of an earlier version: no write known there, none owed.
    const QString stateWrite = row.gs(QStringLiteral("node_state_write"), ok);
    node.m_stateWriteRecord = ok ? stateWrite : QString();
    node.m_messageId = static_cast<RetCode>(row.gi(QStringLiteral("node_message_id"), ok));
    node.m_scheduledNode = row.gb(QStringLiteral("node_scheduled_node"), ok);
    const int recurrence = row.gi(QStringLiteral("node_scheduled_recurrence"), ok);
    node.m_scheduledRecurrence = ok ? recurrence : 1;
    node.m_scheduledType = row.gs(QStringLiteral("node_scheduled_type"), ok);
    node.m_scheduleStatus = row.gs(QStringLiteral("node_schedule_status"), ok);
    node.m_scheduleDateTime = row.gs(QStringLiteral("node_schedule_datetime"), ok);
    node.m_scheduleDelayedDateTime = row.gs(QStringLiteral("node_schedule_delayed_datetime"), ok);
    node.m_additionalMessageIds.clear();
    for (qlonglong code : row.getIntListMember(QStringLiteral("node_message_ids"), ok))
        node.m_additionalMessageIds.append(static_cast<RetCode>(code));

    const HIntentList deployed = listFromText(kDeployedList, row.gs(kDeployedList, ok), ok);
    if (ok)
        node.m_deployedComponents = deployed;
    const HIntentList failed = listFromText(kFailedList, row.gs(kFailedList, ok), ok);
    if (ok)
        node.m_failedDependencies = failed;
    const int storedRule = row.gi(QStringLiteral("node_owed_rule"), ok);
    const int owedRule = ok ? storedRule : -1;
    const bool ruleBeforeThis = !takenTimeKept || owedRule < kOwedRule;
    // A row of a release that kept no time for the outcome's write into the server settings, or
    // noted it only where a publication ended "in sync" (at the earliest once nothing else of it
    // was owed), and left an outcome "in sync" or owed whatever the page took.
    const bool earlierRelease = !takenTimeKept || owedRule < kTakenAtWriteRule;
    const bool writeOwed = CStateWriteRecord::fromText(node.m_stateWriteRecord).isOwed();
    // A row of the rule that stores an outcome owed before its publication and notes its time at
    // the write's answer, left "in sync" with an outcome a retry could follow and no time: by that
    // release's own account the page took the outcome (its sync state says what the page took,
    // as this version's does). Owing it would only write it over a retry set while the service was
    // stopped, and leaving it without a time would leave that retry unanswered for good: the
    // outcome counts as taken from this load on, before any read of this run, so that a Pending of
    // its order read from now on is a retry by the one rule every retry is told by.
    const bool takenByItsRelease = ruleBeforeThis && !earlierRelease && !writeOwed
                                   && node.m_risSyncState == CNodeData::RIS_IN_SYNC && node.m_outcomeTakenMs <= 0
                                   && COrderVerdict::isOutcomeState(node.m_state)
                                   && !COrderVerdict::isRebootWaitState(node.m_state);
    if (ruleBeforeThis && node.m_orderShownFinished && node.m_outcomeTakenMs <= 0) {
        // Not every earlier release ended the mark at a change of state, and a row of rule 1 does
        // not tell which wrote it: the mark may have been read for an outcome before this one (a
        // host marked at 10 in the mode without reboots, then rebooted into Activated by a mode
        // change, whose write was refused). With no time the page was
        // answered to take the outcome the row holds, nothing shows that the appliance saw that
        // outcome, and a Pending of the order may be its own never answered: the row is read as
        // one without the mark. A mark beside a taken time keeps counting: that time belongs to
        // the outcome held, and a Pending read after it is a retry on its own.
        if (COrderVerdict::isOutcomeState(node.m_state) && !COrderVerdict::isRebootWaitState(node.m_state)
            && !takenByItsRelease)
            KYT_LOG_INFO(QStringLiteral("Node ID %1 holds outcome state %2 with no time for its write into the server "
                                        "settings, noted shown finished by an earlier release that kept that note "
                                        "across changes of state; that note is dropped, and a Pending of its order "
                                        "is no retry until the outcome is shown taken or finished")
                             .arg(node.m_nodeId)
                             .arg(int(node.m_state)));
        node.m_orderShownFinished = false;
    }
    if (earlierRelease && COrderVerdict::owesOutcomeWithoutTakenTime(node)
        && node.m_risSyncState != CNodeData::RIS_MARKED_FOR_RECOVERY) {
        // Nothing shows that the page took the outcome, and a Pending read there now may be the
        // order's own never answered: the first recovery reads the page and writes the outcome
        // there again by the rules of any owed publication, and only its answer lets a retry
        // count. A page that names another order is left to that order.
        KYT_LOG_INFO(QStringLiteral("Node ID %1 holds outcome state %2 from an earlier release that kept no time for "
                                    "its write into the server settings; it is owed there, and written again where "
                                    "they still name its order")
                         .arg(node.m_nodeId)
                         .arg(int(node.m_state)));
        node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    }
    if (takenByItsRelease) {
        node.m_outcomeTakenMs = QDateTime::currentMSecsSinceEpoch();
        KYT_LOG_INFO(QStringLiteral("Node ID %1 holds outcome state %2 \"in sync\" from an earlier release that kept no "
                                    "time for its write into the server settings; that release's account counts it "
                                    "taken from this start, and a Pending of its order read from now on is a retry")
                         .arg(node.m_nodeId)
                         .arg(int(node.m_state)));
    }
    if (writeOwed && node.m_risSyncState != CNodeData::RIS_MARKED_FOR_RECOVERY) {
        // A state write into the server settings that no read has shown taken (a kill or a stop
        // between the write and its read-back), or a Pending owed back there: the first recovery
        // reads the page and checks it before anything else goes there.
        KYT_LOG_INFO(QStringLiteral("Node ID %1 holds a state write into the server settings not yet shown taken; its "
                                    "state is published again")
                         .arg(node.m_nodeId));
        node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    }
    return 0;
}

int CNodeManager::populateNodeDataObjects()
{
    // No cap: a node left out here would be forgotten, and the first poll's removal would never
    // see it.
    bool ok = false;
    const HIntentList rows = CHIntent::all(kNodeClass, ok, 0, -1, RecordMembers::kId, true);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Node Manager: the stored nodes could not be read"));
        return 1;
    }
    QHash<QString, NodeDataPtr> nodes;
    QStringList order;
    QStringList completed;
    for (const HSharedPtr& row : rows) {
        if (!row)
            continue;
        NodeDataPtr node(new CNodeData());
        (void)loadNodeDataByHIntent(*node, *row);
        if (!nodes.contains(node->m_nodeId))
            order.append(node->m_nodeId);
        nodes.insert(node->m_nodeId, node);
        const qlonglong storedTaken = row->gll(QStringLiteral("node_outcome_taken_at"), ok);
        if (node->m_outcomeTakenMs > 0 && (!ok || storedTaken <= 0))
            completed.append(node->m_nodeId);
    }
    KYT_LOG_INFO(QStringLiteral("Number of nodes loaded from database is %1").arg(nodes.size()));
    CTableLock locker(*this);
    m_nodes = nodes;
    m_nodeOrder = order;
    // A taken time the load gave a row is stored at once, so that a restart before the row's next
    // save finds the same time (one a read of this run already counted from); a failed write
    // leaves the node to the save-retry.
    for (const QString& id : qAsConst(completed)) {
        if (const NodeDataPtr node = m_nodes.value(id))
            (void)saveLocked(*node);
    }
    return 0;
}
