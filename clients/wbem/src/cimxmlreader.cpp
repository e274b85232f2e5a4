/*
 * Turns CIM-XML answers into the client's value types, working on a parsed QDom tree. Control
 * starts in readResponse, which checks the message envelope and hands out the element holding the
 * result; the other readers then take that element or its descendants apart. Instances and
 * parameters both get their contents through readValue, which falls back on readObjectPath for
 * references, so path parsing sits in one recursive group of helpers. Readers report failure by
 * returning false, and only readResponse fills in a CimError. No state is kept between calls.
 */
#include "cimxmlreader.h"

#include <QDomDocument>
#include <QStringList>
#include <QTextStream>

QString CimError::toString() const
{
    switch (kind) {
    case None: return QStringLiteral("no error");
    case Transport: return QStringLiteral("transport failure %1: %2").arg(code).arg(description);
    case Http: return QStringLiteral("HTTP status %1 %2").arg(code).arg(description);
    case Protocol: return QStringLiteral("malformed CIM-XML answer: %1").arg(description);
    case Cim: return QStringLiteral("CIM error %1: %2").arg(code).arg(description);
    case Request: return QStringLiteral("request not sent: %1").arg(description);
    }
    return QString();
}

namespace {

// Returns false in every case, so that a check can record its reason and leave the caller in one
// return statement. The error pointer may be null; the reason is then dropped and only the false
// remains.
bool fail(CimError* error, const QString& why)
{
    if (error) {
        error->kind = CimError::Protocol;
        error->code = 0;
        error->description = why;
    }
    return false;
}

// Collects direct children only, in document order, and leaves out text and comments. With an
// empty name every child element is taken; otherwise the tag must match exactly, case included.
QList<QDomElement> childElements(const QDomElement& parent, const QString& name = QString())
{
    QList<QDomElement> children;
    for (QDomElement child = parent.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (name.isEmpty() || child.tagName() == name)
            children.append(child);
    }
    return children;
}

// References inside key bindings inside references: far deeper than any CIM model goes, and a
// bound on the recursion an answer could ask for.
constexpr int MAX_REFERENCE_DEPTH = 8;

// Declared ahead because the recursion is mutual: readPath calls readInstanceName, that calls
// readKeyValue, and a reference key leads back to readPath.
bool readPath(const QDomElement& element, const QString& nameSpace, CimObjectPath* path, int depth);

// The value of one key: a KEYVALUE of one of the DTD's value types, or a VALUE.REFERENCE whose
// path is kept whole so that it can be written back as it came.
bool readKeyValue(const QDomElement& element, CimKeyBinding* key, int depth)
{
    if (element.tagName() == QLatin1String("KEYVALUE")) {
        // A KEYVALUE without VALUETYPE counts as a string. Any type other than the three below is
        // refused rather than stored, since the writer sends the kind back word for word.
        const QString kind = element.attribute(QStringLiteral("VALUETYPE"), QStringLiteral("string"));
        if (kind != QLatin1String("string") && kind != QLatin1String("boolean") && kind != QLatin1String("numeric"))
            return false;
        key->value = element.text();
        key->kind = kind;
        return true;
    }
    if (element.tagName() == QLatin1String("VALUE.REFERENCE")) {
        CimObjectPath target;
        // Only this step raises the depth, so it counts references nested in keys, not XML levels.
        // An empty VALUE.REFERENCE yields a null element, whose empty tag name readPath refuses.
        // The namespace is passed empty because a reference has to bring its own.
        if (!readPath(element.firstChildElement(), QString(), &target, depth + 1))
            return false;
        *key = CimKeyBinding::fromReference(key->name, target);
        return true;
    }
    return false;
}

// Reads the class name and keys into locals and touches the path only at the end, so a refused
// element leaves it as it was. An INSTANCENAME without children is accepted and gives a path
// without keys.
bool readInstanceName(const QDomElement& element, CimObjectPath* path, int depth)
{
    const QString className = element.attribute(QStringLiteral("CLASSNAME"));
    if (!isLegalCimName(className))
        return false;
    QList<CimKeyBinding> keys;
    bool bare = false;
    for (const QDomElement& child : childElements(element)) {
        CimKeyBinding key;
        // Anything that follows a bare key is refused here, and a bare key that follows named ones
        // is refused below. KEYBINDING, KEYBINDING passes; KEYVALUE alone passes with an empty key
        // name; a mixture or two bare values fails.
        if (bare)
            return false;
        if (child.tagName() == QLatin1String("KEYBINDING")) {
            key.name = child.attribute(QStringLiteral("NAME"));
            if (!isLegalCimName(key.name) || !readKeyValue(child.firstChildElement(), &key, depth))
                return false;
        } else {
            // A single key may come bare, without its name, and then alone.
            if (!keys.isEmpty() || !readKeyValue(child, &key, depth))
                return false;
            bare = true;
        }
        keys.append(key);
    }
    path->setClassName(className);
    path->setKeyBindings(keys);
    return true;
}

// Accepts a bare name or one of the four full path forms. The namespace argument is used for a
// bare name only; a full path takes the one it carries. The result is built in a local and copied
// out on success, so a failure never leaves a half-filled path with the caller.
bool readPath(const QDomElement& element, const QString& nameSpace, CimObjectPath* path, int depth)
{
    // The outermost path has depth 0, so eight nested references are still read and the ninth is
    // refused.
    if (depth > MAX_REFERENCE_DEPTH)
        return false;
    const QString tag = element.tagName();
    CimObjectPath read;
    read.setNameSpace(nameSpace);
    if (tag == QLatin1String("INSTANCENAME")) {
        if (!readInstanceName(element, &read, depth))
            return false;
    } else if (tag == QLatin1String("CLASSNAME")) {
        const QString name = element.attribute(QStringLiteral("NAME"));
        if (!isLegalCimName(name))
            return false;
        read.setClassName(name);
    } else if (tag == QLatin1String("LOCALINSTANCEPATH") || tag == QLatin1String("INSTANCEPATH")
               || tag == QLatin1String("LOCALCLASSPATH") || tag == QLatin1String("CLASSPATH")) {
        // True for INSTANCEPATH and LOCALINSTANCEPATH alike, false for both class forms, and so
        // decides which name element must be present.
        const bool instance = tag.endsWith(QLatin1String("INSTANCEPATH"));
        QDomElement nsElement = element.firstChildElement(QStringLiteral("LOCALNAMESPACEPATH"));
        if (nsElement.isNull())
            nsElement = element.firstChildElement(QStringLiteral("NAMESPACEPATH"));
        const QDomElement name =
            element.firstChildElement(instance ? QStringLiteral("INSTANCENAME") : QStringLiteral("CLASSNAME"));
        // The inner call keeps the same depth: the name element is an INSTANCENAME or CLASSNAME,
        // so this branch cannot be entered again from it directly. The namespace and the name are
        // both mandatory.
        if (nsElement.isNull() || name.isNull() || !readPath(name, CimXmlReader::readNameSpacePath(nsElement), &read, depth))
            return false;
        // Only NAMESPACEPATH holds a HOST. For the local forms the lookup finds nothing and the
        // host stays unset. This has to follow the inner readPath, which replaces the whole of the
        // local path.
        const QDomElement host = nsElement.firstChildElement(QStringLiteral("HOST"));
        if (!host.isNull())
            read.setHost(host.text());
    } else {
        return false;
    }
    *path = read;
    return true;
}

} // namespace

// Walks down CIM, MESSAGE, SIMPLERSP and the method response, and stops at the first level that
// does not fit. False covers both a malformed answer and a proper error sent by the server; the
// kind in the error tells them apart. Both output pointers may be null.
bool CimXmlReader::readResponse(const QByteArray& body, const QString& method, bool intrinsic, QDomElement* result,
                                CimError* error)
{
    QDomDocument document;
    QString parseError;
    int line = 0;
    if (!document.setContent(body, false, &parseError, &line))
        return fail(error, QStringLiteral("not XML (%1, line %2)").arg(parseError).arg(line));
    const QDomElement cim = document.documentElement();
    if (cim.tagName() != QLatin1String("CIM"))
        return fail(error, QStringLiteral("root element is not CIM"));
    // Looking for a child of a null element gives another null element, so one test after the
    // chain covers a missing MESSAGE as well as a missing SIMPLERSP.
    const QDomElement response =
        cim.firstChildElement(QStringLiteral("MESSAGE")).firstChildElement(QStringLiteral("SIMPLERSP"));
    if (response.isNull())
        return fail(error, QStringLiteral("no MESSAGE/SIMPLERSP"));
    const QString tag = intrinsic ? QStringLiteral("IMETHODRESPONSE") : QStringLiteral("METHODRESPONSE");
    const QDomElement methodResponse = response.firstChildElement(tag);
    if (methodResponse.isNull())
        return fail(error, QStringLiteral("no %1").arg(tag));
    // CIM names ignore case, so an answer to getclass is accepted for GetClass. A missing NAME
    // reads as empty and fails unless the method asked for is empty too.
    if (methodResponse.attribute(QStringLiteral("NAME")).compare(method, Qt::CaseInsensitive) != 0)
        return fail(error, QStringLiteral("answer to %1 instead of %2")
                               .arg(methodResponse.attribute(QStringLiteral("NAME")), method));
    const QDomElement cimError = methodResponse.firstChildElement(QStringLiteral("ERROR"));
    if (!cimError.isNull()) {
        if (error) {
            bool numeric = false;
            error->kind = CimError::Cim;
            // A failed toInt leaves 0, which would look like no error code at all; the flag lets
            // the lines below replace it.
            error->code = cimError.attribute(QStringLiteral("CODE")).toInt(&numeric);
            error->description = cimError.attribute(QStringLiteral("DESCRIPTION"));
            if (!numeric)
                error->code = 1; // CIM_ERR_FAILED: the server's code was not readable
        }
        return false;
    }
    // An intrinsic answer without IRETURNVALUE still succeeds and hands over a null element, so
    // callers have to expect one. An extrinsic answer is handed over whole, because its return
    // value and output parameters are siblings under METHODRESPONSE.
    if (result)
        *result = intrinsic ? methodResponse.firstChildElement(QStringLiteral("IRETURNVALUE")) : methodResponse;
    return true;
}

bool CimXmlReader::readObjectPath(const QDomElement& element, const QString& nameSpace, CimObjectPath* path)
{
    return readPath(element, nameSpace, path, 0);
}

// Takes either namespace element and joins the parts with slashes: NAMESPACE elements named root
// and cimv2 give root/cimv2. If LOCALNAMESPACEPATH is missing, the result is an empty string, not
// an error.
QString CimXmlReader::readNameSpacePath(const QDomElement& element)
{
    QDomElement local = element;
    if (element.tagName() == QLatin1String("NAMESPACEPATH"))
        local = element.firstChildElement(QStringLiteral("LOCALNAMESPACEPATH"));
    QStringList parts;
    for (const QDomElement& part : childElements(local, QStringLiteral("NAMESPACE")))
        parts << part.attribute(QStringLiteral("NAME"));
    return parts.join(QLatin1Char('/'));
}

// The first child that holds a value decides, and children with other tags, such as qualifiers,
// are passed over. If none holds a value the result is a null of the given type, which is a
// success. On failure the caller's value is not touched.
bool CimXmlReader::readValue(const QDomElement& parent, CIMType type, CimValue* value)
{
    for (const QDomElement& child : childElements(parent)) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("VALUE")) {
            *value = CimValue::fromTexts(type, false, {child.text()});
            return true;
        }
        if (tag == QLatin1String("VALUE.ARRAY")) {
            QStringList items;
            for (const QDomElement& item : childElements(child)) {
                if (item.tagName() == QLatin1String("VALUE"))
                    items << item.text();
                else if (item.tagName() == QLatin1String("VALUE.NULL"))
                    items << QString();
                else
                    return false;
            }
            *value = CimValue::fromTexts(type, true, items);
            return true;
        }
        if (tag == QLatin1String("VALUE.REFERENCE") || tag == QLatin1String("VALUE.REFARRAY")) {
            const bool array = tag == QLatin1String("VALUE.REFARRAY");
            QList<CimObjectPath> paths;
            // A single reference is put in a list of one so that both forms go through the same
            // loop, which steps from each wrapper to the path inside it.
            const QList<QDomElement> references = array ? childElements(child) : QList<QDomElement>{child};
            for (const QDomElement& reference : references) {
                CimObjectPath path;
                if (!readObjectPath(reference.firstChildElement(), QString(), &path))
                    return false;
                paths.append(path);
            }
            *value = CimValue::fromReferences(paths, array);
            return true;
        }
    }
    *value = CimValue(type, false);
    return true;
}

// Reads class name and properties; one bad property refuses the whole instance, and the caller's
// object is then left unchanged.
bool CimXmlReader::readInstance(const QDomElement& element, CimInstance* instance)
{
    if (element.tagName() != QLatin1String("INSTANCE"))
        return false;
    const QString className = element.attribute(QStringLiteral("CLASSNAME"));
    if (!isLegalCimName(className))
        return false;
    CimInstance read(className);
    for (const QDomElement& child : childElements(element)) {
        const QString tag = child.tagName();
        if (tag != QLatin1String("PROPERTY") && tag != QLatin1String("PROPERTY.ARRAY")
            && tag != QLatin1String("PROPERTY.REFERENCE"))
            continue; // qualifiers
        CimProperty property;
        property.name = child.attribute(QStringLiteral("NAME"));
        if (!isLegalCimName(property.name))
            return false;
        property.classOrigin = child.attribute(QStringLiteral("CLASSORIGIN"));
        property.propagated = child.attribute(QStringLiteral("PROPAGATED")).compare(QLatin1String("true"),
                                                                                    Qt::CaseInsensitive) == 0;
        // PROPERTY.REFERENCE takes its type from the tag, so the TYPE attribute is looked up for
        // the other two forms only, and there it must name a known type.
        CIMType type = CIMTYPE_REFERENCE;
        if (tag != QLatin1String("PROPERTY.REFERENCE") && !cimTypeFromName(child.attribute(QStringLiteral("TYPE")), &type))
            return false;
        if (!readValue(child, type, &property.value))
            return false;
        // With no value inside, readValue can only return a scalar null. The tag still says that
        // the property is an array, so the null is made again with the array mark.
        if (tag == QLatin1String("PROPERTY.ARRAY") && property.value.isNull())
            property.value = CimValue(type, true);
        read.addProperty(property);
    }
    *instance = read;
    return true;
}

bool CimXmlReader::readParamValue(const QDomElement& element, CimParamValue* parameter)
{
    CimParamValue read;
    read.name = element.attribute(QStringLiteral("NAME"));
    CIMType type = CIMTYPE_STRING;
    const QString typeName = element.attribute(QStringLiteral("PARAMTYPE"));
    // A reference is recognised by its content and wins over whatever PARAMTYPE says. Without
    // either, the parameter is read as a string and marked as untyped, which the writer uses to
    // leave PARAMTYPE out again.
    const bool reference = !element.firstChildElement(QStringLiteral("VALUE.REFERENCE")).isNull()
        || !element.firstChildElement(QStringLiteral("VALUE.REFARRAY")).isNull();
    if (reference)
        type = CIMTYPE_REFERENCE;
    else if (!typeName.isEmpty() && !cimTypeFromName(typeName, &type))
        return false;
    read.isTyped = !typeName.isEmpty() || reference;
    if (!readValue(element, type, &read.value))
        return false;
    *parameter = read;
    return true;
}

QByteArray CimXmlReader::elementText(const QDomElement& element)
{
    QString text;
    QTextStream stream(&text);
    // An indent of -1 makes QDom add no white space, so the markup does not gain line breaks that
    // were not in the tree.
    element.save(stream, -1);
    return text.toUtf8();
}
