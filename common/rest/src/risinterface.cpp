// Typed access to the namespace documents of one management processor through a cache that
// copies of the interface share.
#include "risinterface.h"

#include <QDateTime>

#include "conditionalwrites.h"
#include "constants.h"
#include "dyvtoolsns.h"
#include "dyvtoolssettingsns.h"
#include "dyvtoolssysteminventoryns.h"
#include "log.h"
#include "nodedata.h"
#include "operatingsystemsettingsns.h"
#include "risadapter.h"

struct CRISInterface::Cache {
    COperatingSystemSettingsNS m_osSettingsNS;
    CDYVToolsSettingsNS m_dyvToolsSettingsNS;
    CDYVToolsSystemInventoryNS m_dyvToolsSystemInventoryNS;
    CDYVToolsNS m_dyvToolsNS;
    bool m_dyvToolsNSLoaded = false;
    bool m_dyvToolsSettingsNSLoaded = false;
    bool m_dyvToolsSystemInventoryNSLoaded = false;
    bool m_osSettingsNSLoaded = false;
    // When the cached server settings were asked for (UTC, milliseconds since the epoch).
    qint64 m_osSettingsReadMs = 0;
    QSharedPointer<const CNodeData> m_nodeOfOrder;
    bool m_serviceReboots = false;
    // The node's state-write record as this operation left it; before its first change, the one
    // the node of the order carries.
    bool m_stateWriteChanged = false;
    CStateWriteRecord m_stateWrite;
    // A Pending write-back this operation sent and the processor did not take: every read of the
    // page checks the record, and a second try in the same operation would only send it twice.
    bool m_pendingBackRefused = false;
    CRISInterface::StateWriteStore m_stateWriteStore;
    QSharedPointer<CConditionalWrites> m_conditionalWrites{new CConditionalWrites()};
    StateTakenHook m_stateTaken;
};

namespace {

int typeIdOf(MemberType kind)
{
    switch (kind) {
    case MEMBER_BOOL:
        return QMetaType::Bool;
    case MEMBER_INT:
    case MEMBER_LONGLONG:
        return QMetaType::LongLong;
    case MEMBER_DOUBLE:
        return QMetaType::Double;
    case MEMBER_STRING:
        return QMetaType::QString;
    case MEMBER_HINTENT:
        return qMetaTypeId<HSharedPtr>();
    case MEMBER_HINTENTLIST:
        return qMetaTypeId<HIntentList>();
    }
    return QMetaType::UnknownType;
}

// What a missing member reads as when a scalar write compares against it.
QVariant missingValueOf(MemberType kind)
{
    switch (kind) {
    case MEMBER_BOOL:
        return QVariant(false);
    case MEMBER_INT:
    case MEMBER_LONGLONG:
        return QVariant(qlonglong(0));
    case MEMBER_DOUBLE:
        return QVariant(0.0);
    default:
        return QVariant(QString(QLatin1String("")));
    }
}

// JSON null reads as an empty child object and an empty array as an empty text list: such a
// member says nothing about its kind, so a write of any kind may replace it.
bool hasNoKind(const QVariant& value)
{
    const int type = value.userType();
    if (type == qMetaTypeId<HSharedPtr>()) {
        const HSharedPtr child = value.value<HSharedPtr>();
        return child.isNull() || child->getMemberList().isEmpty();
    }
    if (type == qMetaTypeId<HIntentList>())
        return value.value<HIntentList>().isEmpty();
    if (type == QMetaType::QStringList)
        return value.toStringList().isEmpty();
    if (type == qMetaTypeId<IntList>())
        return value.value<IntList>().isEmpty();
    if (type == qMetaTypeId<DoubleList>())
        return value.value<DoubleList>().isEmpty();
    if (type == qMetaTypeId<BoolList>())
        return value.value<BoolList>().isEmpty();
    return false;
}

QString typeNameOf(int typeId)
{
    const char* name = QMetaType::typeName(typeId);
    return name ? QString::fromLatin1(name) : QString::number(typeId);
}

} // namespace

CRISInterface::CRISInterface(CRISAdapter& adapter) : mp_cache(new Cache()), m_risAdapter(adapter) {}

CRISInterface::CRISInterface(const CRISInterface& other) : mp_cache(other.mp_cache), m_risAdapter(other.m_risAdapter) {}

CRISInterface::~CRISInterface() = default;

// ---- documents and flags ----

CRISInterface::Namespace CRISInterface::namespaceOf(const QString& ns)
{
    if (ns == DYVTOOLS_NS)
        return NS_TOOLS;
    if (ns == DYVTOOLS_SETTINGS_NS)
        return NS_SETTINGS;
    if (ns == DYVTOOLS_SYSTEM_INVENTORY_NS)
        return NS_INVENTORY;
    if (ns == OS_SETTINGS_NS)
        return NS_OS_SETTINGS;
    return NS_UNKNOWN;
}

bool& CRISInterface::loadedFlag(Namespace which)
{
    switch (which) {
    case NS_TOOLS:
        return mp_cache->m_dyvToolsNSLoaded;
    case NS_SETTINGS:
        return mp_cache->m_dyvToolsSettingsNSLoaded;
    case NS_INVENTORY:
        return mp_cache->m_dyvToolsSystemInventoryNSLoaded;
    default:
        return mp_cache->m_osSettingsNSLoaded;
    }
}

CDYVToolsNS& CRISInterface::toolsDocument()
{
    return mp_cache->m_dyvToolsNS;
}

CDYVToolsSettingsNS& CRISInterface::settingsDocument()
{
    return mp_cache->m_dyvToolsSettingsNS;
}

CDYVToolsSystemInventoryNS& CRISInterface::inventoryDocument()
{
    return mp_cache->m_dyvToolsSystemInventoryNS;
}

COperatingSystemSettingsNS& CRISInterface::osSettingsDocument()
{
    return mp_cache->m_osSettingsNS;
}

CHIntent& CRISInterface::selectNSObject(const QString& ns)
{
    switch (namespaceOf(ns)) {
    case NS_TOOLS:
        return toolsDocument();
    case NS_SETTINGS:
        return settingsDocument();
    case NS_INVENTORY:
        return inventoryDocument();
    default:
        return osSettingsDocument();
    }
}

// ---- loading ----

int CRISInterface::initialize(const QString& ns)
{
    const Namespace which = namespaceOf(ns);
    if (which == NS_UNKNOWN || loadedFlag(which))
        return RC_OK;
    RetCode code = RC_FAILURE;
    switch (which) {
    case NS_TOOLS:
        code = m_risAdapter.getDYVToolsNS(toolsDocument());
        if (code == RC_HTTP_NO_CONTENT)
            code = m_risAdapter.initDYVToolsNS(toolsDocument());
        break;
    case NS_SETTINGS:
        code = m_risAdapter.getDYVToolsSettingsNS(settingsDocument());
        if (code == RC_HTTP_NO_CONTENT)
            code = m_risAdapter.initDYVToolsSettingsNS(settingsDocument());
        break;
    case NS_INVENTORY:
        code = m_risAdapter.getDYVToolsSystemInventoryNS(inventoryDocument());
        break;
    case NS_OS_SETTINGS:
        mp_cache->m_osSettingsReadMs = QDateTime::currentMSecsSinceEpoch();
        // The copy that later fresh reads are compared with: one read per step serves it.
        code = m_risAdapter.getOperatingSystemSettingsNS(osSettingsDocument(), CRISAdapter::ReadFreshness::StepRead);
        break;
    case NS_UNKNOWN:
        break;
    }
    if (code == RC_OK)
        loadedFlag(which) = true;
    if (code == RC_OK && which == NS_OS_SETTINGS)
        checkPageRead(osSettingsDocument());
    return code;
}

bool CRISInterface::pendingBackRefused() const
{
    return mp_cache->m_pendingBackRefused;
}

void CRISInterface::notePendingBackRefused()
{
    mp_cache->m_pendingBackRefused = true;
}

void CRISInterface::checkPageRead(const COperatingSystemSettingsNS& page)
{
    // Whichever step reads the page first after a state write whose read-back was lost (the
    // take-over's read, the change check, the last-operation stamp's, the mode walk's) finds out
    // what became of it: a page that moved on or took it closes the record, an order placed
    // under it gets its Pending back now, not only once a later step writes there. What the
    // check finds is stored with the node before anything goes out; the step's own verdicts on
    // its writes read it there. A step that cannot store it (the stop's walk) leaves the check
    // to the next one that can.
    if (!mp_cache->m_stateWriteStore)
        return;
    if (const QSharedPointer<const CNodeData> node = nodeOfOrder())
        (void)checkStateWrite(page, *node, false);
}

int CRISInterface::readOSSettingsNS(COperatingSystemSettingsNS& page)
{
    const int code = m_risAdapter.getOperatingSystemSettingsNS(page);
    if (code == RC_OK)
        checkPageRead(page);
    return code;
}

void CRISInterface::setNodeOfOrder(const QSharedPointer<const CNodeData>& node)
{
    mp_cache->m_nodeOfOrder = node;
}

void CRISInterface::setConditionalWrites(const QSharedPointer<CConditionalWrites>& learnt)
{
    if (learnt)
        mp_cache->m_conditionalWrites = learnt;
}

void CRISInterface::setServiceReboots(bool serviceReboots)
{
    mp_cache->m_serviceReboots = serviceReboots;
}

void CRISInterface::setStateTakenHook(StateTakenHook hook)
{
    mp_cache->m_stateTaken = std::move(hook);
}

void CRISInterface::tellStateTaken(const QString& state) const
{
    if (mp_cache->m_stateTaken)
        mp_cache->m_stateTaken(state);
}

bool CRISInterface::serviceReboots() const
{
    return mp_cache->m_serviceReboots;
}

QSharedPointer<const CNodeData> CRISInterface::nodeOfOrder() const
{
    return mp_cache->m_nodeOfOrder;
}

void CRISInterface::setStateWriteStore(StateWriteStore store)
{
    mp_cache->m_stateWriteStore = std::move(store);
}

CStateWriteRecord CRISInterface::stateWriteRecord() const
{
    if (mp_cache->m_stateWriteChanged || !mp_cache->m_nodeOfOrder)
        return mp_cache->m_stateWrite;
    bool ok = true;
    const CStateWriteRecord record = CStateWriteRecord::fromText(mp_cache->m_nodeOfOrder->m_stateWriteRecord, &ok);
    if (!ok)
        KYT_LOG_ERROR(QStringLiteral("Node %1 holds a state-write record that cannot be read; none is known")
                          .arg(mp_cache->m_nodeOfOrder->m_nodeId));
    return record;
}

bool CRISInterface::storeStateWriteRecord(const CStateWriteRecord& record)
{
    // Stored before whatever it records goes out: a store that failed stops the write.
    if (mp_cache->m_stateWriteStore && !mp_cache->m_stateWriteStore(record))
        return false;
    mp_cache->m_stateWrite = record;
    mp_cache->m_stateWriteChanged = true;
    return true;
}

qint64 CRISInterface::osSettingsReadMs() const
{
    return mp_cache->m_osSettingsReadMs;
}

int CRISInterface::unInitialize(const QString& ns)
{
    const Namespace which = namespaceOf(ns);
    if (which != NS_UNKNOWN)
        loadedFlag(which) = false;
    return RC_OK;
}

bool CRISInterface::isLoaded(const QString& ns) const
{
    switch (namespaceOf(ns)) {
    case NS_TOOLS:
        return mp_cache->m_dyvToolsNSLoaded;
    case NS_SETTINGS:
        return mp_cache->m_dyvToolsSettingsNSLoaded;
    case NS_INVENTORY:
        return mp_cache->m_dyvToolsSystemInventoryNSLoaded;
    case NS_OS_SETTINGS:
        return mp_cache->m_osSettingsNSLoaded;
    case NS_UNKNOWN:
        break;
    }
    return false;
}

// ---- readers ----

void CRISInterface::logReadFailure(const QString& ns, const QString& member) const
{
    m_risAdapter.logStepFailure(QStringLiteral("Unable to read %1 from %2 name space").arg(member, ns));
}

bool CRISInterface::readTypeMatches(const QString& ns, const QString& member, int typeId)
{
    if (selectNSObject(ns).type(member) == typeId)
        return true;
    KYT_LOG_ERROR(QStringLiteral("Type mismatch when reading field %1 from RIS").arg(member));
    return false;
}

// One read of a member of a loaded document: the stored kind checked (typeId; none for child
// objects), the value taken with the CHIntent getter given, a failure logged. On failure the
// empty value, or with keepFailureValue what the getter gave.
template <typename T>
T CRISInterface::readMember(const QString& ns, const QString& member, int typeId,
                            T (CHIntent::*getter)(const QString&, bool&) const, bool keepFailureValue)
{
    if (initialize(ns) != RC_OK)
        return T();
    if (typeId != QMetaType::UnknownType)
        readTypeMatches(ns, member, typeId);
    bool ok = false;
    const T value = (selectNSObject(ns).*getter)(member, ok);
    if (ok)
        return value;
    logReadFailure(ns, member);
    return keepFailureValue ? value : T();
}

QString CRISInterface::getString(const QString& ns, const QString& member)
{
    return readMember<QString>(ns, member, QMetaType::QString, &CHIntent::gs, false);
}

bool CRISInterface::getBool(const QString& ns, const QString& member)
{
    return readMember<bool>(ns, member, QMetaType::Bool, &CHIntent::gb, false);
}

int CRISInterface::getInteger(const QString& ns, const QString& member)
{
    return readMember<int>(ns, member, QMetaType::LongLong, &CHIntent::gi, true);
}

double CRISInterface::getNumber(const QString& ns, const QString& member)
{
    return readMember<double>(ns, member, QMetaType::Double, &CHIntent::gd, true);
}

HSharedPtr CRISInterface::getHIntent(const QString& ns, const QString& member)
{
    if (initialize(ns) != RC_OK)
        return HSharedPtr();
    bool ok = false;
    const HSharedPtr value = selectNSObject(ns).gh(member, ok);
    // A member that holds no object is as good as a missing one.
    if (!ok || value.isNull()) {
        logReadFailure(ns, member);
        return HSharedPtr();
    }
    return value;
}

HIntentList CRISInterface::getHIntentList(const QString& ns, const QString& member)
{
    return readMember<HIntentList>(ns, member, QMetaType::UnknownType, &CHIntent::ghl, true);
}

bool CRISInterface::hasMember(const QString& ns, const QString& member)
{
    if (initialize(ns) != RC_OK)
        return false;
    return selectNSObject(ns).hasMember(member);
}

// ---- writers ----

bool CRISInterface::acceptsKind(const CHIntent& document, const QString& member, int typeId)
{
    const QVariant* stored = document.pr_findMember(member);
    if (!stored || stored->userType() == typeId || hasNoKind(*stored))
        return true;
    KYT_LOG_ERROR(QStringLiteral("Type mismatch when writing field %1 of the %2 document: it holds %3, not %4; "
                                 "nothing sent")
                      .arg(member, document.getName(), typeNameOf(stored->userType()), typeNameOf(typeId)));
    return false;
}

bool CRISInterface::storeValue(CHIntent& document, const QString& member, const QVariant& value, MemberType kind)
{
    switch (kind) {
    case MEMBER_BOOL:
        return document.amm(member, value.toBool());
    case MEMBER_INT:
    case MEMBER_LONGLONG:
        return document.amm(member, value.toLongLong());
    case MEMBER_DOUBLE:
        return document.amm(member, value.toDouble());
    case MEMBER_STRING:
        return document.amm(member, value.toString());
    case MEMBER_HINTENT:
        return document.amm(member, value.value<HSharedPtr>(), true);
    case MEMBER_HINTENTLIST:
        return document.amm(member, value.value<HIntentList>(), true);
    }
    return false;
}

bool CRISInterface::replaceMember(CHIntent& document, const QString& member, const QVariant& value, MemberType kind)
{
    // A member without a kind of its own gives way to the written one.
    if (document.hasMember(member) && document.type(member) != typeIdOf(kind))
        document.removeMember(member);
    if (storeValue(document, member, value, kind))
        return true;
    KYT_LOG_ERROR(QStringLiteral("Unable to store field %1 in the %2 document; nothing sent")
                      .arg(member, document.getName()));
    return false;
}

int CRISInterface::writeMembers(Namespace which, const QStringList& members, MemberType kind,
                                const COperatingSystemSettingsNS* asRead)
{
    switch (which) {
    case NS_TOOLS:
        return m_risAdapter.patchDYVToolsNS(toolsDocument(), members.value(0), kind);
    case NS_SETTINGS:
        return m_risAdapter.patchDYVToolsSettingsNS(settingsDocument(), members.value(0), kind);
    case NS_INVENTORY:
        // The inventory is only ever written whole.
        return m_risAdapter.putDYVToolsSystemInventoryNS(inventoryDocument());
    case NS_OS_SETTINGS:
        return patchServerSettings(osSettingsDocument(), members, kind, asRead);
    case NS_UNKNOWN:
        break;
    }
    return RC_OK;
}

int CRISInterface::sendServerSettingsPatch(COperatingSystemSettingsNS& document, const QStringList& members,
                                           MemberType kind, const QByteArray& condition)
{
    if (members.size() == 1)
        return m_risAdapter.patchOperatingSystemSettingsNS(document, members.first(), kind, condition);
    return m_risAdapter.patchOperatingSystemSettingsNS(document, members, kind, condition);
}

QString CRISInterface::writerOf() const
{
    const QSharedPointer<const CNodeData> node = nodeOfOrder();
    return node ? QStringLiteral("node %1's write").arg(node->m_nodeId) : QStringLiteral("a write");
}

int CRISInterface::patchServerSettings(COperatingSystemSettingsNS& document, const QStringList& members,
                                       MemberType kind, const COperatingSystemSettingsNS* asRead)
{
    // The appliance writes this page too, and nothing else makes the service's write wait for it:
    // a write judged on a read goes only onto the page as that read showed it, where the processor
    // can tell. A change of the appliance's since (a cancel, a new order) refuses it, as any write
    // may be refused, and the next read of the page judges afresh.
    const QByteArray tag = asRead ? asRead->entityTag() : QByteArray();
    QByteArray condition = CRISAdapter::ifMatchOf(tag);
    if (!tag.isEmpty() && condition.isEmpty())
        KYT_LOG_DEBUG(QStringLiteral("The server settings were read with the entity tag %1, which no write can be "
                                     "conditional on; the write goes unconditional")
                          .arg(QString::fromLatin1(tag)));
    const QString processor = m_risAdapter.processorAddress();
    CConditionalWrites& learnt = *mp_cache->m_conditionalWrites;
    if (!condition.isEmpty() && learnt.takesNoCondition(processor)) {
        // It refused the condition before and took the same write without it: writes go there as
        // they did before there were conditions, judged on the read they follow.
        KYT_LOG_DEBUG(QStringLiteral("Processor %1 takes no conditional writes; the server settings are written "
                                     "without the condition")
                          .arg(processor));
        condition.clear();
    }
    int code = sendServerSettingsPatch(document, members, kind, condition);
    if (condition.isEmpty())
        return code;
    if (code == RC_OK) {
        learnt.noteConditionTaken(processor);
        return code;
    }
    // A refusal of the condition is the appliance's change only where a read shows one: a
    // processor whose tag moves at every read (it keeps an access time, say), or that refuses
    // If-Match itself, would otherwise never take a state. Bounded: a few conditional tries, each
    // on a read that showed nothing changed, then one without the condition.
    int refusals = 0;
    long refusedStatus = 0;
    for (int tries = 1;; ++tries) {
        const bool refusedCondition = m_risAdapter.lastWriteRefusedCondition();
        if (!m_risAdapter.lastWriteFoundPageChanged() && !refusedCondition)
            return code; // refused for another cause, or unanswered: the adapter's record says so
        ++refusals;
        refusedStatus = m_risAdapter.lastHttpStatus();
        COperatingSystemSettingsNS now;
        const int read = m_risAdapter.getOperatingSystemSettingsNS(now);
        if (read != RC_OK) {
            // Not known whether the appliance changed it: the write stays open for the next read.
            // A read the service cut was told where it was cut; any other failure has its one
            // record here, and the step that ends on it names itself below it.
            if (!m_risAdapter.cutByService()) {
                m_risAdapter.logStepFailure(QStringLiteral("The server settings of processor %1 could not be read "
                                                           "after %2 was refused for its condition")
                                                .arg(processor, writerOf()));
                m_risAdapter.noteFailureWarned();
            }
            return read;
        }
        const QString change = pageChangeOf(now, *asRead);
        if (!change.isEmpty()) {
            KYT_LOG_DEBUG(QStringLiteral("The server settings of processor %1 show %2 since the read %3 was judged "
                                         "on")
                              .arg(processor, change, writerOf()));
            m_risAdapter.notePageChangedSinceRead();
            return RC_STATE_CHANGED_IN_SERVER_SETTINGS;
        }
        // Nothing changed: the refusal was the processor's alone. A refused condition is not sent
        // again; a moved tag is tried once more on this read's before the write goes without it.
        condition = refusedCondition || tries >= kConditionalWriteTries ? QByteArray()
                                                                         : CRISAdapter::ifMatchOf(now.entityTag());
        code = sendServerSettingsPatch(document, members, kind, condition);
        if (!condition.isEmpty()) {
            if (code == RC_OK) {
                learnt.noteConditionTaken(processor);
                return code;
            }
            continue;
        }
        if (code != RC_OK)
            return code; // the adapter told the refusal of the write itself
        if (refusedCondition) {
            if (learnt.noteTakesNoCondition(processor))
                KYT_LOG_WARN(QStringLiteral("Processor %1 refused %2 of its server settings conditional on the read it "
                                            "followed (HTTP status %3) and took it without the condition; writes go "
                                            "there without it from now on")
                                 .arg(processor, writerOf())
                                 .arg(refusedStatus));
        } else if (learnt.noteTagMovedWithoutChange(processor)) {
            KYT_LOG_WARN(QStringLiteral("Processor %1 refused %2 of its server settings %3 times as changed though a "
                                        "read showed nothing changed there (its entity tag moves by itself); such "
                                        "writes go there without the condition once a read shows nothing changed")
                             .arg(processor, writerOf())
                             .arg(refusals));
        } else {
            KYT_LOG_DEBUG(QStringLiteral("Processor %1's entity tag moved again with nothing changed; %2 went without "
                                         "the condition")
                              .arg(processor, writerOf()));
        }
        return code;
    }
}

int CRISInterface::setScalar(const QString& ns, const QString& member, const QVariant& value, MemberType kind)
{
    const int loaded = initialize(ns);
    if (loaded != RC_OK)
        return loaded;
    const Namespace which = namespaceOf(ns);
    if (which == NS_UNKNOWN)
        return RC_OK;
    CHIntent& document = selectNSObject(ns);
    const int typeId = typeIdOf(kind);
    if (!acceptsKind(document, member, typeId))
        return RC_FAILURE;
    const QVariant* stored = document.pr_findMember(member);
    const QVariant current = stored ? *stored : missingValueOf(kind);
    if (current.userType() == typeId && current == value)
        return RC_OK;
    if (!replaceMember(document, member, value, kind))
        return RC_FAILURE;
    if (which == NS_OS_SETTINGS)
        osSettingsDocument().setEntityTag(QByteArray()); // no longer the page as read
    return writeMembers(which, QStringList{member}, kind);
}

int CRISInterface::setObjects(const QString& ns, const QStringList& members, const QList<QVariant>& values,
                              MemberType kind, const COperatingSystemSettingsNS* asRead)
{
    const Namespace which = namespaceOf(ns);
    CHIntent& document = selectNSObject(ns);
    const int typeId = typeIdOf(kind);
    for (const QString& member : members) {
        if (!acceptsKind(document, member, typeId))
            return RC_FAILURE;
    }
    for (int i = 0; i < members.size(); ++i) {
        if (!replaceMember(document, members.at(i), values.at(i), kind))
            return RC_FAILURE;
    }
    if (which == NS_OS_SETTINGS)
        osSettingsDocument().setEntityTag(QByteArray()); // no longer the page as read
    return writeMembers(which, members, kind, asRead);
}

int CRISInterface::setString(const QString& ns, const QString& member, const QString& value)
{
    // The cache keeps the empty text, never a null one, as the processor's JSON would.
    return setScalar(ns, member, QVariant(value.isNull() ? QString(QLatin1String("")) : value), MEMBER_STRING);
}

int CRISInterface::setBool(const QString& ns, const QString& member, bool value)
{
    return setScalar(ns, member, QVariant(value), MEMBER_BOOL);
}

int CRISInterface::setInteger(const QString& ns, const QString& member, int value)
{
    return setScalar(ns, member, QVariant(qlonglong(value)), MEMBER_INT);
}

int CRISInterface::setNumber(const QString& ns, const QString& member, double value)
{
    return setScalar(ns, member, QVariant(value), MEMBER_DOUBLE);
}

int CRISInterface::setHIntent(const QString& ns, const QString& member, QSharedPointer<CHIntent> value)
{
    const int loaded = initialize(ns);
    if (loaded != RC_OK)
        return loaded;
    if (namespaceOf(ns) == NS_UNKNOWN)
        return RC_OK;
    if (value.isNull()) {
        KYT_LOG_ERROR(QStringLiteral("No object given for field %1 of the %2 name space; nothing sent").arg(member, ns));
        return RC_FAILURE;
    }
    return setObjects(ns, QStringList{member}, QList<QVariant>{QVariant::fromValue(value)}, MEMBER_HINTENT);
}

int CRISInterface::setHIntentList(const QString& ns, const QString& member, QList<QSharedPointer<CHIntent> > value)
{
    const int loaded = initialize(ns);
    if (loaded != RC_OK)
        return loaded;
    if (namespaceOf(ns) == NS_UNKNOWN)
        return RC_OK;
    return setObjects(ns, QStringList{member}, QList<QVariant>{QVariant::fromValue(value)}, MEMBER_HINTENTLIST);
}

int CRISInterface::setHIntentMultipleField(const QString& ns, const QStringList& members,
                                           QList<QSharedPointer<CHIntent> > values)
{
    return setServerSettingsFields(ns, members, std::move(values), nullptr);
}

int CRISInterface::setServerSettingsFields(const QString& ns, const QStringList& members,
                                           QList<QSharedPointer<CHIntent> > values,
                                           const COperatingSystemSettingsNS* asRead)
{
    const int loaded = initialize(ns);
    if (loaded != RC_OK)
        return loaded;
    if (namespaceOf(ns) != NS_OS_SETTINGS)
        return RC_OK;
    if (members.size() != values.size()) {
        KYT_LOG_ERROR(QStringLiteral("%1 names but %2 objects for the %3 name space; nothing written")
                          .arg(QString::number(members.size()), QString::number(values.size()), ns));
        return RC_OK;
    }
    if (members.isEmpty())
        return RC_FAILURE;
    QList<QVariant> objects;
    for (int i = 0; i < values.size(); ++i) {
        if (values.at(i).isNull()) {
            KYT_LOG_ERROR(QStringLiteral("No object given for field %1 of the %2 name space; nothing sent")
                              .arg(members.at(i), ns));
            return RC_FAILURE;
        }
        objects.append(QVariant::fromValue(values.at(i)));
    }
    return setObjects(ns, members, objects, MEMBER_HINTENT, asRead);
}

// ---- whole documents ----

int CRISInterface::getDYVToolsSystemInventoryNS(CDYVToolsSystemInventoryNS& out)
{
    initialize(DYVTOOLS_SYSTEM_INVENTORY_NS);
    if (!mp_cache->m_dyvToolsSystemInventoryNSLoaded)
        return RC_FAILURE;
    out = inventoryDocument();
    return RC_OK;
}

int CRISInterface::setDYVToolsSystemInventoryNS(const CDYVToolsSystemInventoryNS& document)
{
    inventoryDocument() = document;
    return m_risAdapter.putDYVToolsSystemInventoryNS(inventoryDocument());
}

int CRISInterface::clearDYVToolsSystemInventoryNS()
{
    inventoryDocument() = CDYVToolsSystemInventoryNS();
    return m_risAdapter.putDYVToolsSystemInventoryNS(inventoryDocument());
}

CDYVToolsNS CRISInterface::getDYVToolsNS()
{
    initialize(DYVTOOLS_NS);
    return toolsDocument();
}

CDYVToolsSettingsNS CRISInterface::getDYVToolsSettingsNS()
{
    initialize(DYVTOOLS_SETTINGS_NS);
    return settingsDocument();
}

COperatingSystemSettingsNS CRISInterface::getOperatingSystemSettingsNS()
{
    initialize(OS_SETTINGS_NS);
    return osSettingsDocument();
}

int CRISInterface::setDYVToolsNS(const CDYVToolsNS& document)
{
    toolsDocument() = document;
    return m_risAdapter.putDYVToolsNS(toolsDocument());
}

int CRISInterface::setDYVToolsSettingsNS(const CDYVToolsSettingsNS& document)
{
    settingsDocument() = document;
    return m_risAdapter.putDYVToolsSettingsNS(settingsDocument());
}

// ---- server reset ----

int CRISInterface::setRebootOption(const QString& option)
{
    return m_risAdapter.postRebootSettingNS(option);
}
