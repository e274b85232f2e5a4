// Class registry, factory by class name and the members every record carries.
#include "hintent.h"

#include <QDebug>
#include <QTextCodec>

#include "storelog.h"
QHash<QString, HSharedPtr>* CHIntent::mp_registeredClasses = nullptr;

void CHIntent::registerClass(const QString& className, HSharedPtr prototype)
{
    if (!mp_registeredClasses) {
        // Runs during static initialisation, possibly before this file's own statics: the ids
        // are stored here too so that they are valid whichever file initialises first.
        mp_registeredClasses = new QHash<QString, HSharedPtr>();
        m_hsharedptr_id = qRegisterMetaType<HSharedPtr>("HSharedPtr");
        m_hintentlist_id = qRegisterMetaType<HIntentList>("HIntentList");
        m_intlist_id = qRegisterMetaType<IntList>("IntList");
        m_doublelist_id = qRegisterMetaType<DoubleList>("DoubleList");
        m_boollist_id = qRegisterMetaType<BoolList>("BoolList");
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    }
    // The factory calls the prototype: an empty one would only fail later, far from here.
    if (prototype.isNull() || mp_registeredClasses->contains(className))
        return;
    mp_registeredClasses->insert(className, prototype);
}

bool CHIntent::isClassRegistered(const QString& className)
{
    return mp_registeredClasses && mp_registeredClasses->contains(className);
}

HSharedPtr CHIntent::getRegisteredClass(const QString& className)
{
    if (!mp_registeredClasses)
        return HSharedPtr();
    return mp_registeredClasses->value(className);
}

CHIntent* CHIntent::factory(const QString& className, bool plainIfUnknown)
{
    const HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype.isNull()) {
        // A copy of the prototype is the object its class's constructor would build: prototypes
        // never change once registered. Copying the member table node by node costs a fraction
        // of adding each member by name, and loads make a new object for every child they read.
        CHIntent* object = prototype->clone();
        if (object) {
            object->setName(className);
            return object;
        }
    }
    return plainIfUnknown ? new CHIntent(className) : nullptr;
}

void CHIntent::dumpRegisteredClasses()
{
    if (!mp_registeredClasses)
        return;
    for (auto it = mp_registeredClasses->cbegin(); it != mp_registeredClasses->cend(); ++it)
        qDebug() << it.key() << "=" << it.value()->getName();
}

bool CHIntent::addAllElements(const QString& className, QStringList& columns)
{
    const HSharedPtr prototype = getRegisteredClass(className);
    if (prototype.isNull()) {
        STORE_LOG_ERROR(QStringLiteral("Class %1 not registered or doesn't exist").arg(className));
        return false;
    }
    if (!prototype->isActiveRecord()) {
        STORE_LOG_ERROR(QStringLiteral("Class %1 is not an active record enabled class").arg(className));
        return false;
    }
    const QStringList members = prototype->getMemberList();
    for (const QString& member : members)
        columns.append(className + QLatin1Char('.') + member);
    return true;
}

void CHIntent::enableActiveRecord()
{
    addDefaultMembers();
    m_activeRecord = true;
}

// Plain setter calls on purpose: an existing member of the same kind is reset, which is how a
// stored record becomes a new one again.
void CHIntent::addDefaultMembers()
{
    addModifyMember(RecordMembers::kId, -1);
    addModifyMember(RecordMembers::kAttachableId, -1);
    addModifyMember(RecordMembers::kAttachableType, QString());
    addModifyMember(RecordMembers::kCreatedAt, QString());
    addModifyMember(RecordMembers::kUpdateAt, QString());
}

void CHIntent::removeDefaultMembers()
{
    for (const QString& member : RecordMembers::kAll)
        removeMember(member);
}
