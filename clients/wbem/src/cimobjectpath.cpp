/*
 * Converts CIM object paths between text and CimObjectPath, and compares them. Parsing splits off
 * host, namespace and class name, then reads the key list one binding at a time. A quoted value
 * that is itself an instance path is parsed again by the same code, so paths nest, and toString()
 * writes them back with matching escapes. Results reach the caller's object only after the whole
 * text has been accepted.
 */
#include "cimobjectpath.h"

#include <QStringList>

// Accepts a letter or underscore first, then letters, digits and underscores. Class names and key
// names both pass through here, so an empty name such as the one in "C.=1" makes the parse fail.
bool isLegalCimName(const QString& name)
{
    if (name.isEmpty())
        return false;
    const QChar first = name.at(0);
    if (!first.isLetter() && first != QLatin1Char('_'))
        return false;
    for (const QChar c : name) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('_'))
            return false;
    }
    return true;
}

// Keeps the target twice: value holds its text form, while reference holds a shared read-only copy
// that comparison and toString() work from.
CimKeyBinding CimKeyBinding::fromReference(const QString& name, const CimObjectPath& path)
{
    CimKeyBinding key;
    key.name = name;
    key.value = path.toString();
    key.kind = QStringLiteral("reference");
    key.reference = QSharedPointer<const CimObjectPath>::create(path);
    return key;
}

// References are compared as paths rather than by their text, so a different key order or letter
// case in the target's names does not make them unequal. Plain values must match exactly,
// including case and kind.
bool CimKeyBinding::operator==(const CimKeyBinding& other) const
{
    if (name.compare(other.name, Qt::CaseInsensitive) != 0 || isReference() != other.isReference())
        return false;
    if (isReference())
        return *reference == *other.reference;
    return value == other.value && kind == other.kind;
}

namespace {

// References inside references inside references: far deeper than any CIM model goes, and a
// bound on the recursion a crafted text could ask for.
constexpr int MAX_REFERENCE_DEPTH = 8;

// Declared ahead because readKeyValue() and parsePath() call each other; every nested reference
// raises depth by one.
bool parsePath(const QString& input, int depth, CimObjectPath* path);

// Reads one key value at `pos` of `text`; `pos` ends behind it.
bool readKeyValue(const QString& text, int& pos, int depth, CimKeyBinding& key)
{
    // In a quoted value a backslash is dropped and the character behind it is taken literally, so
    // \" does not end the value. One closing quote therefore ends one nesting level, and the
    // collected text is already unescaped for the next parse.
    if (pos < text.size() && text.at(pos) == QLatin1Char('"')) {
        ++pos;
        QString value;
        while (pos < text.size()) {
            const QChar c = text.at(pos++);
            if (c == QLatin1Char('\\') && pos < text.size()) {
                value += text.at(pos++);
                continue;
            }
            if (c == QLatin1Char('"')) {
                // A quoted instance path is a reference key, as the text form writes one.
                CimObjectPath target;
                // The '=' test avoids a parse for ordinary strings. If the nested parse fails,
                // finds no keys or would go past the depth limit, the value is kept as a plain
                // string instead of failing the whole path.
                if (depth < MAX_REFERENCE_DEPTH && value.contains(QLatin1Char('='))
                    && parsePath(value, depth + 1, &target) && !target.keyBindings().isEmpty()) {
                    key = CimKeyBinding::fromReference(key.name, target);
                    return true;
                }
                key.value = value;
                key.kind = QStringLiteral("string");
                return true;
            }
            value += c;
        }
        return false; // no closing quote
    }
    // An unquoted value runs to the next comma or the end of the text, and pos is left on that
    // comma for parsePath() to check.
    const int end = text.indexOf(QLatin1Char(','), pos);
    const QString value = text.mid(pos, end < 0 ? -1 : end - pos);
    pos = end < 0 ? text.size() : end;
    if (value.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0
        || value.compare(QLatin1String("FALSE"), Qt::CaseInsensitive) == 0) {
        key.value = value.toUpper();
        key.kind = QStringLiteral("boolean");
        return true;
    }
    // Three attempts cover signed, unsigned and real numbers: 18446744073709551615 fails the first
    // and passes the second, 1.5 needs the third. The text is stored as written, so no precision
    // is lost. An empty value, as in "C.K=", fails all three.
    bool number = false;
    value.toLongLong(&number);
    if (!number)
        value.toULongLong(&number);
    if (!number)
        value.toDouble(&number);
    key.value = value;
    key.kind = QStringLiteral("numeric");
    return number;
}

// Quoted values are skipped whole: a reference key's value holds dots, colons and commas.
int indexOutsideQuotes(const QString& text, QChar wanted)
{
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted && c == QLatin1Char('\\')) {
            ++i;
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && c == wanted)
            return i;
    }
    return -1;
}

// Example: "//h/root/cimv2:C.K=1,L="x"" gives host h, namespace root/cimv2, class C, a numeric key
// K and a string key L. Nothing is written to path until every check has passed.
bool parsePath(const QString& input, int depth, CimObjectPath* path)
{
    QString text = input.trimmed();
    QString host;
    QString nameSpace;
    if (text.startsWith(QLatin1String("//"))) {
        const int slash = text.indexOf(QLatin1Char('/'), 2);
        if (slash < 0)
            return false;
        host = text.mid(2, slash - 2);
        text = text.mid(slash + 1);
    }
    // A namespace ends at the first colon ahead of the key list (values may hold colons).
    const int dot = indexOutsideQuotes(text, QLatin1Char('.'));
    const int colon = indexOutsideQuotes(text, QLatin1Char(':'));
    // A colon behind the first dot belongs to a key value, so it does not end a namespace.
    if (colon >= 0 && (dot < 0 || colon < dot)) {
        nameSpace = text.left(colon);
        text = text.mid(colon + 1);
    }
    const int keyStart = text.indexOf(QLatin1Char('.'));
    const QString className = keyStart < 0 ? text : text.left(keyStart);
    if (!isLegalCimName(className))
        return false;
    QList<CimKeyBinding> keys;
    if (keyStart >= 0) {
        int pos = keyStart + 1;
        while (pos < text.size()) {
            const int equals = text.indexOf(QLatin1Char('='), pos);
            if (equals < 0)
                return false;
            CimKeyBinding key;
            key.name = text.mid(pos, equals - pos).trimmed();
            if (!isLegalCimName(key.name))
                return false;
            pos = equals + 1;
            if (!readKeyValue(text, pos, depth, key))
                return false;
            keys.append(key);
            if (pos < text.size()) {
                // Only a comma may follow a value, so K="a"b is rejected here. The check after the
                // step rejects a trailing comma, which the loop condition would otherwise let
                // pass.
                if (text.at(pos) != QLatin1Char(','))
                    return false;
                ++pos;
                if (pos == text.size())
                    return false;
            }
        }
        // Reached for a text such as "C.", where a dot announces keys but none follow. A bare
        // class name without a dot is valid.
        if (keys.isEmpty())
            return false;
    }
    path->setHost(host);
    path->setNameSpace(nameSpace);
    path->setClassName(className);
    path->setKeyBindings(keys);
    return true;
}

} // namespace

// Parses into a temporary, so a failed parse leaves this object as it was.
bool CimObjectPath::parse(const QString& input)
{
    CimObjectPath read;
    if (!parsePath(input, 0, &read))
        return false;
    *this = read;
    return true;
}

QString CimObjectPath::toString() const
{
    QString text;
    if (!m_host.isEmpty())
        text += QStringLiteral("//") + m_host + QLatin1Char('/');
    if (!m_nameSpace.isEmpty())
        text += m_nameSpace + QLatin1Char(':');
    text += m_className;
    QStringList keys;
    for (const CimKeyBinding& key : m_keys) {
        if (key.isReference() || key.kind == QLatin1String("string")) {
            QString value = key.isReference() ? key.reference->toString() : key.value;
            // Backslashes must be doubled before quotes are escaped; the other way round, the
            // backslash added for a quote would be doubled too and the quote would end the value
            // early. A reference to D.K="x" under key R becomes R="D.K=\"x\"".
            value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
            value.replace(QLatin1Char('"'), QLatin1String("\\\""));
            keys << key.name + QStringLiteral("=\"") + value + QLatin1Char('"');
        } else {
            keys << key.name + QLatin1Char('=') + key.value;
        }
    }
    if (!keys.isEmpty())
        text += QLatin1Char('.') + keys.join(QLatin1Char(','));
    return text;
}

// The host takes no part in the comparison. Keys may come in a different order: the counts must
// agree and each key must be found in the other path.
bool CimObjectPath::operator==(const CimObjectPath& other) const
{
    if (m_className.compare(other.m_className, Qt::CaseInsensitive) != 0
        || m_nameSpace.compare(other.m_nameSpace, Qt::CaseInsensitive) != 0 || m_keys.size() != other.m_keys.size())
        return false;
    for (const CimKeyBinding& key : m_keys) {
        if (!other.m_keys.contains(key))
            return false;
    }
    return true;
}
