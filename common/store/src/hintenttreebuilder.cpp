/*
 * Attaches children to a CHIntent, converts values to and from text, and guards the XML streams
 * that carry the tree. The attach functions store the pointer and set the child's mp_parent
 * together, and refuse with false before changing either. A read takes readXmlRoot first, then the
 * element readers, then readXmlEnd, each continuing where the stream was left. Stream failures are
 * raised on the QXmlStreamReader, where the caller finds the reason.
 */
#include "hintenttreebuilder.h"

#include <QLocale>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>

#include "log.h"

// An existing member is replaced only if it already holds a single child; one holding a string or
// a list stays as it is. mp_parent is set after the checks, so a refused child keeps its former
// parent.
bool CHIntentTreeBuilder::setChild(CHIntent& parent, const QString& name, const HSharedPtr& child)
{
    if (name.isEmpty() || child.isNull())
        return false;
    QVariant* existing = parent.pr_findMember(name);
    if (existing && existing->userType() != qMetaTypeId<HSharedPtr>())
        return false;
    child->mp_parent = &parent;
    if (existing)
        *existing = QVariant::fromValue(child);
    else
        parent.m_members.insert(name, QVariant::fromValue(child));
    return true;
}

bool CHIntentTreeBuilder::setChildren(CHIntent& parent, const QString& name, const HIntentList& children)
{
    if (name.isEmpty())
        return false;
    QVariant* existing = parent.pr_findMember(name);
    if (existing && existing->userType() != qMetaTypeId<HIntentList>())
        return false;
    // Null entries are dropped, so [a, null, b] is stored as [a, b]. An empty result is still
    // stored, which keeps an empty list distinct from an absent member.
    HIntentList kept;
    kept.reserve(children.size());
    for (const HSharedPtr& child : children) {
        if (child.isNull())
            continue;
        child->mp_parent = &parent;
        kept.append(child);
    }
    if (existing)
        *existing = QVariant::fromValue(kept);
    else
        parent.m_members.insert(name, QVariant::fromValue(kept));
    return true;
}

// Needs a list member made beforehand, for example by setChildren with an empty list; a missing
// name is refused, not created.
bool CHIntentTreeBuilder::appendChild(CHIntent& parent, const QString& name, const HSharedPtr& child)
{
    QVariant* existing = parent.pr_findMember(name);
    if (child.isNull() || !existing || existing->userType() != qMetaTypeId<HIntentList>())
        return false;
    child->mp_parent = &parent;
    // The stored list itself: appending to a copy would detach and copy the whole list each time.
    static_cast<HIntentList*>(existing->data())->append(child);
    return true;
}

bool CHIntentTreeBuilder::isDefaultMember(const QString& name)
{
    return RecordMembers::kAll.contains(name);
}

// Six significant digits turned byte counts and millisecond stamps into 1.7e+12 on the way
// back; the shortest round-trip form keeps every value and stays as short as it can.
QString CHIntentTreeBuilder::formatDouble(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// On failure value stays untouched, so callers must test the result.
bool CHIntentTreeBuilder::parseDouble(const QString& text, double& value)
{
    bool ok = false;
    const double parsed = text.toDouble(&ok);
    if (ok) {
        value = parsed;
        return true;
    }
    // QString::toDouble takes "inf" but not the "nan" that the writer produces.
    if (text.compare(QLatin1String("nan"), Qt::CaseInsensitive) == 0) {
        value = std::nan("");
        return true;
    }
    return false;
}

// Integers are true only above zero: "2" is true, "0" and "-1" are false. Other text must spell
// "true", in any case.
bool CHIntentTreeBuilder::boolFromText(const QString& text)
{
    bool isNumber = false;
    const qlonglong number = text.toLongLong(&isNumber, 10);
    if (isNumber)
        return number > 0;
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

QString CHIntentTreeBuilder::xmlSafe(const QString& text)
{
    const QChar* data = text.constData();
    const int size = text.size();
    int i = 0;
    for (; i < size; ++i) {
        const ushort c = data[i].unicode();
        // A coarse stop: units from 0xd800 up include valid ones such as 0xe000, and the second
        // loop decides what is really replaced.
        if ((c < 0x20 && c != 0x09 && c != 0x0a && c != 0x0d) || c >= 0xd800)
            break;
    }
    if (i == size)
        return text; // the common case: nothing to replace, no copy
    QString safe = text;
    QChar* out = safe.data();
    for (; i < size; ++i) {
        const ushort c = out[i].unicode();
        if (c < 0x20) {
            if (c != 0x09 && c != 0x0a && c != 0x0d)
                out[i] = QChar(QChar::ReplacementCharacter);
        } else if (QChar::isHighSurrogate(c)) {
            // A valid pair such as D83D DE00 is stepped over whole; otherwise its low half would
            // be met alone and replaced.
            if (i + 1 < size && QChar::isLowSurrogate(out[i + 1].unicode()))
                ++i;
            else
                out[i] = QChar(QChar::ReplacementCharacter);
        } else if (QChar::isLowSurrogate(c) || c == 0xfffe || c == 0xffff) {
            out[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    return safe;
}

// XML parsers turn a literal carriage return into a line feed, so each one goes out as a character
// reference. References are not recognised inside CDATA, hence the split: "a\r\nb" becomes CDATA
// "a", the reference, then CDATA "\nb".
void CHIntentTreeBuilder::writeXmlText(QXmlStreamWriter& writer, const QString& text, bool cdata)
{
    const QString safe = xmlSafe(text);
    int start = 0;
    while (true) {
        const int cr = safe.indexOf(QLatin1Char('\r'), start);
        const QString piece = safe.mid(start, cr < 0 ? -1 : cr - start);
        if (cdata && (!piece.isEmpty() || (start == 0 && cr < 0)))
            writer.writeCDATA(piece);
        else if (!cdata && !piece.isEmpty())
            writer.writeCharacters(piece);
        if (cr < 0)
            break;
        writer.writeEntityReference(QStringLiteral("#13"));
        start = cr + 1;
    }
}

// Expects the reader at the start of the document and takes one token, so even a comment before
// the root is refused.
bool CHIntentTreeBuilder::readXmlRoot(QXmlStreamReader& reader)
{
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::Invalid || reader.hasError())
        return false;
    if (token != QXmlStreamReader::StartElement) {
        reader.raiseError(QStringLiteral("the root element does not follow the start of the document"));
        return false;
    }
    return true;
}

bool CHIntentTreeBuilder::readXmlEnd(QXmlStreamReader& reader)
{
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndDocument || token == QXmlStreamReader::Comment
            || token == QXmlStreamReader::ProcessingInstruction
            || (token == QXmlStreamReader::Characters && reader.isWhitespace()))
            continue;
        // An error from the parser keeps its own, more exact message.
        if (!reader.hasError())
            reader.raiseError(QStringLiteral("content after the root element"));
        return false;
    }
    return !reader.hasError();
}

bool CHIntentTreeBuilder::withinXmlDepth(QXmlStreamReader& reader, int depth)
{
    // The root counts as depth 1 and the limit itself is still allowed. The object readers recurse
    // once per level, so this also bounds the call stack.
    if (depth <= CHIntent::m_maxNestingDepth)
        return true;
    reader.raiseError(QStringLiteral("elements nested deeper than %1 levels").arg(CHIntent::m_maxNestingDepth));
    return false;
}

void CHIntentTreeBuilder::printDiagnostic(const QString& text)
{
    KYT_LOG_ERROR(text);
}
