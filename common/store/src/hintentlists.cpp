// Accessors of the list and child-object members, member transfer and the path walk.
#include "hintent.h"

namespace {

// Reads, extends, shrinks and copies members that hold lists or child objects, and follows a path
// of child names. Each value lies in a QVariant found by pr_findMember, and its type id is
// compared with the wanted list type before any cast, so a wrong kind is reported as a failure and
// never converted. Appending and removing work on the stored list in place, while whole values are
// stored through pr_setValue. Children go in only as clones made by pr_storedCopy, but reading
// hands out the stored child itself.
bool isDefaultMember(const QString& name)
{
    return RecordMembers::kAll.contains(name);
}

// The stored list itself, so that appending and removing do not copy the whole list.
template <typename List>
List* storedList(QVariant* value)
{
    // The match is exact: an IntList is not accepted where a DoubleList is asked for.
    if (!value || value->userType() != qMetaTypeId<List>())
        return nullptr;
    // The non-const data() detaches the variant first, so another QVariant sharing this value does
    // not see the change.
    return static_cast<List*>(value->data());
}

template <typename List>
List wholeList(const QVariant* value, bool& ok)
{
    // The flag speaks of the kind, not the content: an empty list of the right kind gives true, a
    // missing member or another kind gives false.
    ok = value && value->userType() == qMetaTypeId<List>();
    return ok ? value->value<List>() : List();
}

template <typename List>
typename List::value_type listElement(const QVariant* value, qlonglong index, bool& ok,
                                      const typename List::value_type& failure)
{
    ok = false;
    if (!value || value->userType() != qMetaTypeId<List>())
        return failure;
    const List& list = *static_cast<const List*>(value->constData());
    // Checked as a 64-bit number before the cast to int. Index 4294967296 would otherwise be cut
    // to 0 and return the first element.
    if (index < 0 || index >= list.size())
        return failure;
    ok = true;
    return list.at(static_cast<int>(index));
}

template <typename List, typename Element>
bool appendTo(QVariant* value, const Element& element)
{
    // A missing member is not created here; appending works only on a list that is already stored.
    List* list = storedList<List>(value);
    if (!list)
        return false;
    list->append(element);
    return true;
}

// Two answers come back: handled says whether the member is of this list kind, and the result says
// whether an element went. With both, lremove can tell "try the next kind" from "index past the
// end". A negative index must be ruled out by the caller.
template <typename List>
bool removeAt(QVariant* value, qlonglong index, bool& handled)
{
    List* list = storedList<List>(value);
    handled = list != nullptr;
    if (!list || index >= list->size())
        return false;
    list->removeAt(static_cast<int>(index));
    return true;
}

} // namespace

QStringList CHIntent::getStringListMember(const QString& name, bool& ok) const
{
    return wholeList<QStringList>(pr_findMember(name), ok);
}

IntList CHIntent::getIntListMember(const QString& name, bool& ok) const
{
    return wholeList<IntList>(pr_findMember(name), ok);
}

DoubleList CHIntent::getDoubleListMember(const QString& name, bool& ok) const
{
    return wholeList<DoubleList>(pr_findMember(name), ok);
}

BoolList CHIntent::getBoolListMember(const QString& name, bool& ok) const
{
    return wholeList<BoolList>(pr_findMember(name), ok);
}

// The list is a copy, but its pointers lead to the children stored in this object, so a change
// made through them shows in the tree.
HIntentList CHIntent::getHIntentListMember(const QString& name, bool& ok) const
{
    return wholeList<HIntentList>(pr_findMember(name), ok);
}

// Here ok means that the member is of the child kind; the pointer stored in it may still be null.
HSharedPtr CHIntent::getHIntentMember(const QString& name, bool& ok) const
{
    const QVariant* value = pr_findMember(name);
    ok = value && value->userType() == qMetaTypeId<HSharedPtr>();
    return ok ? value->value<HSharedPtr>() : HSharedPtr();
}

QString CHIntent::gslAt(const QString& name, qlonglong index, bool& ok) const
{
    return listElement<QStringList>(pr_findMember(name), index, ok, QString());
}

// On failure a fixed marker value is returned; ok is what tells it from an element.
qlonglong CHIntent::gilAt(const QString& name, qlonglong index, bool& ok) const
{
    return listElement<IntList>(pr_findMember(name), index, ok, HINTENT_BAD_LIST_INT);
}

double CHIntent::gdlAt(const QString& name, qlonglong index, bool& ok) const
{
    return listElement<DoubleList>(pr_findMember(name), index, ok, HINTENT_BAD_DOUBLE);
}

// The failure value false is also an ordinary element, so only ok separates the two.
bool CHIntent::gblAt(const QString& name, qlonglong index, bool& ok) const
{
    return listElement<BoolList>(pr_findMember(name), index, ok, false);
}

HSharedPtr CHIntent::ghlAt(const QString& name, qlonglong index, bool& ok) const
{
    return listElement<HIntentList>(pr_findMember(name), index, ok, HSharedPtr());
}

bool CHIntent::addModifyMember(const QString& name, const QStringList& value)
{
    return pr_setValue(name, QVariant(value));
}

// These list types are registered ones without a QVariant constructor of their own, hence
// fromValue here and below, unlike QStringList.
bool CHIntent::addModifyMember(const QString& name, const IntList& value)
{
    return pr_setValue(name, QVariant::fromValue(value));
}

bool CHIntent::addModifyMember(const QString& name, const DoubleList& value)
{
    return pr_setValue(name, QVariant::fromValue(value));
}

bool CHIntent::addModifyMember(const QString& name, const BoolList& value)
{
    return pr_setValue(name, QVariant::fromValue(value));
}

// Every tree owns its children: what is stored is always a fresh copy whose parent is this
// object, and the caller keeps its own object untouched.
HSharedPtr CHIntent::pr_storedCopy(const CHIntent* child, bool asNewRecord)
{
    // A null source gives a null result, which the callers treat as nothing to store.
    if (!child)
        return HSharedPtr();
    CHIntent* copy = child->clone();
    if (!copy)
        return HSharedPtr();
    // A record stored as new must not carry the row id of the object it was copied from.
    if (asNewRecord && copy->m_activeRecord)
        copy->addDefaultMembers();
    // The parent is a plain pointer set on the clone alone; the source keeps the parent it had.
    copy->mp_parent = this;
    return HSharedPtr(copy);
}

bool CHIntent::addModifyMember(const QString& name, const CHIntent* child, bool asNewRecord)
{
    if (name.isEmpty() || !child)
        return false;
    const QVariant* existing = pr_findMember(name);
    // A member of another kind is not overwritten. The caller has to remove it first, as
    // changeBasicToList does.
    if (existing && existing->userType() != qMetaTypeId<HSharedPtr>())
        return false;
    const HSharedPtr copy = pr_storedCopy(child, asNewRecord);
    if (copy.isNull())
        return false;
    return pr_setValue(name, QVariant::fromValue(copy));
}

// The pointer is taken by value and so keeps the child alive during the copy. A null one ends in
// the null check of the overload it calls.
bool CHIntent::addModifyMember(const QString& name, HSharedPtr child, bool asNewRecord)
{
    return addModifyMember(name, child.data(), asNewRecord);
}

// Replaces the whole list with clones. Null children are left out, so A, null, B is stored as two
// elements; an empty input stores an empty list. As with a single child, a member of another kind
// is refused.
bool CHIntent::addModifyMember(const QString& name, const HIntentList& children, bool asNewRecord)
{
    if (name.isEmpty())
        return false;
    const QVariant* existing = pr_findMember(name);
    if (existing && existing->userType() != qMetaTypeId<HIntentList>())
        return false;
    HIntentList copies;
    copies.reserve(children.size());
    for (const HSharedPtr& child : children) {
        const HSharedPtr copy = pr_storedCopy(child.data(), asNewRecord);
        if (!copy.isNull())
            copies.append(copy);
    }
    return pr_setValue(name, QVariant::fromValue(copies));
}

bool CHIntent::append(const QString& name, const QString& value)
{
    return appendTo<QStringList>(pr_findMember(name), value);
}

// Without this overload a string literal would pick the bool one, since C++ prefers the built-in
// pointer-to-bool conversion to building a QString.
bool CHIntent::append(const QString& name, const char* value)
{
    return append(name, QString::fromUtf8(value));
}

bool CHIntent::append(const QString& name, bool value)
{
    return appendTo<BoolList>(pr_findMember(name), value);
}

// An int converts equally well to bool, qlonglong and double, so without this overload such a call
// would be ambiguous.
bool CHIntent::append(const QString& name, int value)
{
    return append(name, static_cast<qlonglong>(value));
}

bool CHIntent::append(const QString& name, qlonglong value)
{
    return appendTo<IntList>(pr_findMember(name), value);
}

// The argument type chooses the list kind: on a DoubleList, appending 3 goes to the IntList form
// and returns false, while 3.0 is added.
bool CHIntent::append(const QString& name, double value)
{
    return appendTo<DoubleList>(pr_findMember(name), value);
}

bool CHIntent::append(const QString& name, const CHIntent* child, bool asNewRecord)
{
    QVariant* value = pr_findMember(name);
    // The kind is tested before cloning, so a call that must fail does not copy a whole subtree
    // first.
    if (!child || !storedList<HIntentList>(value))
        return false;
    const HSharedPtr copy = pr_storedCopy(child, asNewRecord);
    if (copy.isNull())
        return false;
    return appendTo<HIntentList>(value, copy);
}

bool CHIntent::append(const QString& name, HSharedPtr child, bool asNewRecord)
{
    return append(name, child.data(), asNewRecord);
}

// Returns -1 for a missing member or one that is no list, which keeps those cases apart from an
// empty list with 0.
qlonglong CHIntent::lcount(const QString& name) const
{
    const QVariant* value = pr_findMember(name);
    if (!value)
        return -1;
    const int typeId = value->userType();
    if (typeId == QMetaType::QStringList)
        return static_cast<const QStringList*>(value->constData())->size();
    if (typeId == qMetaTypeId<IntList>())
        return static_cast<const IntList*>(value->constData())->size();
    if (typeId == qMetaTypeId<DoubleList>())
        return static_cast<const DoubleList*>(value->constData())->size();
    if (typeId == qMetaTypeId<BoolList>())
        return static_cast<const BoolList*>(value->constData())->size();
    if (typeId == qMetaTypeId<HIntentList>())
        return static_cast<const HIntentList*>(value->constData())->size();
    return -1;
}

bool CHIntent::lremove(const QString& name, qlonglong index)
{
    QVariant* value = pr_findMember(name);
    // removeAt tests only the upper bound, so negative indexes have to stop here.
    if (!value || index < 0)
        return false;
    bool handled = false;
    // The kinds are tried in turn until one reports handled. A list of the right kind with an
    // index past its end is handled but not removed, so the search stops there and returns false.
    bool removed = removeAt<QStringList>(value, index, handled);
    if (!handled)
        removed = removeAt<IntList>(value, index, handled);
    if (!handled)
        removed = removeAt<DoubleList>(value, index, handled);
    if (!handled)
        removed = removeAt<BoolList>(value, index, handled);
    if (!handled)
        removed = removeAt<HIntentList>(value, index, handled);
    return removed;
}

// Turns a single value into a list of one under the same name: 5 becomes an IntList holding 5. A
// member that already is a list returns false and stays unchanged.
bool CHIntent::changeBasicToList(const QString& name)
{
    const QVariant* value = pr_findMember(name);
    if (!value)
        return false;
    const int typeId = value->userType();
    if (typeId == qMetaTypeId<HSharedPtr>()) {
        // Held across the removal: the member's reference may be the child's last one.
        const HSharedPtr child = value->value<HSharedPtr>();
        // Needed before storing, because addModifyMember refuses to put a list over a member of
        // the child kind.
        removeMember(name);
        // The list receives a clone, not the held child. Passing false stores it without treating
        // it as a new record, so pr_storedCopy does not reset its default members.
        return addModifyMember(name, HIntentList{child}, false);
    }
    QVariant list;
    switch (typeId) {
    case QMetaType::Double:
        list = QVariant::fromValue(DoubleList{value->toDouble()});
        break;
    case QMetaType::QString:
        list = QVariant(QStringList{value->toString()});
        break;
    case QMetaType::LongLong:
        list = QVariant::fromValue(IntList{value->toLongLong()});
        break;
    case QMetaType::Bool:
        list = QVariant::fromValue(BoolList{value->toBool()});
        break;
    default:
        return false;
    }
    // The new list is complete by now, as value points into the member being removed and must not
    // be used after this.
    removeMember(name);
    return pr_setValue(name, list);
}

bool CHIntent::membersCopy(HSharedPtr source, HSharedPtr target, const QStringList& excluded)
{
    if (source.isNull() || target.isNull())
        return false;
    return pr_membersCopy(*source, *target, excluded);
}

// Copies from this object; the static form above takes both ends as pointers. Both refuse null and
// share pr_membersCopy.
bool CHIntent::membersCopy(HSharedPtr target, const QStringList& excluded) const
{
    if (target.isNull())
        return false;
    return pr_membersCopy(*this, *target, excluded);
}

// Copies members one by one with the getter and setter of their kind, adding to what the target
// already holds. Members that are not in the source are left alone.
bool CHIntent::pr_membersCopy(const CHIntent& source, CHIntent& target, const QStringList& excluded)
{
    bool copiedAny = false;
    // Names taken first: source and target may be the same object.
    const QStringList names = source.getMemberList();
    for (const QString& name : names) {
        // Default members identify the record itself and so stay with their object. Names
        // containing __attr anywhere are skipped, as are the excluded ones, which must match in
        // full and in case.
        if (isDefaultMember(name) || name.contains(QLatin1String("__attr"), Qt::CaseSensitive)
            || excluded.contains(name, Qt::CaseSensitive))
            continue;
        // Set as soon as a name passes the filter. A true result therefore means there was
        // something to copy, not that the target took each value.
        copiedAny = true;
        const int typeId = source.type(name);
        bool ok = false;
        if (typeId == QMetaType::Bool) {
            target.amm(name, source.gb(name, ok));
        } else if (typeId == QMetaType::LongLong) {
            // The full 64-bit value: a 32-bit hop would cut large ids and sizes.
            target.amm(name, source.gll(name, ok));
        } else if (typeId == QMetaType::Double) {
            target.amm(name, source.gd(name, ok));
        } else if (typeId == QMetaType::QString) {
            target.amm(name, source.gs(name, ok));
        } else if (typeId == QMetaType::QStringList) {
            target.amm(name, source.gsl(name, ok));
        } else if (typeId == qMetaTypeId<IntList>()) {
            target.amm(name, source.gil(name, ok));
        } else if (typeId == qMetaTypeId<DoubleList>()) {
            target.amm(name, source.gdl(name, ok));
        } else if (typeId == qMetaTypeId<BoolList>()) {
            target.amm(name, source.gbl(name, ok));
        } else if (typeId == qMetaTypeId<HIntentList>()) {
            // Children are stored as new records, so for active records the copies do not carry
            // the row ids of the source.
            target.amm(name, source.ghl(name, ok), true);
        } else if (typeId == qMetaTypeId<HSharedPtr>()) {
            target.amm(name, source.gh(name, ok), true);
        }
    }
    return copiedAny;
}

// Follows child members only, one name per level: for a, b it takes child a of this object, then
// child b of that one. The result is the stored child, not a copy, and null if a step is missing
// or the path is empty.
HSharedPtr CHIntent::getTreePathHIntent(const QStringList& path) const
{
    if (path.isEmpty())
        return HSharedPtr();
    bool ok = false;
    HSharedPtr child = gh(path.first(), ok);
    // Stops at the first null child, so a broken path is never followed further.
    for (int i = 1; i < path.size() && !child.isNull(); ++i)
        child = child->gh(path.at(i), ok);
    return child;
}
