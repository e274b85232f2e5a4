/*
 * Parses JSON by recursive descent with one cursor, m_p, which each reader leaves just past what
 * it consumed. read() opens the root; readObject() and readMember() fill the CHIntent they are
 * given, while readArray() gathers its items first and stores them at the end. A false return
 * means a cause has been recorded, and callers pass it straight up. Values and text lengths are
 * charged to one running total, m_nodes. The cursor, total and error are not reset, so an instance
 * reads one text once.
 */
#include "jsontreereader.h"

#include <QVector>

#include <cmath>
#include <limits>

#include "global.h"
#include "hintenttreebuilder.h"

namespace {

// Distinct names and short texts kept shared per reading; a document with more keeps the rest
// unshared. Longer texts are rarely repeated.
constexpr int kCacheSize = 4096;
// Counted in UTF-8 bytes, not characters: a value of 24 bytes is still shared, one of 25 is
// decoded anew each time.
constexpr int kShortTextBytes = 24;

inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}


// The four hex digits of a \u escape at p, or -1.
int hexQuad(const char* p, const char* end)
{
    // The caller passes the closing quote as end, so a quad cut short by it is refused instead of
    // taking in bytes after the string.
    if (end - p < 4)
        return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = CGlobal::hexDigitValue(p[i]);
        if (digit < 0)
            return -1;
        // "00e9" runs 0, 0, 14 and 14 * 16 + 9 = 233. Four digits give at most 65535, so -1 cannot
        // be mistaken for a value.
        value = value * 16 + digit;
    }
    return value;
}

// Appends raw UTF-8 bytes of a string. ASCII goes in without a temporary string, so a long text
// with an escape near its end is not held twice while it is decoded.
void appendUtf8(QString& out, const char* begin, const char* end)
{
    if (begin == end)
        return;
    const char* p = begin;
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass for ASCII.
    while (p < end && static_cast<unsigned char>(*p) < 0x80)
        ++p;
    // A run ends at a quote or backslash, both ASCII, so it never splits a multi-byte sequence.
    // One non-ASCII byte sends the whole run, from begin, through the UTF-8 decoder.
    if (p == end)
        out.append(QLatin1String(begin, int(end - begin)));
    else
        out.append(QString::fromUtf8(begin, int(end - begin)));
}

} // namespace

QString CJsonTreeReader::Number::text() const
{
    // Gives a number its text when its array turns out to hold other items as well. Integers print
    // exactly, without a detour through double.
    switch (kind) {
    case Signed:
        return QString::number(integer);
    case Unsigned:
        return QString::number(unsignedInteger);
    case Real:
        break;
    }
    // An integral double within 64 bits reads as the integer it is, as it always has.
    if (std::isfinite(real) && std::trunc(real) == real) {
        // 2^63 is exact as a double while the largest qlonglong is not, hence "<" above and ">="
        // below; the casts are defined only inside these ranges. 1e3 gives "1000", 1e19 passes the
        // signed range and goes through the unsigned one, and 1e20 falls to formatDouble().
        constexpr double kSignedLimit = 9223372036854775808.0;
        if (real >= -kSignedLimit && real < kSignedLimit)
            return QString::number(static_cast<qlonglong>(real));
        if (real >= 0 && real < 18446744073709551616.0)
            return QString::number(static_cast<qulonglong>(real));
    }
    return CHIntentTreeBuilder::formatDouble(real);
}

double CJsonTreeReader::Number::toDouble() const
{
    // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    switch (kind) {
    case Signed:
        return double(integer);
    case Unsigned:
        return double(unsignedInteger);
    case Real:
        break;
    }
    return real;
}

CJsonTreeReader::CJsonTreeReader(const char* begin, const char* end)
    : m_begin(begin), m_p(begin), m_end(end)
{
}

HSharedPtr CJsonTreeReader::read(bool& emptyRoot)
{
    // Cleared first, so that it stays false on every refusal; it turns true only along with a
    // non-null root, as for "{}".
    emptyRoot = false;
    if (!skipBlanks())
        return HSharedPtr();
    if (m_p >= m_end) {
        fail(QStringLiteral("no value in the text"));
        return HSharedPtr();
    }
    if (*m_p != '{') {
        fail(QStringLiteral("the top-level value is not an object"));
        return HSharedPtr();
    }
    // The root counts as a value too, so its members start from a total of one.
    if (!countNode())
        return HSharedPtr();
    bool plain = true;
    const HSharedPtr root = newObject(QStringLiteral("anonymous"), plain);
    // Told from the text, not from the tree: {"":1} has a member that no tree can hold.
    bool hadMembers = false;
    // The root is level 1. On failure the only reference held here goes out of scope and no
    // partial tree reaches the caller.
    if (!readObject(*root, plain, 1, &hadMembers) || !skipBlanks())
        return HSharedPtr();
    if (m_p != m_end) {
        fail(QStringLiteral("content after the root object"));
        return HSharedPtr();
    }
    emptyRoot = !hadMembers;
    return root;
}

bool CJsonTreeReader::fail(const QString& cause)
{
    // The first cause is kept with the cursor's offset at that moment. Readers of strings and
    // numbers fail with the cursor on the first byte of their token, so the offset names its
    // start. The constant false lets callers return the result directly.
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1 (at byte %2)").arg(cause).arg(qlonglong(m_p - m_begin));
    return false;
}

bool CJsonTreeReader::refuse(const QString& cause)
{
    m_overLimit = true;
    return fail(cause);
}

bool CJsonTreeReader::countNode()
{
    // Incremented before the comparison: exactly m_maxNodes values pass and the next one is
    // refused.
    if (++m_nodes <= CHIntent::m_maxNodes)
        return true;
    return refuse(QStringLiteral("more than %1 values").arg(CHIntent::m_maxNodes));
}

bool CJsonTreeReader::chargeText(qint64 bytes)
{
    // Whole division, made for each text on its own: one shorter than m_textCharsPerNode adds
    // nothing. Callers charge before they decode, so a text over the limit is refused before its
    // QString is allocated.
    m_nodes += bytes / CHIntent::m_textCharsPerNode;
    if (m_nodes <= CHIntent::m_maxNodes)
        return true;
    return refuse(QStringLiteral("more than %1 values").arg(CHIntent::m_maxNodes));
}

bool CJsonTreeReader::skipBlanks()
{
    // True also at the end of the text, so callers must compare m_p with m_end before they look at
    // a byte. Only an unclosed comment gives false.
    while (m_p < m_end) {
        const char c = *m_p;
        if (isBlank(c)) {
            ++m_p;
            continue;
        }
        if (c != '/' || m_end - m_p < 2)
            return true;
        if (m_p[1] == '/') {
            m_p += 2;
            // The line end is left for the outer loop, which takes it as a blank. The end of the
            // text closes such a comment as well.
            while (m_p < m_end && *m_p != '\n' && *m_p != '\r')
                ++m_p;
        } else if (m_p[1] == '*') {
            const char* p = m_p + 2;
            while (p + 1 < m_end && !(p[0] == '*' && p[1] == '/'))
                ++p;
            if (p + 1 >= m_end)
                return fail(QStringLiteral("a comment is not closed"));
            m_p = p + 2;
        } else {
            // A slash that opens no comment is not an error here; it stays under the cursor and
            // the caller refuses it as an unexpected character.
            return true;
        }
    }
    return true;
}

bool CJsonTreeReader::expect(char c, const char* what)
{
    if (m_p < m_end && *m_p == c) {
        ++m_p;
        return true;
    }
    return fail(QStringLiteral("%1 expected").arg(QLatin1String(what)));
}

HSharedPtr CJsonTreeReader::newObject(const QString& name, bool& plain) const
{
    // A registered class name gives an instance of that class, with its declared members.
    plain = !CHIntent::isClassRegistered(name);
    // plain goes on to readObject(), which removes an earlier member of the same name only from
    // plain objects.
    if (!plain)
        return HSharedPtr(CHIntent::factory(name, true));
    // One allocation for the object and its reference count.
    return HSharedPtr::create(name);
}

bool CJsonTreeReader::readObject(CHIntent& object, bool plain, int depth, bool* hadMembers)
{
    // Objects and arrays recurse on the call stack, so this limit bounds stack use as well as the
    // depth of the tree.
    if (depth > CHIntent::m_maxNestingDepth)
        return refuse(QStringLiteral("nested deeper than %1 levels").arg(CHIntent::m_maxNestingDepth));
    // The caller has already seen the brace under the cursor; it is not checked again.
    ++m_p; // '{'
    if (!skipBlanks())
        return false;
    // A closing brace is taken here or after a complete member, not after a comma: {"a":1,} fails
    // at the next turn of the loop, which insists on a quote.
    if (m_p < m_end && *m_p == '}') {
        ++m_p;
        return true;
    }
    if (hadMembers)
        *hadMembers = true;
    QString name;
    while (true) {
        if (m_p >= m_end || *m_p != '"')
            return fail(QStringLiteral("a member name expected"));
        if (!readName(name) || !skipBlanks() || !expect(':', "':' after a member name") || !skipBlanks())
            return false;
        // Of a key given twice the last value counts, as it always has. A declared member of a
        // record class keeps its kind, so there the later value only replaces one of that kind.
        if (plain && object.pr_findMember(name))
            object.removeMember(name);
        if (!readMember(object, name, depth) || !skipBlanks())
            return false;
        if (m_p < m_end && *m_p == ',') {
            ++m_p;
            if (!skipBlanks())
                return false;
            continue;
        }
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        return fail(QStringLiteral("',' or '}' expected after a member"));
    }
}

bool CJsonTreeReader::readMember(CHIntent& object, const QString& name, int depth)
{
    // The text may end right after the colon, and the switch below reads *m_p.
    if (m_p >= m_end)
        return fail(QStringLiteral("a value expected"));
    // Counted before anything is built for the value. Array items do not pass through here;
    // readArray() counts them itself.
    if (!countNode())
        return false;
    switch (*m_p) {
    case '{': {
        bool plain = true;
        // The member's name doubles as the class name looked up for the child. The child is
        // attached only once it has been read in full.
        const HSharedPtr child = newObject(name, plain);
        if (!readObject(*child, plain, depth + 1))
            return false;
        CHIntentTreeBuilder::setChild(object, name, child);
        return true;
    }
    case '[':
        // An array takes up a level like an object: in {"a":[{}]} the root is level 1, the array 2
        // and the inner object 3.
        return readArray(object, name, depth + 1);
    case '"': {
        QString text;
        if (!readString(text))
            return false;
        object.amm(name, text);
        return true;
    }
    case 't':
        if (!readLiteral("true", 4))
            return false;
        object.amm(name, true);
        return true;
    case 'f':
        if (!readLiteral("false", 5))
            return false;
        object.amm(name, false);
        return true;
    case 'n':
        // null stands for an empty object of no class.
        if (!readLiteral("null", 4))
            return false;
        CHIntentTreeBuilder::setChild(object, name, HSharedPtr::create());
        return true;
    default:
        break;
    }
    // Whatever starts no other kind of value lands here, and readNumber() refuses it with "a value
    // expected" if it finds no digit.
    Number number;
    if (!readNumber(number))
        return false;
    // Integers beyond 64 bits signed become doubles.
    if (number.kind == Number::Signed)
        object.amm(name, number.integer);
    else
        object.amm(name, number.toDouble());
    return true;
}

bool CJsonTreeReader::readArray(CHIntent& object, const QString& name, int depth)
{
    if (depth > CHIntent::m_maxNestingDepth)
        return refuse(QStringLiteral("nested deeper than %1 levels").arg(CHIntent::m_maxNestingDepth));
    ++m_p; // '['
    if (!skipBlanks())
        return false;
    // Which member the array becomes is known only at its end: numbers only give a list of
    // numbers, more objects than other items a list of children, anything else a list of texts.
    HIntentList children;
    QStringList texts;
    QVector<Number> numbers;
    bool numbersOnly = true;
    bool integral = true;
    // Run at every item that is not a number, but it acts only the first time: the numbers so far
    // move to texts in their order. [1,2,"a"] holds 1 and 2 as numbers until "a" arrives, and ends
    // as the texts "1", "2", "a".
    const auto notNumbersOnly = [&] {
        if (!numbersOnly)
            return;
        numbersOnly = false;
        for (const Number& number : qAsConst(numbers))
            texts.append(number.text());
        numbers = QVector<Number>();
    };
    const QString emptyText(QLatin1String(""));
    // At the end of the text this stays true, so that the loop reports the missing value instead
    // of taking the array as empty.
    bool more = m_p >= m_end || *m_p != ']';
    if (!more)
        ++m_p;
    while (more) {
        if (m_p >= m_end)
            return fail(QStringLiteral("a value expected in an array"));
        if (!countNode())
            return false;
        switch (*m_p) {
        case '{': {
            notNumbersOnly();
            bool plain = true;
            // Each object in the array bears the array's member name, so a registered name makes
            // every such item an instance of that class.
            const HSharedPtr child = newObject(name, plain);
            if (!readObject(*child, plain, depth + 1))
                return false;
            children.append(child);
            break;
        }
        case '[':
            // No member kind holds a list of lists: nested arrays are read and left out.
            notNumbersOnly();
            // The inner array leaves no item but has already ended numbersOnly: [1,[2]] becomes a
            // list of texts holding just "1".
            if (!skipArray(depth + 1))
                return false;
            break;
        case '"': {
            notNumbersOnly();
            QString text;
            if (!readString(text))
                return false;
            texts.append(text);
            break;
        }
        case 't':
        case 'f':
        case 'n': {
            notNumbersOnly();
            const bool isTrue = *m_p == 't';
            const bool isNull = *m_p == 'n';
            if (!(isTrue ? readLiteral("true", 4) : isNull ? readLiteral("null", 4) : readLiteral("false", 5)))
                return false;
            texts.append(isNull ? emptyText : isTrue ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        }
        default: {
            Number number;
            if (!readNumber(number))
                return false;
            if (numbersOnly) {
                // One unsigned or real item turns the whole list into doubles: [1,2.0] is stored
                // as 1.0 and 2.0.
                integral = integral && number.kind == Number::Signed;
                numbers.append(number);
            } else {
                texts.append(number.text());
            }
            break;
        }
        }
        if (!skipBlanks())
            return false;
        // After a comma the loop demands a value, so "[1,]" is refused when readNumber() meets the
        // bracket.
        if (m_p < m_end && *m_p == ',') {
            ++m_p;
            if (!skipBlanks())
                return false;
        } else if (m_p < m_end && *m_p == ']') {
            ++m_p;
            more = false;
        } else {
            return fail(QStringLiteral("',' or ']' expected after an item"));
        }
    }

    if (numbersOnly && !numbers.isEmpty()) {
        // A member that already holds doubles keeps that kind even if every item is an integer. In
        // a plain object readObject() has removed an earlier member of this name, so this concerns
        // objects of registered classes.
        const QVariant* existing = object.pr_findMember(name);
        if (integral && !(existing && existing->userType() == qMetaTypeId<DoubleList>())) {
            IntList list;
            list.reserve(numbers.size());
            for (const Number& number : qAsConst(numbers))
                list.append(number.integer);
            object.amm(name, list);
        } else {
            DoubleList list;
            list.reserve(numbers.size());
            for (const Number& number : qAsConst(numbers))
                list.append(number.toDouble());
            object.amm(name, list);
        }
    } else if (children.size() > texts.size()) {
        // The smaller group is lost: [{},{},"x"] has 2 objects against 1 text and keeps the
        // objects, while [{},"x"] is a tie and keeps only "x".
        CHIntentTreeBuilder::setChildren(object, name, children);
    } else {
        // Also the result for "[]": no numbers, and 0 children are not more than 0 texts, so the
        // member becomes an empty list of texts.
        object.amm(name, texts);
    }
    return true;
}

bool CJsonTreeReader::skipArray(int depth)
{
    // Read like any array, into a scratch object that is dropped: the items are checked and
    // counted all the same.
    CHIntent scratch;
    return readArray(scratch, QStringLiteral("dropped"), depth);
}

bool CJsonTreeReader::readName(QString& name)
{
    // The cursor stays on the opening quote until the name is complete, so readString() can start
    // afresh from the same place. Nothing has been charged by then, so the bytes are not counted
    // twice.
    const char* const begin = m_p + 1;
    const char* p = begin;
    while (p < m_end && *p != '"' && *p != '\\')
        ++p;
    if (p >= m_end || *p != '"')
        return readString(name); // escaped names are rare: not shared
    if (!chargeText(p - begin))
        return false;
    name = shared(m_names, begin, p);
    m_p = p + 1;
    return true;
}

QString CJsonTreeReader::shared(QHash<QByteArray, QString>& cache, const char* begin, const char* end)
{
    const int size = int(end - begin);
    // The look-up key only points into the text and costs no copy on a hit. The key inserted below
    // is a copy of its own, so the cache holds no pointers into the text.
    const auto cached = cache.constFind(QByteArray::fromRawData(begin, size));
    if (cached != cache.constEnd())
        return cached.value();
    const QString text = QString::fromUtf8(begin, size);
    // A full cache evicts nothing: names already in it are still shared, new ones are just
    // decoded.
    if (cache.size() < kCacheSize)
        cache.insert(QByteArray(begin, size), text);
    return text;
}

bool CJsonTreeReader::readString(QString& text)
{
    const char* const begin = m_p + 1;
    const char* p = begin;
    while (p < m_end && *p != '"' && *p != '\\')
        ++p;
    if (p >= m_end)
        return fail(QStringLiteral("a string is not closed"));
    if (*p == '"') {
        if (!chargeText(p - begin))
            return false;
        text = p - begin <= kShortTextBytes ? shared(m_shortTexts, begin, p) : QString::fromUtf8(begin, int(p - begin));
        m_p = p + 1;
        return true;
    }

    // Escapes: find the end first, so the text is allocated once at its final size at most.
    const char* close = p;
    // A backslash is stepped over with the byte after it, so an escaped quote does not end the
    // string, while the quote after an escaped backslash does.
    while (close < m_end && *close != '"')
        close += *close == '\\' ? 2 : 1;
    if (close >= m_end)
        return fail(QStringLiteral("a string is not closed"));
    if (!chargeText(close - begin))
        return false;
    QString out;
    // Decoding never yields more UTF-16 units than there were bytes: \n turns 2 bytes into 1 unit,
    // a surrogate pair 12 into 2.
    out.reserve(int(close - begin));
    const char* run = begin;
    // run marks the first raw byte not yet appended; each escape flushes up to itself and moves
    // run past itself. For ab\ncd that appends "ab", a line feed and, after the loop, "cd".
    while (p < close) {
        if (*p != '\\') {
            ++p;
            continue;
        }
        appendUtf8(out, run, p);
        // Still inside the string: the search for close stepped over whole pairs, so close is
        // never the byte after a backslash.
        const char escape = p[1];
        p += 2;
        switch (escape) {
        case '"':
        case '\\':
        case '/':
            out.append(QLatin1Char(escape));
            break;
        case 'b':
            out.append(QLatin1Char('\b'));
            break;
        case 'f':
            out.append(QLatin1Char('\f'));
            break;
        case 'n':
            out.append(QLatin1Char('\n'));
            break;
        case 'r':
            out.append(QLatin1Char('\r'));
            break;
        case 't':
            out.append(QLatin1Char('\t'));
            break;
        case 'u': {
            const int unit = hexQuad(p, close);
            if (unit < 0)
                return fail(QStringLiteral("a \\u escape needs four hex digits"));
            p += 4;
            if (QChar::isHighSurrogate(uint(unit))) {
                // The second half must follow as an escape of its own.
                const int low = close - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hexQuad(p + 2, close) : -1;
                if (low < 0 || !QChar::isLowSurrogate(uint(low)))
                    return fail(QStringLiteral("a UTF-16 surrogate pair is not complete"));
                out.append(QChar(ushort(unit)));
                out.append(QChar(ushort(low)));
                p += 6;
            } else if (QChar::isLowSurrogate(uint(unit))) {
                // A low half with no high half before it is replaced, not refused, unlike a high
                // half left alone.
                out.append(QChar(QChar::ReplacementCharacter));
            } else {
                out.append(QChar(ushort(unit)));
            }
            break;
        }
        default:
            return fail(QStringLiteral("a bad escape sequence in a string"));
        }
        run = p;
    }
    appendUtf8(out, run, close);
    text = out;
    // The cursor and the caller's text change only after the whole string has decoded.
    m_p = close + 1;
    return true;
}

bool CJsonTreeReader::readNumber(Number& number)
{
    const char* const start = m_p;
    const char* p = m_p;
    // Needs at least one byte at the cursor; both callers have already switched on it. A leading
    // plus is not taken, so it ends as "a value expected".
    const bool negative = *p == '-';
    if (negative)
        ++p;
    const char* const digits = p;
    while (p < m_end && isDigit(*p))
        ++p;
    if (p == digits)
        return fail(QStringLiteral("a value expected"));
    const char* const digitsEnd = p;
    bool integer = true;
    // "1." has always been read as 1.0; leading zeros ("01") have always been taken too.
    if (p < m_end && *p == '.') {
        integer = false;
        ++p;
        while (p < m_end && isDigit(*p))
            ++p;
    }
    if (p < m_end && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        if (p < m_end && (*p == '+' || *p == '-'))
            ++p;
        const char* const exponent = p;
        while (p < m_end && isDigit(*p))
            ++p;
        if (p == exponent)
            return fail(QStringLiteral("a digit expected in an exponent"));
    }
    m_p = p;

    if (integer) {
        constexpr qulonglong kMax = std::numeric_limits<qulonglong>::max();
        qulonglong value = 0;
        bool fits = true;
        for (const char* q = digits; q < digitsEnd && fits; ++q) {
            const unsigned digit = unsigned(*q - '0');
            // Tests value * 10 + digit <= kMax without computing it. With value
            // 1844674407370955161 a digit of 5 fits exactly, while 6 lowers the bound to
            // 1844674407370955160 and fails. The product may then wrap, but value is not used once
            // fits is false.
            fits = value <= (kMax - digit) / 10;
            value = value * 10 + digit;
        }
        constexpr qulonglong kSignedMax = qulonglong(std::numeric_limits<qlonglong>::max());
        // The negative side reaches one further, to 9223372036854775808, which has no positive
        // qlonglong to negate and so is given as min() directly. -9223372036854775809 goes on to
        // become a double.
        if (fits && negative && value <= kSignedMax + 1) {
            number.kind = Number::Signed;
            number.integer = value == kSignedMax + 1 ? std::numeric_limits<qlonglong>::min() : -qlonglong(value);
            return true;
        }
        if (fits && !negative) {
            // kind decides which field counts: 9223372036854775807 is Signed, one more is Unsigned
            // and is then read from unsignedInteger only.
            number.kind = value <= kSignedMax ? Number::Signed : Number::Unsigned;
            number.integer = qlonglong(value);
            number.unsignedInteger = value;
            return true;
        }
    }
    // Outside 64 bits, or with a fraction or exponent: a double. Below the range of doubles the
    // value is zero; past it there is no value, and the text is refused as it always was.
    number.kind = Number::Real;
    // Converts the bytes in place, sign included. Overflow is told by the infinite result, not by
    // the omitted success flag: 1e400 is refused.
    number.real = QByteArray::fromRawData(start, int(p - start)).toDouble(nullptr);
    if (std::isinf(number.real)) {
        // The cursor had already passed the number; it goes back so that the error names the
        // number's first byte.
        m_p = start;
        return fail(QStringLiteral("a number out of range"));
    }
    return true;
}

bool CJsonTreeReader::readLiteral(const char* word, int size)
{
    // The length is checked first, so the comparison stays within the text. Only the word itself
    // is matched: "truex" passes here and fails in the caller, which wants a comma or a closing
    // bracket next.
    if (m_end - m_p < size || qstrncmp(m_p, word, uint(size)) != 0)
        return fail(QStringLiteral("a value expected"));
    m_p += size;
    return true;
}
