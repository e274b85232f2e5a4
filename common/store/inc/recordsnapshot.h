#ifndef KYTESXI_RECORDSNAPSHOT_H
#define KYTESXI_RECORDSNAPSHOT_H

#include <QList>
#include <QVariant>

#include "hintent.h"

// The identity members (h_id, attachable_id, attachable_type, created_at, update_at) of a
// record and all its children, taken before a write so that a rolled-back write can put them
// back: otherwise the objects would claim rows that no longer exist. Used on the thread that
// owns the tree.
class CRecordSnapshot
{
public:
    explicit CRecordSnapshot(CHIntent* root);
    void restore();

private:
    Q_DISABLE_COPY(CRecordSnapshot)

    struct CEntry
    {
        CHIntent* object = nullptr; // not owned; kept alive by holder or by the caller
        HSharedPtr holder;
        QVariant values[5];
    };

    void pr_capture(CHIntent* object, const HSharedPtr& holder);

    QList<CEntry> m_entries;
};

#endif
