#include "hintent.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

// The container types are registered before main so that queued signals naming them work from
// the first connection on; the first class registration repeats this and gets the same ids.
int CHIntent::m_hsharedptr_id = qRegisterMetaType<HSharedPtr>("HSharedPtr");
int CHIntent::m_hintentlist_id = qRegisterMetaType<HIntentList>("HIntentList");
int CHIntent::m_intlist_id = qRegisterMetaType<IntList>("IntList");
int CHIntent::m_doublelist_id = qRegisterMetaType<DoubleList>("DoubleList");
int CHIntent::m_boollist_id = qRegisterMetaType<BoolList>("BoolList");

namespace {

// A double outside this range (or NaN) has no 64-bit integer value; converting it would be
// undefined and yield garbage that looks valid.
bool fitsLongLong(double value)
{
    return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

// Text counts as a bool only when it says so; anything else ("abc") is not silently true.
bool boolFromText(const QString& text, bool& ok)
{
    const QString lower = text.toLower();
    ok = true;
    if (lower == QLatin1String("true") || lower == QLatin1String("1"))
        return true;
    if (lower == QLatin1String("false") || lower == QLatin1String("0") || lower.isEmpty())
        return false;
    ok = false;
    return false;
}

bool isScalarKind(int typeId)
{
    return typeId == QMetaType::QString || typeId == QMetaType::LongLong || typeId == QMetaType::Double
        || typeId == QMetaType::Bool;
}

// Numeric conversion that trusts the conversion's own verdict: text that is no number fails.
qlonglong toLongLongChecked(const QVariant& value, bool& ok)
{
    ok = false;
    if (!value.canConvert<qlonglong>())
        return HINTENT_BAD_LONGLONG;
    if (value.userType() == QMetaType::Double && !fitsLongLong(value.toDouble()))
        return HINTENT_BAD_LONGLONG;
    bool converted = false;
    const qlonglong result = value.toLongLong(&converted);
    if (!converted)
        return HINTENT_BAD_LONGLONG;
    ok = true;
    return result;
}

double toDoubleChecked(const QVariant& value, bool& ok)
{
    ok = false;
    if (!value.canConvert<double>())
        return HINTENT_BAD_DOUBLE;
    bool converted = false;
    const double result = value.toDouble(&converted);
    if (!converted)
        return HINTENT_BAD_DOUBLE;
    ok = true;
    return result;
}

bool toBoolChecked(const QVariant& value, bool& ok)
{
    ok = false;
    if (value.userType() == QMetaType::Bool) {
        ok = true;
        return value.toBool();
    }
    if (value.userType() == QMetaType::QString)
        return boolFromText(value.toString(), ok);
    if (!value.canConvert<bool>())
        return false;
    ok = true;
    return value.toBool();
}

// A member that already holds a value of this kind takes the new one in place, without a
// variant made to carry it: records are written member by member, thousands at a time.
template <typename T>
bool setInPlace(QVariant* existing, const T& value, int typeId)
{
    if (!existing || existing->userType() != typeId)
        return false;
    existing->setValue(value);
    return true;
}

// Sets a member of kind typeId with one look-up of its name: a new member takes the slot that
// the look-up made for it; an existing one of this kind takes the value in place; one of
// another kind is left alone (false). Objects are built member by member, dozens per record.
template <typename T>
bool setOrAdd(CHIntent::MemberTable& members, const QString& name, const T& value, int typeId)
{
    if (name.isEmpty())
        return false;
    bool added = false;
    QVariant& slot = members.slot(name, added);
    if (added) {
        slot = QVariant(value);
        return true;
    }
    return setInPlace(&slot, value, typeId);
}

} // namespace

CHIntent::CHIntent()
    : m_name(QStringLiteral("CHIntent"))
{
}

CHIntent::CHIntent(const QString& name)
    : m_name(name)
{
}

CHIntent::CHIntent(const CHIntent& other)
{
    pr_copyFrom(other, false);
}

CHIntent& CHIntent::operator=(const CHIntent& other)
{
    if (this != &other)
        pr_copyFrom(other, true);
    return *this;
}

CHIntent::~CHIntent()
{
    clearHIntent();
}

CHIntent* CHIntent::clone() const
{
    return new CHIntent(*this);
}

CHIntent* CHIntent::instance() const
{
    return new CHIntent();
}

void CHIntent::readLock() {}

void CHIntent::writeLock() {}

void CHIntent::unlock() {}

bool CHIntent::tryWritelock()
{
    return true;
}

bool CHIntent::tryReadlock()
{
    return true;
}

void CHIntent::copyHIntent(const CHIntent& other)
{
    if (this != &other)
        pr_copyFrom(other, false);
}

// Builds every copied value before the old ones go: other may be a child of this object, and
// clearing first could delete it while it is still being read.
void CHIntent::pr_copyFrom(const CHIntent& other, bool clearFirst)
{
    CHIntent* const parent = other.mp_parent;
    const QString name = other.m_name;
    const bool activeRecord = other.m_activeRecord;
    const QStringList primaryKeys = other.m_primaryKeys;
    const QStringList searchIndexes = other.m_searchIndexes;

    // The table is copied entry by entry as it stands (no name is hashed again); the children it
    // still shares with other are then replaced by copies.
    MemberTable copies(other.m_members);
    const int childType = qMetaTypeId<HSharedPtr>();
    const int listType = qMetaTypeId<HIntentList>();
    QStringList lost;
    for (auto it = copies.begin(); it != copies.end(); ++it) {
        QVariant& value = it.value();
        if (value.userType() == childType) {
            const HSharedPtr child = pr_storedCopy(static_cast<const HSharedPtr*>(value.constData())->data(), false);
            if (child.isNull())
                lost.append(it.key());
            else
                value = QVariant::fromValue(child);
        } else if (value.userType() == listType) {
            HIntentList children;
            for (const HSharedPtr& element : *static_cast<const HIntentList*>(value.constData())) {
                const HSharedPtr child = pr_storedCopy(element.data(), false);
                if (!child.isNull())
                    children.append(child);
            }
            value = QVariant::fromValue(children);
        }
    }
    for (const QString& member : qAsConst(lost))
        copies.remove(member);

    mp_parent = parent;
    m_name = name;
    m_activeRecord = activeRecord;
    m_primaryKeys = primaryKeys;
    m_searchIndexes = searchIndexes;
    if (clearFirst || m_members.isEmpty()) {
        // The old values may hold other: they go with `copies` once everything has been read.
        m_members.swap(copies);
        return;
    }
    for (auto it = copies.cbegin(); it != copies.cend(); ++it)
        m_members.insert(it.key(), it.value());
}

QString CHIntent::getName() const
{
    return m_name;
}

void CHIntent::setName(const QString& name)
{
    m_name = name;
}

CHIntent* CHIntent::getParent() const
{
    return mp_parent;
}

void CHIntent::setParent(CHIntent* parent)
{
    mp_parent = parent;
}

QStringList CHIntent::getPrimaryKey() const
{
    return m_primaryKeys;
}

bool CHIntent::addPrimaryKey(const QString& name)
{
    const QVariant* value = pr_findMember(name);
    if (!value || m_primaryKeys.contains(name, Qt::CaseSensitive) || !isScalarKind(value->userType()))
        return false;
    m_primaryKeys.append(name);
    return true;
}

QStringList CHIntent::getSearchIndexes() const
{
    return m_searchIndexes;
}

bool CHIntent::addSearchIndex(const QString& name)
{
    const QVariant* value = pr_findMember(name);
    if (!value || m_searchIndexes.contains(name, Qt::CaseSensitive) || !isScalarKind(value->userType()))
        return false;
    m_searchIndexes.append(name);
    return true;
}

bool CHIntent::isActiveRecord() const
{
    return m_activeRecord;
}

QVariant* CHIntent::pr_findMember(const QString& name) const
{
    if (name.isEmpty() || m_members.isEmpty())
        return nullptr;
    return m_members.find(name);
}

bool CHIntent::hasMember(const QString& name) const
{
    return pr_findMember(name) != nullptr;
}

int CHIntent::type(const QString& name) const
{
    const QVariant* value = pr_findMember(name);
    return value ? value->userType() : 0;
}

QStringList CHIntent::getMemberList() const
{
    return m_members.keys();
}

bool CHIntent::removeMember(const QString& name)
{
    if (name.isEmpty())
        return false;
    return m_members.remove(name);
}

void CHIntent::clearHIntent()
{
    m_name = QString();
    mp_parent = nullptr;
    // Detach the table first, so no destructor that runs below can reach a half-deleted table.
    MemberTable old;
    old.swap(m_members);
}

bool CHIntent::changeMemberToType(const QString& name, int typeId)
{
    const QVariant* value = pr_findMember(name);
    if (!value)
        return false;
    const int from = value->userType();
    if (from == typeId)
        return true;
    if (!isScalarKind(from) || !isScalarKind(typeId))
        return false;

    // A text that is no number or bool is refused rather than stored as a silent 0 or true.
    bool ok = false;
    QVariant converted;
    switch (typeId) {
    case QMetaType::LongLong:
        converted = QVariant(toLongLongChecked(*value, ok));
        break;
    case QMetaType::Double:
        converted = QVariant(toDoubleChecked(*value, ok));
        break;
    case QMetaType::Bool:
        converted = QVariant(toBoolChecked(*value, ok));
        break;
    default:
        converted = QVariant(value->toString());
        ok = true;
        break;
    }
    if (!ok)
        return false;
    removeMember(name);
    m_members.insert(name, converted);
    return true;
}

QString CHIntent::getStringMember(const QString& name, bool& ok) const
{
    ok = false;
    const QVariant* value = pr_findMember(name);
    if (!value)
        return QString();
    if (value->userType() == QMetaType::QString) {
        ok = true;
        return value->toString();
    }
    if (!value->canConvert<QString>())
        return QString();
    QVariant converted(*value);
    if (!converted.convert(QMetaType::QString))
        return QString();
    ok = true;
    return converted.toString();
}

qlonglong CHIntent::getqlonglongMember(const QString& name, bool& ok) const
{
    ok = false;
    const QVariant* value = pr_findMember(name);
    if (!value)
        return HINTENT_BAD_LONGLONG;
    return toLongLongChecked(*value, ok);
}

// Callers rely on the low 32 bits of the stored 64-bit value, also for the failure value.
int CHIntent::getintMember(const QString& name, bool& ok) const
{
    const qlonglong value = getqlonglongMember(name, ok);
    return static_cast<int>(static_cast<quint32>(static_cast<quint64>(value) & 0xffffffffULL));
}

double CHIntent::getdoubleMember(const QString& name, bool& ok) const
{
    ok = false;
    const QVariant* value = pr_findMember(name);
    if (!value)
        return HINTENT_BAD_DOUBLE;
    return toDoubleChecked(*value, ok);
}

bool CHIntent::getboolMember(const QString& name, bool& ok) const
{
    ok = false;
    const QVariant* value = pr_findMember(name);
    if (!value)
        return false;
    return toBoolChecked(*value, ok);
}

// Replaces in place so that a pointer from pr_findMember stays valid across a modification.
bool CHIntent::pr_setValue(const QString& name, const QVariant& value)
{
    return setOrAdd(m_members, name, value, value.userType());
}

bool CHIntent::addModifyMember(const QString& name, const QString& value)
{
    return setOrAdd(m_members, name, value, QMetaType::QString);
}

bool CHIntent::addModifyMember(const QString& name, const char* value)
{
    return addModifyMember(name, QString::fromUtf8(value));
}

bool CHIntent::addModifyMember(const QString& name, const std::string& value)
{
    return addModifyMember(name, value.c_str());
}

bool CHIntent::addModifyMember(const QString& name, bool value)
{
    return setOrAdd(m_members, name, value, QMetaType::Bool);
}

bool CHIntent::addModifyMember(const QString& name, int value)
{
    return addModifyMember(name, static_cast<qlonglong>(value));
}

bool CHIntent::addModifyMember(const QString& name, qlonglong value)
{
    if (name.isEmpty())
        return false;
    bool added = false;
    QVariant& existing = m_members.slot(name, added);
    if (added) {
        existing = QVariant(value);
        return true;
    }
    if (existing.userType() == QMetaType::Double) {
        existing = QVariant(static_cast<double>(value));
        return true;
    }
    return setInPlace(&existing, value, QMetaType::LongLong);
}

bool CHIntent::addModifyMember(const QString& name, double value)
{
    QVariant* existing = pr_findMember(name);
    if (existing && existing->userType() == QMetaType::LongLong) {
        if (!fitsLongLong(value))
            return false;
        *existing = QVariant(static_cast<qlonglong>(value));
        return true;
    }
    return pr_setValue(name, QVariant(value));
}

void CHIntent::releaseFreedMemory()
{
#ifdef __GLIBC__
    // glibc keeps freed small blocks in its arenas (one per thread that allocated them) for
    // reuse; only a trim hands the free pages inside them back.
    malloc_trim(0);
#endif
}
