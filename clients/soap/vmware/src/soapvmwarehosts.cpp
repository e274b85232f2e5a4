// The host inventory's reading side: one hostData entry per ObjectContent of vCenter's answer,
// with the identity, uptime and versions taken from the host summary.
#include "soapvmwareapi.h"

#include <QDateTime>
#include <QMetaType>
#include <QStringView>
#include <QVarLengthArray>
#include <QXmlStreamReader>

#include <vector>

#include "dyvvim25ServiceVimBindingProxy.h"

#include "hintent.h"
#include "log.h"

using namespace dyvvim25Service;

#define VIM_DEBUG(text) SoapVMwareApi::writeDebugLog((text), QStringLiteral(__FILE__), QString::number(__LINE__))

namespace {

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
    QString texts[SUMMARY_TEXTS];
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
    // A summary that cannot be read leaves the five texts empty; the reading has said why.
    if (summarised)
        static_cast<void>(readSummary(summaryXml, summaryScope, hostName, texts));
    hostData entry;
    entry.hostId = hostName;
    entry.profileUuid = texts[PROFILE_UUID];
    entry.upTime = texts[UPTIME];
    entry.osVersion = texts[OS_VERSION];
    entry.build = texts[BUILD];
    entry.apiVersion = texts[API_VERSION];
    record->hosts.append(entry);
}


// ---- host summaries ----

namespace {

// A summary is read in one pass that keeps only what it needs from it, the texts and their
// shape, rather than a tree of the whole summary for every host. The shape decides as the
// service's plain-XML tree would: an element with child elements or attributes is an object; a
// name that comes more than once is a list, of objects when its first occurrence is one, of
// texts otherwise; a text is read only where its name comes once as plain text, and an object
// only where its name comes once as an object. The bounds of such a tree hold too: nesting
// depth, and nodes (elements, attributes, and one for every so many characters of a text or an
// attribute value) per summary.

// How often a name came among the children of one element, and what its first occurrence was.
struct CNameTally {
    int count = 0;
    bool firstIsObject = false;
    QString firstText;

    void add(bool isObject, const QString& text)
    {
        if (count++ == 0) {
            firstIsObject = isObject;
            firstText = text;
        }
    }
    // The text of the name: there when it came once, as plain text.
    QString text() const { return count == 1 && !firstIsObject ? firstText : QString(); }
    // Whether the name is one object.
    bool oneObject() const { return count == 1 && firstIsObject; }
};

// What an element of the summary is to the reading.
enum class CSummaryRole { Other, Root, Hardware, QuickStats, Config, Product, Text };

// The texts read inside "product".
enum ProductText { PRODUCT_VERSION = 0, PRODUCT_BUILD, PRODUCT_API_VERSION, PRODUCT_TEXTS };

struct CSummaryFrame {
    CSummaryRole role = CSummaryRole::Other;
    bool isObject = false; // has attributes or child elements
    int slot = 0;          // Text: where its text goes in its parent's tallies
    QString text;          // Text: the element's character data
    CNameTally tallies[PRODUCT_TEXTS]; // Hardware: uuid; QuickStats: uptime; Config: product; Product: its texts
};

// A list of objects under the root ("hardware", "quickStats"): read only when its first
// occurrence is an object, and then one value per object, in order.
struct CSummaryList {
    int count = 0;
    bool objects = false;
    QStringList values;

    void add(const CSummaryFrame& element, const QString& value)
    {
        if (count++ == 0)
            objects = element.isObject;
        if (objects && element.isObject)
            values.append(value);
    }
};

struct CSummaryContent {
    CSummaryList hardware;   // uuid of each
    CSummaryList quickStats; // uptime of each
    CNameTally config;
    bool product = false;    // the first config held one product
    QString productTexts[PRODUCT_TEXTS];
};

// Takes the elements and texts of the wrapped summary, root first, in document order.
class CSummaryBuilder
{
public:
    int depth() const { return int(m_frames.size()); }
    bool done() const { return m_frames.empty() && m_started; }
    const CSummaryContent& content() const { return m_content; }

    void startElement(QStringView name, bool hasAttributes)
    {
        CSummaryFrame frame;
        frame.isObject = hasAttributes;
        if (!m_started) {
            m_started = true;
            frame.role = CSummaryRole::Root;
        } else if (!m_frames.empty()) {
            CSummaryFrame& parent = m_frames.back();
            parent.isObject = true;
            roleInParent(parent.role, name, frame);
        }
        m_frames.push_back(std::move(frame));
    }

    void characters(QStringView text)
    {
        if (!m_frames.empty() && m_frames.back().role == CSummaryRole::Text)
            m_frames.back().text.append(text);
    }

    void endElement()
    {
        CSummaryFrame element = std::move(m_frames.back());
        m_frames.pop_back();
        switch (element.role) {
        case CSummaryRole::Hardware:
            m_content.hardware.add(element, element.tallies[0].text());
            break;
        case CSummaryRole::QuickStats:
            m_content.quickStats.add(element, element.tallies[0].text());
            break;
        case CSummaryRole::Config:
            m_content.config.add(element.isObject, QString());
            if (m_content.config.count == 1)
                m_content.product = element.tallies[0].oneObject();
            break;
        case CSummaryRole::Product:
            m_frames.back().tallies[0].add(element.isObject, QString());
            if (m_frames.back().tallies[0].count == 1 && m_content.config.count == 0) {
                for (int i = 0; i < PRODUCT_TEXTS; ++i)
                    m_content.productTexts[i] = element.tallies[i].text();
            }
            break;
        case CSummaryRole::Text:
            m_frames.back().tallies[element.slot].add(element.isObject, element.text);
            break;
        default:
            break;
        }
    }

private:
    static void roleInParent(CSummaryRole parent, QStringView name, CSummaryFrame& frame)
    {
        switch (parent) {
        case CSummaryRole::Root:
            if (name == QLatin1String("hardware"))
                frame.role = CSummaryRole::Hardware;
            else if (name == QLatin1String("quickStats"))
                frame.role = CSummaryRole::QuickStats;
            else if (name == QLatin1String("config"))
                frame.role = CSummaryRole::Config;
            break;
        case CSummaryRole::Hardware:
            if (name == QLatin1String("uuid"))
                frame.role = CSummaryRole::Text;
            break;
        case CSummaryRole::QuickStats:
            if (name == QLatin1String("uptime"))
                frame.role = CSummaryRole::Text;
            break;
        case CSummaryRole::Config:
            if (name == QLatin1String("product"))
                frame.role = CSummaryRole::Product;
            break;
        case CSummaryRole::Product:
            if (name == QLatin1String("version")) {
                frame.role = CSummaryRole::Text;
                frame.slot = PRODUCT_VERSION;
            } else if (name == QLatin1String("build")) {
                frame.role = CSummaryRole::Text;
                frame.slot = PRODUCT_BUILD;
            } else if (name == QLatin1String("apiVersion")) {
                frame.role = CSummaryRole::Text;
                frame.slot = PRODUCT_API_VERSION;
            }
            break;
        default:
            break;
        }
    }

    std::vector<CSummaryFrame> m_frames;
    CSummaryContent m_content;
    bool m_started = false;
};

// Nodes that an element with its attributes counts for.
qint64 elementNodes(int attributes, qint64 attributeChars)
{
    return 1 + attributes + attributeChars;
}

// ---- the plain scan ----
//
// Summaries are machine-written: elements, attributes and text, nothing else. Such a summary is
// read by a plain scan of its characters. The scan takes only what it can judge for certain
// (simple names, declared prefixes, text without references, no comments, sections or
// instructions, nothing near a bound) and hands anything else to the full XML reader below,
// whose result is the one that counts. So it accepts nothing that the reader would refuse.

bool isNameStart(ushort c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(ushort c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isSpace(ushort c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// A character of text or of an attribute value that the scan takes: no markup or reference
// start, no carriage return (line ends are normalised), no control character, nothing outside
// the plainest planes.
bool isPlainChar(ushort c)
{
    return c >= 0x20 ? (c < 0x7f || (c > 0x9f && c < 0xd800)) && c != '<' && c != '&' : c == '\t' || c == '\n';
}

class CPlainSummaryScan
{
public:
    CPlainSummaryScan(const QString& scope, CSummaryBuilder& builder) : m_builder(builder)
    {
        m_usable = readScope(scope);
    }

    // True when the whole summary was read; false when the full reader must read it.
    bool scan(const QString& summaryXml)
    {
        if (!m_usable)
            return false;
        m_nodes = elementNodes(0, 0); // the wrapping root: its declarations are no attributes
        m_builder.startElement(QStringView(u"parent"), false);
        m_p = summaryXml.constData();
        m_end = m_p + summaryXml.size();
        while (m_p < m_end) {
            const bool ok = *m_p == QLatin1Char('<') ? tag() : text();
            if (!ok)
                return false;
        }
        if (!m_open.empty())
            return false;
        m_builder.endElement();
        return true;
    }

private:
    // The declarations in scope at the summary, as the client writes them: ` xmlns="uri"` and
    // ` xmlns:p="uri"`. False for anything else.
    bool readScope(const QString& scope)
    {
        m_prefixes.append(QStringView(u"xsi"));
        const QChar* p = scope.constData();
        const QChar* end = p + scope.size();
        static const QLatin1String declaration(" xmlns");
        while (p < end) {
            if (end - p < declaration.size() || QStringView(p, declaration.size()) != declaration)
                return false;
            p += declaration.size();
            QStringView prefix;
            if (p < end && *p == QLatin1Char(':')) {
                ++p;
                const QChar* start = p;
                if (p == end || !isNameStart(p->unicode()))
                    return false;
                while (p < end && isNameChar(p->unicode()))
                    ++p;
                prefix = QStringView(start, p - start);
                if (prefix.startsWith(QLatin1String("xml"), Qt::CaseInsensitive))
                    return false;
            }
            if (end - p < 2 || p[0] != QLatin1Char('=') || p[1] != QLatin1Char('"'))
                return false;
            p += 2;
            const QChar* value = p;
            while (p < end && *p != QLatin1Char('"') && isPlainChar(p->unicode()))
                ++p;
            if (p == end || *p != QLatin1Char('"') || (!prefix.isEmpty() && p == value))
                return false;
            ++p;
            if (!prefix.isEmpty()) {
                if (m_declared.contains(prefix))
                    return false;
                m_declared.append(prefix);
                if (prefix != QLatin1String("xsi"))
                    m_prefixes.append(prefix);
            } else if (m_defaultDeclared) {
                return false;
            } else {
                m_defaultDeclared = true;
            }
        }
        return true;
    }

    // A name with at most one declared prefix; its local part in `local`.
    bool name(QStringView& qualified, QStringView& local, bool& prefixed)
    {
        const QChar* start = m_p;
        if (m_p == m_end || !isNameStart(m_p->unicode()))
            return false;
        while (m_p < m_end && isNameChar(m_p->unicode()))
            ++m_p;
        prefixed = m_p < m_end && *m_p == QLatin1Char(':');
        if (!prefixed) {
            qualified = local = QStringView(start, m_p - start);
            return true;
        }
        const QStringView prefix(start, m_p - start);
        ++m_p;
        const QChar* localStart = m_p;
        if (m_p == m_end || !isNameStart(m_p->unicode()))
            return false;
        while (m_p < m_end && isNameChar(m_p->unicode()))
            ++m_p;
        if (m_p < m_end && *m_p == QLatin1Char(':'))
            return false;
        qualified = QStringView(start, m_p - start);
        local = QStringView(localStart, m_p - localStart);
        return m_prefixes.contains(prefix);
    }

    void skipSpace()
    {
        while (m_p < m_end && isSpace(m_p->unicode()))
            ++m_p;
    }

    bool count(qint64 nodes)
    {
        m_nodes += nodes;
        return m_nodes <= CHIntent::m_maxNodes;
    }

    bool tag()
    {
        ++m_p; // '<'
        if (m_p < m_end && *m_p == QLatin1Char('/')) {
            ++m_p;
            QStringView qualified;
            QStringView local;
            bool prefixed = false;
            if (!name(qualified, local, prefixed))
                return false;
            skipSpace();
            if (m_p == m_end || *m_p != QLatin1Char('>') || m_open.empty() || m_open.back() != qualified)
                return false;
            ++m_p;
            m_open.pop_back();
            m_builder.endElement();
            return true;
        }
        QStringView qualified;
        QStringView local;
        bool prefixed = false;
        if (!name(qualified, local, prefixed))
            return false;
        // The wrapping root is the first level.
        if (m_builder.depth() + 1 > CHIntent::m_maxNestingDepth)
            return false;
        QVarLengthArray<QStringView, 4> attributes;
        qint64 attributeChars = 0;
        bool selfClosing = false;
        while (true) {
            const QChar* beforeSpace = m_p;
            skipSpace();
            if (m_p == m_end)
                return false;
            if (*m_p == QLatin1Char('>')) {
                ++m_p;
                break;
            }
            if (*m_p == QLatin1Char('/')) {
                if (m_end - m_p < 2 || m_p[1] != QLatin1Char('>'))
                    return false;
                m_p += 2;
                selfClosing = true;
                break;
            }
            if (m_p == beforeSpace)
                return false; // attributes are set apart by white space
            QStringView attributeName;
            QStringView attributeLocal;
            bool attributePrefixed = false;
            if (!name(attributeName, attributeLocal, attributePrefixed))
                return false;
            // Declarations inside the summary, and two attributes of one local name, are for
            // the full reader.
            if (attributeName.startsWith(QLatin1String("xmlns")) || attributes.contains(attributeLocal))
                return false;
            attributes.append(attributeLocal);
            skipSpace();
            if (m_p == m_end || *m_p != QLatin1Char('='))
                return false;
            ++m_p;
            skipSpace();
            if (m_p == m_end || (*m_p != QLatin1Char('"') && *m_p != QLatin1Char('\'')))
                return false;
            const QChar quote = *m_p++;
            const QChar* value = m_p;
            while (m_p < m_end && *m_p != quote && isPlainChar(m_p->unicode()))
                ++m_p;
            if (m_p == m_end || *m_p != quote)
                return false;
            attributeChars += (m_p - value) / CHIntent::m_textCharsPerNode;
            ++m_p;
        }
        if (!count(elementNodes(attributes.size(), attributeChars)))
            return false;
        m_builder.startElement(local, !attributes.isEmpty());
        if (selfClosing)
            m_builder.endElement();
        else
            m_open.push_back(qualified);
        return true;
    }

    bool text()
    {
        const QChar* start = m_p;
        while (m_p < m_end && *m_p != QLatin1Char('<')) {
            const ushort c = m_p->unicode();
            if (!isPlainChar(c))
                return false;
            // "]]>" may not stand in text.
            if (c == '>' && m_p - start >= 2 && m_p[-1] == QLatin1Char(']') && m_p[-2] == QLatin1Char(']'))
                return false;
            ++m_p;
        }
        if (!count((m_p - start) / CHIntent::m_textCharsPerNode))
            return false;
        m_builder.characters(QStringView(start, m_p - start));
        return true;
    }

    CSummaryBuilder& m_builder;
    bool m_usable = false;
    bool m_defaultDeclared = false;
    QVarLengthArray<QStringView, 8> m_prefixes; // usable on names
    QVarLengthArray<QStringView, 8> m_declared; // declared by the scope
    std::vector<QStringView> m_open;            // qualified names of the open elements
    const QChar* m_p = nullptr;
    const QChar* m_end = nullptr;
    qint64 m_nodes = 0;
};

// ---- the full reader ----

class CSummaryReader
{
public:
    explicit CSummaryReader(const QString& document) : m_reader(document) {}

    // False, with the reader's error, when the document is not well-formed or passes a bound.
    bool read(CSummaryBuilder& builder)
    {
        // The document begins with its declaration and, right after it, the root element.
        while (!m_reader.atEnd() && m_reader.readNext() != QXmlStreamReader::StartDocument) {
        }
        if (m_reader.hasError())
            return false;
        if (m_reader.readNext() != QXmlStreamReader::StartElement) {
            if (!m_reader.hasError())
                m_reader.raiseError(QStringLiteral("the root element does not follow the start of the document"));
            return false;
        }
        if (!startElement(builder))
            return false;
        while (!builder.done()) {
            switch (m_reader.readNext()) {
            case QXmlStreamReader::StartElement:
                if (!startElement(builder))
                    return false;
                break;
            case QXmlStreamReader::Characters:
                if (!count(m_reader.text().size() / CHIntent::m_textCharsPerNode))
                    return false;
                builder.characters(QStringView(m_reader.text()));
                break;
            case QXmlStreamReader::EndElement:
                builder.endElement();
                break;
            case QXmlStreamReader::Invalid:
                return false;
            default:
                break;
            }
        }
        // Nothing but white space, comments and processing instructions after the root.
        while (!m_reader.atEnd()) {
            const QXmlStreamReader::TokenType token = m_reader.readNext();
            if (token == QXmlStreamReader::EndDocument || token == QXmlStreamReader::Comment
                || token == QXmlStreamReader::ProcessingInstruction
                || (token == QXmlStreamReader::Characters && m_reader.isWhitespace()))
                continue;
            if (!m_reader.hasError())
                m_reader.raiseError(QStringLiteral("content after the root element"));
            return false;
        }
        return !m_reader.hasError();
    }

    const QXmlStreamReader& reader() const { return m_reader; }

private:
    bool count(qint64 nodes)
    {
        m_nodes += nodes;
        if (m_nodes <= CHIntent::m_maxNodes)
            return true;
        m_reader.raiseError(
            QStringLiteral("more than %1 elements and attributes; the summary is refused").arg(CHIntent::m_maxNodes));
        return false;
    }

    bool startElement(CSummaryBuilder& builder)
    {
        if (builder.depth() + 1 > CHIntent::m_maxNestingDepth) {
            m_reader.raiseError(QStringLiteral("elements nested deeper than %1 levels").arg(CHIntent::m_maxNestingDepth));
            return false;
        }
        const QXmlStreamAttributes attributes = m_reader.attributes();
        qint64 attributeChars = 0;
        for (const QXmlStreamAttribute& attribute : attributes)
            attributeChars += attribute.value().size() / CHIntent::m_textCharsPerNode;
        if (!count(elementNodes(attributes.size(), attributeChars)))
            return false;
        builder.startElement(QStringView(m_reader.name()), !attributes.isEmpty());
        return true;
    }

    QXmlStreamReader m_reader;
    qint64 m_nodes = 0;
};

} // namespace

bool SoapVMwareApi::readSummary(const QString& summaryXml, const QString& scope, const QString& hostName,
                                QString texts[SUMMARY_TEXTS])
{
    CSummaryBuilder plain;
    CPlainSummaryScan scan(scope, plain);
    CSummaryContent content;
    if (scan.scan(summaryXml)) {
        content = plain.content();
    } else {
        // The fragment is read with every namespace declaration that was in scope at its value
        // element, so whatever prefixes the server chose resolve as they did in its answer.
        // Without them (an answer whose values could not be counted), the usual "xsi" is
        // declared.
        QString document;
        document.reserve(summaryXml.size() + scope.size() + 160);
        document += QLatin1String("<?xml version=\"1.0\"?><parent");
        document += scope;
        if (!scope.contains(QLatin1String(" xmlns:xsi=")))
            document += QLatin1String(" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"");
        document += QLatin1Char('>');
        document += summaryXml;
        document += QLatin1String("</parent>");
        CSummaryBuilder full;
        CSummaryReader reader(document);
        if (!reader.read(full)) {
            // One short line: the summary itself runs to tens of kilobytes per host and poll.
            // It goes to the service's log too, where the host's missing UUID will be noticed.
            const QXmlStreamReader& xml = reader.reader();
            const QString line =
                QStringLiteral("Summary of host %1 could not be read (%2 characters): %3 at line %4, column %5")
                    .arg(hostName)
                    .arg(summaryXml.size())
                    .arg(xml.hasError() ? xml.errorString() : QStringLiteral("no content"))
                    .arg(xml.lineNumber())
                    .arg(xml.columnNumber());
            VIM_DEBUG(line);
            KYT_LOG_ERROR(line);
            return false;
        }
        content = full.content();
    }
    for (const QString& uuid : content.hardware.values) {
        texts[PROFILE_UUID] = uuid;
        if (uuid.isEmpty()) {
            VIM_DEBUG(QStringLiteral("Profile UUID is Empty"));
            VIM_DEBUG(QStringLiteral("Host name = %1").arg(hostName));
        }
    }
    for (const QString& uptime : content.quickStats.values) {
        texts[UPTIME] = uptime;
        if (uptime.isEmpty()) {
            VIM_DEBUG(QStringLiteral("Host uptime  is Empty"));
            VIM_DEBUG(QStringLiteral("Host name = %1").arg(hostName));
        }
    }
    if (content.config.oneObject() && content.product) {
        texts[OS_VERSION] = content.productTexts[PRODUCT_VERSION];
        texts[BUILD] = content.productTexts[PRODUCT_BUILD];
        texts[API_VERSION] = content.productTexts[PRODUCT_API_VERSION];
    }
    return true;
}
