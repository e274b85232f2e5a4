/*
 * Converts the record of a state write to compact JSON text and back, and tells whether a page
 * still shows that write. toText() and fromText() must agree on every key, and the two optional
 * orders travel only with their flags: placed with pendingOwed, leftOffOrder with leftOff.
 */
#include "statewriterecord.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QJsonObject orderToJson(const COrderVerdict::Order& order)
{
    return QJsonObject{{QStringLiteral("baseline"), order.baseline},
                       {QStringLiteral("installType"), order.installType},
                       {QStringLiteral("force"), order.force},
                       {QStringLiteral("forceKnown"), order.forceKnown},
                       {QStringLiteral("schedule"), order.schedule}};
}

// A missing key or one of another type reads as an empty string or false, so text that lacks a
// field still loads.
COrderVerdict::Order orderFromJson(const QJsonObject& object)
{
    COrderVerdict::Order order;
    order.baseline = object.value(QStringLiteral("baseline")).toString();
    order.installType = object.value(QStringLiteral("installType")).toString();
    order.force = object.value(QStringLiteral("force")).toBool();
    order.forceKnown = object.value(QStringLiteral("forceKnown")).toBool();
    order.schedule = object.value(QStringLiteral("schedule")).toString();
    return order;
}

} // namespace

bool CStateWriteRecord::isShownBy(const QString& pageState, const QString& pageStamp) const
{
    if (isEmpty() || pageState.compare(state, Qt::CaseInsensitive) != 0 || pageStamp.isEmpty())
        return false;
    // Equal text is enough, even for a stamp that does not parse as a date.
    if (pageStamp == stamp)
        return true;
    // The same instant may be written in two ways: 12:00:00+02:00 and 10:00:00Z on one day differ
    // as text but compare equal as QDateTime. Both must be valid, since two unreadable stamps
    // prove nothing.
    const QDateTime shown = QDateTime::fromString(pageStamp, Qt::ISODateWithMs);
    const QDateTime written = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    return shown.isValid() && written.isValid() && shown == written;
}

QString CStateWriteRecord::toText() const
{
    // A record that is empty but has leftOff set is still written, otherwise the flag and its
    // order would be lost.
    if (isEmpty() && !leftOff)
        return QString(QLatin1String(""));
    QJsonObject object{{QStringLiteral("pageOrder"), orderToJson(pageOrder)},
                       {QStringLiteral("state"), state},
                       {QStringLiteral("stamp"), stamp},
                       {QStringLiteral("delayedSchedule"), delayedSchedule},
                       {QStringLiteral("open"), open},
                       {QStringLiteral("pendingOwed"), pendingOwed}};
    if (pendingOwed)
        object.insert(QStringLiteral("placed"), orderToJson(placed));
    // Only where set: a record without it reads the same in a build that knows nothing of it.
    if (leftOff) {
        object.insert(QStringLiteral("leftOff"), true);
        object.insert(QStringLiteral("leftOffOrder"), orderToJson(leftOffOrder));
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

CStateWriteRecord CStateWriteRecord::fromText(const QString& text, bool* ok)
{
    CStateWriteRecord record;
    if (ok)
        *ok = true;
    // Counterpart of the empty text from toText(): no record is a valid answer, so ok stays true.
    if (text.isEmpty())
        return record;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    // Malformed JSON and a top-level array both end here. The caller gets a default record, and
    // only ok tells it apart from empty text.
    if (!document.isObject()) {
        if (ok)
            *ok = false;
        return record;
    }
    const QJsonObject object = document.object();
    record.pageOrder = orderFromJson(object.value(QStringLiteral("pageOrder")).toObject());
    record.state = object.value(QStringLiteral("state")).toString();
    record.stamp = object.value(QStringLiteral("stamp")).toString();
    record.delayedSchedule = object.value(QStringLiteral("delayedSchedule")).toString();
    record.open = object.value(QStringLiteral("open")).toBool();
    record.pendingOwed = object.value(QStringLiteral("pendingOwed")).toBool();
    // Without the flag, placed keeps its default even if the text holds such an object.
    if (record.pendingOwed)
        record.placed = orderFromJson(object.value(QStringLiteral("placed")).toObject());
    record.leftOff = object.value(QStringLiteral("leftOff")).toBool();
    if (record.leftOff)
        record.leftOffOrder = orderFromJson(object.value(QStringLiteral("leftOffOrder")).toObject());
    return record;
}
