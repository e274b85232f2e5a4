// The host inventory's reading side: one hostData entry per ObjectContent of vCenter's answer,
// with the identity, uptime and versions taken from the host summary.
#include "soapvmwareapi.h"

#include <QDateTime>
#include <QMetaType>
#include <QXmlStreamReader>

#include "dyvvim25ServiceVimBindingProxy.h"

#include "hintent.h"

using namespace dyvvim25Service;

#define VIM_DEBUG(text) SoapVMwareApi::writeDebugLog((text), QStringLiteral(__FILE__), QString::number(__LINE__))

namespace {

enum SummaryText { PROFILE_UUID = 0, UPTIME, OS_VERSION, BUILD, API_VERSION };

// ---- plain XML to object tree ----
//
// The summary is read in the object store's plain XML form: an element with attributes or child
// elements becomes a child object named after it, an element with neither becomes a text member,
// a repeated name becomes a list, attributes become "<name>__attr" members and the text of an
// element with attributes "<element>__value".

// An element as read, before it becomes part of the tree.
struct PlainElement {
    QString name;
    QXmlStreamAttributes attributes;
    QString text;
    QList<PlainElement> children;

    bool hasObject() const { return !attributes.isEmpty() || !children.isEmpty(); }
};

bool readPlainElement(QXmlStreamReader& reader, PlainElement& element)
{
    element.name = reader.name().toString();
    element.attributes = reader.attributes();
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            element.children.append(PlainElement());
            if (!readPlainElement(reader, element.children.last()))
                return false;
        } else if (token == QXmlStreamReader::Characters) {
            element.text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            return true;
        }
    }
    return false;
}

// Stores an empty object for `name` in `parent` as the repeated-element rules say and hands back
// the stored object, which is then filled in place; the tree keeps copies of what it is given,
// so filling first and storing after would copy every level again. Null when the rules drop the
// element's object.
HSharedPtr attachObject(CHIntent& parent, const QString& name, const QString& text)
{
    bool ok = false;
    const CHIntent empty(name);
    const int kind = parent.type(name);
    if (kind == QMetaType::UnknownType) {
        parent.addModifyMember(name, &empty, true);
        return parent.getHIntentMember(name, ok);
    }
    if (kind == CHIntent::m_hsharedptr_id) {
        const HIntentList list{parent.getHIntentMember(name, ok), HSharedPtr(new CHIntent(name))};
        parent.removeMember(name);
        parent.addModifyMember(name, list, true);
        return parent.ghlAt(name, 1, ok);
    }
    if (kind == CHIntent::m_hintentlist_id) {
        parent.append(name, &empty, true);
        return parent.ghlAt(name, parent.lcount(name) - 1, ok);
    }
    // A name first seen as a text keeps collecting texts.
    if (kind == QMetaType::QString)
        parent.addModifyMember(name, QStringList{parent.getStringMember(name, ok), text});
    else if (kind == QMetaType::QStringList)
        parent.append(name, text);
    return HSharedPtr();
}

void attachText(CHIntent& parent, const QString& name, const QString& text)
{
    bool ok = false;
    const int kind = parent.type(name);
    if (kind == QMetaType::UnknownType)
        parent.addModifyMember(name, text);
    else if (kind == QMetaType::QString)
        parent.addModifyMember(name, QStringList{parent.getStringMember(name, ok), text});
    else if (kind == QMetaType::QStringList)
        parent.append(name, text);
    else if (kind == CHIntent::m_hsharedptr_id) {
        // A name first seen with an object takes no texts, but counts as repeated.
        const HIntentList list{parent.getHIntentMember(name, ok)};
        parent.removeMember(name);
        parent.addModifyMember(name, list, true);
    }
}

void fillObject(CHIntent& object, const PlainElement& element)
{
    for (const PlainElement& child : element.children) {
        if (!child.hasObject()) {
            attachText(object, child.name, child.text);
            continue;
        }
        const HSharedPtr stored = attachObject(object, child.name, child.text);
        if (stored)
            fillObject(*stored, child);
    }
    for (const QXmlStreamAttribute& attribute : element.attributes)
        object.addModifyMember(attribute.name().toString() + QStringLiteral("__attr"), attribute.value().toString());
    if (!element.attributes.isEmpty() && !element.text.isEmpty())
        object.addModifyMember(element.name + QStringLiteral("__value"), element.text);
}

// The tree of an XML text, or null when the text is empty or not well-formed.
HSharedPtr readPlainXml(const QString& xml)
{
    if (xml.isEmpty())
        return HSharedPtr();
    QXmlStreamReader reader(xml);
    PlainElement root;
    bool found = false;
    while (!reader.atEnd() && !found) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (!readPlainElement(reader, root) || reader.hasError())
                return HSharedPtr();
            found = true;
        } else if (token == QXmlStreamReader::Invalid) {
            return HSharedPtr();
        }
    }
    if (!found)
        return HSharedPtr();
    if (!root.hasObject()) {
        HSharedPtr text(new CHIntent(QStringLiteral("anonymous")));
        text->addModifyMember(root.name, root.text);
        return text;
    }
    HSharedPtr tree(new CHIntent(root.name));
    fillObject(*tree, root);
    return tree;
}

// ---- property values ----

// Character data of literal XML content, entities resolved.
QString literalText(const char* literal)
{
    if (!literal)
        return QString();
    QXmlStreamReader reader(QStringLiteral("<v>") + QString::fromUtf8(literal) + QStringLiteral("</v>"));
    reader.readNextStartElement();
    const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
    return reader.hasError() ? QString::fromUtf8(literal) : text;
}

QString valueText(const xsd__anyType* value)
{
    if (!value)
        return QString();
    if (const auto* v = dynamic_cast<const xsd__string_*>(value))
        return QString::fromStdString(v->__item);
    if (const auto* v = dynamic_cast<const xsd__boolean_*>(value))
        return v->__item ? QStringLiteral("true") : QStringLiteral("false");
    if (const auto* v = dynamic_cast<const xsd__byte_*>(value))
        return QString::number(int(v->__item));
    if (const auto* v = dynamic_cast<const xsd__short_*>(value))
        return QString::number(v->__item);
    if (const auto* v = dynamic_cast<const xsd__int_*>(value))
        return QString::number(v->__item);
    if (const auto* v = dynamic_cast<const xsd__long_*>(value))
        return QString::number(qlonglong(v->__item));
    if (const auto* v = dynamic_cast<const xsd__float_*>(value))
        return QString::number(double(v->__item), 'g', 9);
    if (const auto* v = dynamic_cast<const xsd__double_*>(value))
        return QString::number(v->__item, 'g', 17);
    if (const auto* v = dynamic_cast<const xsd__dateTime_*>(value))
        return QDateTime::fromSecsSinceEpoch(qint64(v->__item), Qt::UTC).toString(Qt::ISODate);
    return literalText(value->__item);
}

// The inner XML of a value of a type the binding does not know; other values as their text.
QString valueXml(const xsd__anyType* value)
{
    if (!value)
        return QString();
    if (value->soap_type() == SOAP_TYPE_dyvvim25Service_xsd__anyType)
        return value->__item ? QString::fromUtf8(value->__item) : QString();
    return valueText(value);
}

} // namespace

void SoapVMwareApi::readObjectContent(const ns2__ObjectContent& content, vmwCommonDataRecord* record)
{
    QString hostName;
    bool named = false;
    QString texts[5];
    for (const ns2__DynamicProperty* property : content.propSet) {
        if (!property)
            continue;
        const QString name = QString::fromStdString(property->name);
        VIM_DEBUG(QStringLiteral("propertyName = %1").arg(name));
        if (name.compare(QLatin1String("name"), Qt::CaseInsensitive) == 0) {
            hostName = valueText(property->val).trimmed();
            named = true;
            VIM_DEBUG(QStringLiteral("Host name = %1").arg(hostName));
        } else if (name.compare(QLatin1String("summary"), Qt::CaseInsensitive) == 0) {
            readSummary(valueXml(property->val), hostName, texts);
        }
    }
    // Every entry is read by its host ID: an object without a name is left out whatever order
    // its properties came in, and a summary that came before the name still counts.
    if (!named || hostName.isEmpty()) {
        const QString object = content.obj ? QString::fromStdString(content.obj->__item) : QString();
        VIM_DEBUG(QStringLiteral("Host without a name left out, object = %1").arg(object));
        return;
    }
    auto* entry = new hostData;
    entry->hostId = hostName;
    entry->profileUuid = texts[PROFILE_UUID];
    entry->upTime = texts[UPTIME];
    entry->osVersion = texts[OS_VERSION];
    entry->build = texts[BUILD];
    entry->apiVersion = texts[API_VERSION];
    record->hosts.append(entry);
}

void SoapVMwareApi::readSummary(const QString& summaryXml, const QString& hostName, QString texts[5])
{
    // The summary's elements may carry xsi:type attributes whose prefix the envelope declared.
    const QString wrapped = QStringLiteral("<?xml version=\"1.0\"?><parent "
                                           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">")
                            + summaryXml + QStringLiteral("</parent>");
    const HSharedPtr tree = readPlainXml(wrapped);
    if (!tree) {
        VIM_DEBUG(QStringLiteral("Host name = %1").arg(hostName));
        VIM_DEBUG(QStringLiteral("Converting to CHIntent failed, data= %1").arg(wrapped));
        return;
    }
    bool ok = false;
    tree->changeBasicToList(QStringLiteral("hardware"));
    for (const HSharedPtr& hardware : tree->getHIntentListMember(QStringLiteral("hardware"), ok)) {
        texts[PROFILE_UUID] = hardware->gs(QStringLiteral("uuid"), ok);
        if (texts[PROFILE_UUID].isEmpty()) {
            VIM_DEBUG(QStringLiteral("Profile UUID is Empty"));
            VIM_DEBUG(QStringLiteral("Host name = %1").arg(hostName));
        }
    }
    tree->changeBasicToList(QStringLiteral("quickStats"));
    for (const HSharedPtr& stats : tree->getHIntentListMember(QStringLiteral("quickStats"), ok)) {
        texts[UPTIME] = stats->gs(QStringLiteral("uptime"), ok);
        if (texts[UPTIME].isEmpty()) {
            VIM_DEBUG(QStringLiteral("Host uptime  is Empty"));
            VIM_DEBUG(QStringLiteral("Host name = %1").arg(hostName));
        }
    }
    const HSharedPtr config = tree->gh(QStringLiteral("config"), ok);
    const HSharedPtr product = config ? config->gh(QStringLiteral("product"), ok) : HSharedPtr();
    if (product) {
        texts[OS_VERSION] = product->gs(QStringLiteral("version"), ok);
        texts[BUILD] = product->gs(QStringLiteral("build"), ok);
        texts[API_VERSION] = product->gs(QStringLiteral("apiVersion"), ok);
    }
}
