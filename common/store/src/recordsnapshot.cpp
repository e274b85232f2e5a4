/*
 * Copies five members of each active record in a tree, walking it depth first from the root, so
 * that restore() can write the values back into the same objects.
 */
#include "recordsnapshot.h"

CRecordSnapshot::CRecordSnapshot(CHIntent* root)
{
    if (root)
        pr_capture(root, HSharedPtr());
}

void CRecordSnapshot::pr_capture(CHIntent* object, const HSharedPtr& holder)
{
    if (object->isActiveRecord()) {
        CEntry entry;
        entry.object = object;
        // Keeps a child alive even if it leaves the tree before restore(). The root has a null
        // holder, so its owner must keep it until then.
        entry.holder = holder;
        for (int i = 0; i < 5; ++i) {
            const QVariant* value = object->pr_findMember(RecordMembers::kAll.at(i));
            if (value)
                entry.values[i] = *value;
        }
        m_entries.append(entry);
    }
    const QStringList members = object->getMemberList();
    for (const QString& member : members) {
        const int typeId = object->type(member);
        bool ok = false;
        if (typeId == qMetaTypeId<HSharedPtr>()) {
            const HSharedPtr child = object->gh(member, ok);
            if (!child.isNull())
                pr_capture(child.data(), child);
        } else if (typeId == qMetaTypeId<HIntentList>()) {
            const HIntentList children = object->ghl(member, ok);
            for (const HSharedPtr& child : children) {
                if (!child.isNull())
                    pr_capture(child.data(), child);
            }
        }
    }
}

void CRecordSnapshot::restore()
{
    for (const CEntry& entry : m_entries) {
        for (int i = 0; i < 5; ++i) {
            QVariant* value = entry.object->pr_findMember(RecordMembers::kAll.at(i));
            // A member absent at capture is left alone, and one removed since is not created
            // again.
            if (value && entry.values[i].isValid())
                *value = entry.values[i];
        }
    }
}
