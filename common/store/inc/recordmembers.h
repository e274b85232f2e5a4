#ifndef KYTESXI_RECORDMEMBERS_H
#define KYTESXI_RECORDMEMBERS_H

#include <QString>
#include <QStringList>

// The names the stored format is made of: the members every record carries, how a member's
// column is named, and the child-link table beside each record table. Rows already stored are
// read back through them, so they never change.
//
// Inline variables: a translation unit that includes this header initialises them before its
// own statics, so record classes that register themselves before main may use them.
namespace RecordMembers {

// The members every record carries.
inline const QString kId = QStringLiteral("h_id");
inline const QString kAttachableId = QStringLiteral("attachable_id");
inline const QString kAttachableType = QStringLiteral("attachable_type");
inline const QString kCreatedAt = QStringLiteral("created_at");
inline const QString kUpdateAt = QStringLiteral("update_at");
inline const QStringList kAll = {kId, kAttachableId, kAttachableType, kCreatedAt, kUpdateAt};

// A member's column is "<member>_h_<kind>"; a link key "<child type>_h_<member>".
inline const QString kTagSeparator = QStringLiteral("_h_");
inline const QString kIdColumn = kId + kTagSeparator + QStringLiteral("LONGLONG");
inline const QString kAttachableIdColumn = kAttachableId + kTagSeparator + QStringLiteral("LONGLONG");
inline const QString kAttachableTypeColumn = kAttachableType + kTagSeparator + QStringLiteral("STRING");

// The child-link table "<table>_polymorphic": one row per child a record holds.
inline const QString kLinkTableSuffix = QStringLiteral("_polymorphic");
inline const QString kLinkRowId = QStringLiteral("h_id");
inline const QString kParentId = QStringLiteral("parent_id");
inline const QString kChildId = QStringLiteral("child_id");
inline const QString kChildType = QStringLiteral("child_type");
inline const QString kChildName = QStringLiteral("child_name");

} // namespace RecordMembers

#endif
