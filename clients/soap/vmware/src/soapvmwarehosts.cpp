// The host inventory's reading side: one hostData entry per ObjectContent of vCenter's answer,
// with the identity, uptime and versions taken from the host summary.
#include "soapvmwareapi.h"

#include <QDateTime>
#include <QMetaType>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include "dyvvim25ServiceVimBindingProxy.h"

#include "hintent.h"

using namespace dyvvim25Service;

#define VIM_DEBUG(text) SoapVMwareApi::writeDebugLog((text), QStringLiteral(__FILE__), QString::number(__LINE__))

namespace {

enum SummaryText { PROFILE_UUID = 0, UPTIME, OS_VERSION, BUILD, API_VERSION };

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

} // namespace

QString SoapVMwareApi::propertyText(const xsd__anyType* value)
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

QString SoapVMwareApi::propertyXml(const xsd__anyType* value)
{
    if (!value)
        return QString();
    if (value->soap_type() == SOAP_TYPE_dyvvim25Service_xsd__anyType)
        return value->__item ? QString::fromUtf8(value->__item) : QString();
    return propertyText(value);
}

void SoapVMwareApi::readObjectContent(const ns2__ObjectContent& content, vmwCommonDataRecord* record,
                                      size_t& valueIndex)
{
    QString hostName;
    bool named = false;
    QString texts[5];
    QString summaryXml;
    QString summaryScope;
    bool summarised = false;
    for (const ns2__DynamicProperty* property : content.propSet) {
        const size_t index = valueIndex++;
        if (!property)
            continue;
        const QString name = QString::fromStdString(property->name);
        VIM_DEBUG(QStringLiteral("propertyName = %1").arg(name));
        if (name.compare(QLatin1String("name"), Qt::CaseInsensitive) == 0) {
            hostName = propertyText(property->val).trimmed();
            named = true;
            VIM_DEBUG(QStringLiteral("Host name = %1").arg(hostName));
        } else if (name.compare(QLatin1String("summary"), Qt::CaseInsensitive) == 0) {
            summaryXml = propertyXml(property->val);
            summaryScope = index < m_valueScopes.size() ? m_valueScopes[index] : QString();
            summarised = true;
        }
    }
    // Every entry is read by its host ID: an object without a name is left out whatever order
    // its properties came in, and a summary that came before the name still counts.
    if (!named || hostName.isEmpty()) {
        const QString object = content.obj ? QString::fromStdString(content.obj->__item) : QString();
        VIM_DEBUG(QStringLiteral("Host without a name left out, object = %1").arg(object));
        ++record->hostsLeftOut;
        return;
    }
    if (summarised)
        readSummary(summaryXml, summaryScope, hostName, texts);
    hostData entry;
    entry.hostId = hostName;
    entry.profileUuid = texts[PROFILE_UUID];
    entry.upTime = texts[UPTIME];
    entry.osVersion = texts[OS_VERSION];
    entry.build = texts[BUILD];
    entry.apiVersion = texts[API_VERSION];
    record->hosts.append(entry);
}

void SoapVMwareApi::readSummary(const QString& summaryXml, const QString& scope, const QString& hostName,
                                QString texts[5])
{
    // The fragment is read with every namespace declaration that was in scope at its value
    // element, so whatever prefixes the server chose resolve as they did in its answer. Without
    // them (an answer whose values could not be counted), the usual "xsi" is declared.
    static const QRegularExpression declaresXsi(QStringLiteral("\\sxmlns:xsi="));
    QString declarations = scope;
    if (!declaresXsi.match(declarations).hasMatch())
        declarations += QStringLiteral(" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"");
    const QString wrapped = QStringLiteral("<?xml version=\"1.0\"?><parent") + declarations + QLatin1Char('>')
                            + summaryXml + QStringLiteral("</parent>");
    const HSharedPtr tree = CHIntent::toHIntentFromNormalXML(wrapped);
    if (!tree) {
        // One short line: the summary itself runs to tens of kilobytes per host and poll.
        QXmlStreamReader check(wrapped);
        while (!check.atEnd())
            check.readNext();
        VIM_DEBUG(QStringLiteral("Summary of host %1 could not be read (%2 characters): %3 at line %4, column %5")
                      .arg(hostName)
                      .arg(summaryXml.size())
                      .arg(check.hasError() ? check.errorString() : QStringLiteral("no content"))
                      .arg(check.lineNumber())
                      .arg(check.columnNumber()));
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
