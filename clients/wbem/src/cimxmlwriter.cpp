/*
 * Builds CIM-XML by appending UTF-8 fragments to a byte array. The small append functions nest
 * into larger ones, up to intrinsicRequest and extrinsicRequest, which wrap a finished call in the
 * message envelope. Plain text passes through escape on its way out, while arguments that already
 * hold XML are copied as they are. Whether a path stands for an instance or a class is decided by
 * its having keys. Nothing here checks that text is legal in XML: isXmlText exists so that callers
 * can do so beforehand.
 */
#include "cimxmlwriter.h"

namespace {

// Starts with a blank, so the result can be put straight after a tag name or another attribute.
// Only the value is escaped; the name goes out as given.
QByteArray attribute(const char* name, const QString& value)
{
    return QByteArray(" ") + name + "=\"" + CimXmlWriter::escape(value) + "\"";
}

void appendReferencePath(QByteArray& out, const CimObjectPath& path);

// One key's value: KEYVALUE for a plain value, VALUE.REFERENCE for a reference (the DTD has
// no "reference" value type for KEYVALUE).
void appendKeyValue(QByteArray& out, const CimKeyBinding& key)
{
    if (key.isReference()) {
        out += "<VALUE.REFERENCE>";
        // Leads back into appendReferencePath, since the referenced path may have reference keys
        // of its own. Nested paths are written in full, as deep as they go.
        appendReferencePath(out, *key.reference);
        out += "</VALUE.REFERENCE>";
        return;
    }
    out += "<KEYVALUE" + attribute("VALUETYPE", key.kind) + ">" + CimXmlWriter::escape(key.value) + "</KEYVALUE>";
}

void appendKeyBindings(QByteArray& out, const CimObjectPath& path)
{
    // Each named key gets its own KEYBINDING. A path without keys adds nothing, which leaves the
    // surrounding INSTANCENAME empty.
    const QList<CimKeyBinding>& keys = path.keyBindings();
    // A single key that came without its name goes back the same way.
    if (keys.size() == 1 && keys.first().name.isEmpty()) {
        appendKeyValue(out, keys.first());
        return;
    }
    for (const CimKeyBinding& key : keys) {
        out += "<KEYBINDING" + attribute("NAME", key.name) + ">";
        appendKeyValue(out, key);
        out += "</KEYBINDING>";
    }
}

// The form with a host. The host must come before the local namespace path, the order in which the
// CIM DTD lists them.
void appendNameSpacePath(QByteArray& out, const CimObjectPath& path)
{
    out += "<NAMESPACEPATH><HOST>" + CimXmlWriter::escape(path.host()) + "</HOST>";
    CimXmlWriter::appendLocalNameSpacePathElement(out, path.nameSpace());
    out += "</NAMESPACEPATH>";
}

// A reference value: the fullest path form the object path allows, an instance path when it
// has keys and a class path when it has none.
void appendReferencePath(QByteArray& out, const CimObjectPath& path)
{
    const bool instance = !path.keyBindings().isEmpty();
    const char* const tag = instance ? "INSTANCEPATH" : "CLASSPATH";
    // Three cases. With host and namespace the wrapper is INSTANCEPATH or CLASSPATH; with a
    // namespace alone it gets the LOCAL prefix and no host; without a namespace there is no
    // wrapper, even if a host is set, because a host cannot be written without the namespace path
    // around it.
    if (!path.nameSpace().isEmpty() && !path.host().isEmpty()) {
        out += QByteArray("<") + tag + ">";
        appendNameSpacePath(out, path);
    } else if (!path.nameSpace().isEmpty()) {
        out += QByteArray("<LOCAL") + tag + ">";
        CimXmlWriter::appendLocalNameSpacePathElement(out, path.nameSpace());
    }
    if (instance)
        CimXmlWriter::appendInstanceNameElement(out, path);
    else
        CimXmlWriter::appendClassNameElement(out, path.className());
    // Has to mirror the opening above. For namespace root/cimv2, no host and one key, the tags are
    // LOCALINSTANCEPATH at both ends; with a host they are INSTANCEPATH; with an empty namespace
    // neither end is written.
    if (!path.nameSpace().isEmpty())
        out += QByteArray("</") + (path.host().isEmpty() ? "LOCAL" : "") + tag + ">";
}

} // namespace

// A null list means no filter, so every name matches. A list that is not null but empty matches
// nothing. Keep the two apart when changing this.
bool CimPropertyList::contains(const QString& name) const
{
    return isNull || names.contains(name, Qt::CaseInsensitive);
}

// Goes through the text once, so an ampersand it has just written is never escaped again: a<b&c
// becomes a&lt;b&amp;c. The result fits both element text and quoted attributes. Characters that
// XML forbids pass through unchanged.
QByteArray CimXmlWriter::escape(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': escaped += QLatin1String("&amp;"); break;
        case '<': escaped += QLatin1String("&lt;"); break;
        case '>': escaped += QLatin1String("&gt;"); break;
        case '"': escaped += QLatin1String("&quot;"); break;
        case '\'': escaped += QLatin1String("&apos;"); break;
        // As references, so that no parser folds them into blanks (attributes) or line feeds.
        case '\t': escaped += QLatin1String("&#9;"); break;
        case '\n': escaped += QLatin1String("&#10;"); break;
        case '\r': escaped += QLatin1String("&#13;"); break;
        default: escaped += c; break;
        }
    }
    // Converted at the end and not character by character, because a character beyond U+FFFF is
    // two QChars and only the whole pair can become UTF-8.
    return escaped.toUtf8();
}

// Tells whether XML 1.0 can carry the text at all, which escaping cannot bring about: a control
// character is forbidden even as a character reference. Tab, line feed and carriage return are the
// only ones allowed below U+0020. Empty text passes.
bool CimXmlWriter::isXmlText(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)
            return false;
        if (c == 0xFFFE || c == 0xFFFF)
            return false;
        // A high surrogate must be followed at once by a low one, and the pair is then skipped as
        // one character. D83D DE00 passes; D83D at the end of the text, or DE00 without a high one
        // before it, fails.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

// The same test on bytes that are already UTF-8. It looks for forbidden characters and does not
// check that the encoding itself is valid.
bool CimXmlWriter::isXmlText(const QByteArray& utf8)
{
    for (int i = 0; i < utf8.size(); ++i) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative,
        // fall below 0x20 and have all non-ASCII text refused.
        const uchar c = uchar(utf8.at(i));
        if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)
            return false;
        // U+FFFE and U+FFFF; surrogates cannot appear in the UTF-8 that QString makes.
        if (c == 0xEF && i + 2 < utf8.size() && uchar(utf8.at(i + 1)) == 0xBF
            && (uchar(utf8.at(i + 2)) == 0xBE || uchar(utf8.at(i + 2)) == 0xBF))
            return false;
    }
    return true;
}

// The counterpart of the reader's readNameSpacePath. Empty parts are dropped, so root/cimv2 and
// /root//cimv2/ give the same two NAMESPACE elements. An empty namespace still writes the outer
// element, with nothing in it.
void CimXmlWriter::appendLocalNameSpacePathElement(QByteArray& out, const QString& nameSpace)
{
    out += "<LOCALNAMESPACEPATH>";
    for (const QString& part : nameSpace.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        out += "<NAMESPACE" + attribute("NAME", part) + "/>";
    out += "</LOCALNAMESPACEPATH>";
}

// Unlike appendReferencePath this writes the local wrapper in all cases, even for an empty
// namespace, and leaves out any host the path has.
void CimXmlWriter::appendLocalObjectPathElement(QByteArray& out, const CimObjectPath& path)
{
    if (path.keyBindings().isEmpty()) {
        out += "<LOCALCLASSPATH>";
        appendLocalNameSpacePathElement(out, path.nameSpace());
        appendClassNameElement(out, path.className());
        out += "</LOCALCLASSPATH>";
        return;
    }
    out += "<LOCALINSTANCEPATH>";
    appendLocalNameSpacePathElement(out, path.nameSpace());
    appendInstanceNameElement(out, path);
    out += "</LOCALINSTANCEPATH>";
}

void CimXmlWriter::appendInstanceNameElement(QByteArray& out, const CimObjectPath& path)
{
    out += "<INSTANCENAME" + attribute("CLASSNAME", path.className()) + ">";
    appendKeyBindings(out, path);
    out += "</INSTANCENAME>";
}

void CimXmlWriter::appendClassNameElement(QByteArray& out, const QString& className)
{
    out += "<CLASSNAME" + attribute("NAME", className) + "/>";
}

// Writes nothing for a null value, so the element around it stays empty, and the reader's
// readValue takes that for null again. An empty array is different: it gives an array element
// without items.
void CimXmlWriter::appendValueElement(QByteArray& out, const CimValue& value)
{
    if (value.isNull())
        return;
    if (value.type() == CIMTYPE_REFERENCE) {
        if (value.isArray())
            out += "<VALUE.REFARRAY>";
        // For a scalar reference the loop writes one VALUE.REFERENCE per entry without an outer
        // element, so the value is expected to hold exactly one.
        for (const CimObjectPath& path : value.references()) {
            out += "<VALUE.REFERENCE>";
            appendReferencePath(out, path);
            out += "</VALUE.REFERENCE>";
        }
        if (value.isArray())
            out += "</VALUE.REFARRAY>";
        return;
    }
    if (value.isArray())
        out += "<VALUE.ARRAY>";
    // The same holds here: an array puts its VALUE elements inside VALUE.ARRAY, a scalar writes
    // its item directly.
    for (const QString& item : value.items())
        out += "<VALUE>" + escape(item) + "</VALUE>";
    if (value.isArray())
        out += "</VALUE.ARRAY>";
}

// Writes the properties the list lets through, in the instance's own order. Names in the list that
// the instance does not have are passed over in silence.
void CimXmlWriter::appendInstanceElement(QByteArray& out, const CimInstance& instance, bool includeQualifiers,
                                         bool includeClassOrigin, const CimPropertyList& properties)
{
    // Instances carry no qualifiers of their own here: the flag has nothing to add.
    Q_UNUSED(includeQualifiers);
    out += "<INSTANCE" + attribute("CLASSNAME", instance.className()) + ">";
    for (const CimProperty& property : instance.properties()) {
        if (!properties.contains(property.name))
            continue;
        // Gathered before the element name is chosen, because the three property forms share these
        // attributes.
        QByteArray attributes = attribute("NAME", property.name);
        if (includeClassOrigin && !property.classOrigin.isEmpty())
            attributes += attribute("CLASSORIGIN", property.classOrigin);
        if (property.propagated)
            attributes += attribute("PROPAGATED", QStringLiteral("true"));
        const CimValue& value = property.value;
        // References come first since their element has no TYPE attribute. This form is used
        // whatever isArray says, and the value element inside shows the difference.
        if (value.type() == CIMTYPE_REFERENCE) {
            out += "<PROPERTY.REFERENCE" + attributes + ">";
            appendValueElement(out, value);
            out += "</PROPERTY.REFERENCE>";
            continue;
        }
        const char* element = value.isArray() ? "PROPERTY.ARRAY" : "PROPERTY";
        // The type is written for null values too, so the receiver can tell what kind of null it
        // is. The choice of element keeps the array mark in the same way.
        out += QByteArray("<") + element + attributes + attribute("TYPE", cimTypeName(value.type())) + ">";
        appendValueElement(out, value);
        out += QByteArray("</") + element + ">";
    }
    out += "</INSTANCE>";
}

// The class is kept as finished XML and goes out byte for byte. Escaping it would turn its tags
// into text, so the caller has to pass a well-formed element.
void CimXmlWriter::appendClassElement(QByteArray& out, const QByteArray& classXml)
{
    out += classXml;
}

void CimXmlWriter::appendQualifierDeclElement(QByteArray& out, const QByteArray& declarationXml)
{
    out += declarationXml;
}

// The qualifier, origin and property arguments act on instances only. A class has its XML copied
// whole, whatever they say.
void CimXmlWriter::appendObjectElement(QByteArray& out, const CimObject& object, bool includeQualifiers,
                                       bool includeClassOrigin, const CimPropertyList& properties)
{
    if (object.isInstance)
        appendInstanceElement(out, object.instance, includeQualifiers, includeClassOrigin, properties);
    else
        appendClassElement(out, object.classXml);
}

// The IPARAMVALUE is written even for a null value, so that the parameter is named but has no
// content.
void CimXmlWriter::appendPropertyValueIParameter(QByteArray& out, const QString& name, const CimValue& value)
{
    out += "<IPARAMVALUE" + attribute("NAME", name) + ">";
    appendValueElement(out, value);
    out += "</IPARAMVALUE>";
}

void CimXmlWriter::appendReturnValueElement(QByteArray& out, const CimValue& value)
{
    out += "<RETURNVALUE" + attribute("PARAMTYPE", cimTypeName(value.type())) + ">";
    appendValueElement(out, value);
    out += "</RETURNVALUE>";
}

void CimXmlWriter::appendParamValueElement(QByteArray& out, const CimParamValue& parameter)
{
    out += "<PARAMVALUE" + attribute("NAME", parameter.name);
    // An untyped parameter goes out without PARAMTYPE, just as readParamValue records one that
    // came without it. Writing a type here would claim knowledge the caller did not have.
    if (parameter.isTyped)
        out += attribute("PARAMTYPE", cimTypeName(parameter.value.type()));
    out += ">";
    appendValueElement(out, parameter.value);
    out += "</PARAMVALUE>";
}

// ---- request messages ----

namespace {

// Adds the fixed envelope around one call. The message ID can be constant because each document
// carries a single request, and readResponse matches answers by method name, not by ID.
QByteArray message(const QByteArray& call)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                      "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\">"
                      "<SIMPLEREQ>")
        + call + "</SIMPLEREQ></MESSAGE></CIM>";
}

} // namespace

// The namespace path has to precede the parameters. These must already be markup, as the
// appendIParam functions make it, and are not escaped here.
QByteArray CimXmlWriter::intrinsicRequest(const QString& method, const QString& nameSpace, const QByteArray& parameters)
{
    QByteArray call = "<IMETHODCALL" + attribute("NAME", method) + ">";
    appendLocalNameSpacePathElement(call, nameSpace);
    call += parameters + "</IMETHODCALL>";
    return message(call);
}

QByteArray CimXmlWriter::extrinsicRequest(const QString& method, const QString& nameSpace, const CimObjectPath& path,
                                          const QList<CimParamValue>& parameters)
{
    // Works on a copy so that the namespace argument replaces the one in the path, and the target
    // and the request cannot disagree. A path without keys calls the method on the class, one with
    // keys on that instance.
    CimObjectPath local = path;
    local.setNameSpace(nameSpace);
    QByteArray call = "<METHODCALL" + attribute("NAME", method) + ">";
    appendLocalObjectPathElement(call, local);
    for (const CimParamValue& parameter : parameters)
        appendParamValueElement(call, parameter);
    call += "</METHODCALL>";
    return message(call);
}

void CimXmlWriter::appendIParamClassName(QByteArray& out, const QString& name, const QString& className)
{
    out += "<IPARAMVALUE" + attribute("NAME", name) + ">";
    appendClassNameElement(out, className);
    out += "</IPARAMVALUE>";
}

void CimXmlWriter::appendIParamBoolean(QByteArray& out, const QString& name, bool value)
{
    out += "<IPARAMVALUE" + attribute("NAME", name) + "><VALUE>" + (value ? "TRUE" : "FALSE") + "</VALUE></IPARAMVALUE>";
}

void CimXmlWriter::appendIParamString(QByteArray& out, const QString& name, const QString& value)
{
    out += "<IPARAMVALUE" + attribute("NAME", name) + "><VALUE>" + escape(value) + "</VALUE></IPARAMVALUE>";
}

// Leaving the parameter out asks for all properties, while an empty array asks for none. That is
// why a null list writes nothing but an empty one still writes its element.
void CimXmlWriter::appendIParamPropertyList(QByteArray& out, const CimPropertyList& properties)
{
    if (properties.isNull)
        return;
    out += "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY>";
    for (const QString& name : properties.names)
        out += "<VALUE>" + escape(name) + "</VALUE>";
    out += "</VALUE.ARRAY></IPARAMVALUE>";
}

void CimXmlWriter::appendIParamInstanceName(QByteArray& out, const QString& name, const CimObjectPath& path)
{
    out += "<IPARAMVALUE" + attribute("NAME", name) + ">";
    appendInstanceNameElement(out, path);
    out += "</IPARAMVALUE>";
}

// For calls that accept a class or an instance: a path with keys is sent as INSTANCENAME, one
// without as CLASSNAME.
void CimXmlWriter::appendIParamObjectName(QByteArray& out, const QString& name, const CimObjectPath& path)
{
    if (path.keyBindings().isEmpty())
        appendIParamClassName(out, name, path.className());
    else
        appendIParamInstanceName(out, name, path);
}

// The name comes first and the instance second, as VALUE.NAMEDINSTANCE requires. All properties
// are sent without class origin, though a propagated mark is still written.
void CimXmlWriter::appendIParamNamedInstance(QByteArray& out, const QString& name, const CimInstance& instance)
{
    out += "<IPARAMVALUE" + attribute("NAME", name) + "><VALUE.NAMEDINSTANCE>";
    appendInstanceNameElement(out, instance.path());
    appendInstanceElement(out, instance, false, false, CimPropertyList::all());
    out += "</VALUE.NAMEDINSTANCE></IPARAMVALUE>";
}

// Takes a fragment that is already XML. Only the parameter name is escaped, so plain text belongs
// in appendIParamString instead.
void CimXmlWriter::appendIParamRaw(QByteArray& out, const QString& name, const QByteArray& xml)
{
    out += "<IPARAMVALUE" + attribute("NAME", name) + ">" + xml + "</IPARAMVALUE>";
}
