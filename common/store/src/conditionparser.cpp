/*
 * Turns a filter text into a marked-up form and collects its braced values, by recursive descent
 * over one string. start() drives the grammar: each rule looks ahead, consumes what it matches and
 * appends the translation to m_result, while m_position and m_depth carry the state between rules.
 * For example, age >= {18} and (name like {Jo Do}) becomes age|$|>=|$|"18" AND (
 * name|$|like|$|"Jo%20Do" ), with 18 and Jo Do as values. Errors travel as CParserException and
 * end in start(), so getValues() is meaningful only after start() has succeeded.
 */
#include "conditionparser.h"

#include "storelog.h"
namespace {

const QString kMarker = QStringLiteral("|$|");

// ASCII only. The dot admits qualified names and decimals such as 3.5; a minus sign is not
// included, so a negative number has to be written in braces, as {-5}.
bool isIdentChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_';
}

} // namespace

CConditionParser::CConditionParser() = default;

// Trimming also removes outer line breaks, which SPACE() would not skip, and keeps a trailing
// blank from ending the result with a space.
CConditionParser::CConditionParser(const QString& condition)
    : m_condition(condition.trimmed())
{
}

CConditionParser::~CConditionParser() = default;

// Always throws, so the rules that end with this call need no return after it.
void CConditionParser::pr_fail(const char* message) const
{
    throw CParserException(QLatin1String(message) + m_condition.left(m_position));
}

bool CConditionParser::pr_isNext(char c, int n) const
{
    return lookAhead(n) == QLatin1Char(c);
}

QChar CConditionParser::readNext()
{
    if (m_position + 1 >= m_condition.size())
        return QChar(0);
    ++m_position;
    return m_condition.at(m_position);
}

// Relative to the last character read: 1 is the next one. Outside the text it gives a null
// character, which no rule matches, so loops stop at the end by themselves.
QChar CConditionParser::lookAhead(int n) const
{
    const int index = m_position + n;
    if (index < 0 || index >= m_condition.size())
        return QChar(0);
    return m_condition.at(index);
}

// Before anything was read there is no current character.
QChar CConditionParser::current() const
{
    if (m_position < 0 || m_position >= m_condition.size())
        return QChar(0);
    return m_condition.at(m_position);
}

bool CConditionParser::SPACE()
{
    bool consumed = false;
    while (pr_isNext(' ') || pr_isNext('\t')) {
        readNext();
        consumed = true;
    }
    return consumed;
}

bool CConditionParser::LPARENTHSES()
{
    if (!pr_isNext('('))
        return false;
    readNext();
    m_result += QStringLiteral("( ");
    ++m_depth;
    return true;
}

bool CConditionParser::RPARENTHSES()
{
    if (!pr_isNext(')'))
        return false;
    readNext();
    m_result += QStringLiteral(" )");
    --m_depth;
    // Checked at every closing parenthesis, because a final count of zero would also accept ")(".
    if (m_depth < 0)
        pr_fail("Error parsing, additional parenthese  ");
    return true;
}

bool CConditionParser::LFLOWERB()
{
    if (!pr_isNext('{'))
        return false;
    readNext();
    m_result += QLatin1Char('"');
    return true;
}

bool CConditionParser::RFLOWERB()
{
    if (!pr_isNext('}'))
        return false;
    readNext();
    m_result += QLatin1Char('"');
    return true;
}

bool CConditionParser::ident()
{
    if (!isIdentChar(lookAhead(1)))
        return false;
    while (isIdentChar(lookAhead(1)))
        m_result += readNext();
    return true;
}

bool CConditionParser::value()
{
    if (!LFLOWERB())
        return false;
    QString raw;
    for (;;) {
        const QChar next = lookAhead(1);
        // The opening brace is already consumed here, but rhs() cannot mistake the rest for an
        // ident: the next character is the end or a brace, so ident() refuses and the parse fails.
        // Empty braces end the same way.
        if (next.isNull() || next == QLatin1Char('{'))
            return false;
        if (next == QLatin1Char('}'))
            break;
        readNext();
        raw += next;
        // Only the result is encoded; m_values gets the raw text. Spaces left in the result
        // therefore separate parts and never belong to a value.
        if (next == QLatin1Char(' '))
            m_result += QStringLiteral("%20");
        else
            m_result += next;
    }
    if (raw.isEmpty())
        return false;
    RFLOWERB();
    m_values.append(raw);
    return true;
}

bool CConditionParser::LT()
{
    // Leaves "<=" and "<>" to LTE() and NEQ(), so the order of the tests in operatar() does not
    // matter.
    if (!pr_isNext('<') || pr_isNext('=', 2) || pr_isNext('>', 2))
        return false;
    m_result += readNext();
    return true;
}

bool CConditionParser::GT()
{
    if (!pr_isNext('>') || pr_isNext('=', 2))
        return false;
    m_result += readNext();
    return true;
}

bool CConditionParser::EQ()
{
    if (!pr_isNext('='))
        return false;
    m_result += readNext();
    if (pr_isNext('='))
        m_result += readNext();
    return true;
}

bool CConditionParser::LTE()
{
    if (!pr_isNext('<') || !pr_isNext('=', 2))
        return false;
    m_result += readNext();
    m_result += readNext();
    return true;
}

bool CConditionParser::GTE()
{
    if (!pr_isNext('>') || !pr_isNext('=', 2))
        return false;
    m_result += readNext();
    m_result += readNext();
    return true;
}

bool CConditionParser::NEQ()
{
    if (!((pr_isNext('!') && pr_isNext('=', 2)) || (pr_isNext('<') && pr_isNext('>', 2))))
        return false;
    m_result += readNext();
    m_result += readNext();
    return true;
}

bool CConditionParser::LIKE()
{
    // A mismatch can leave letters already consumed. That is harmless only because LIKE() is the
    // last alternative and operatar() then throws.
    for (const char letter : {'l', 'i', 'k', 'e'}) {
        const QChar next = lookAhead(1);
        if (next.toLower() != QLatin1Char(letter))
            return false;
        m_result += readNext();
    }
    return true;
}

bool CConditionParser::operatar()
{
    if (LT() || GT() || EQ() || LTE() || GTE() || NEQ() || LIKE())
        return true;
    pr_fail("Error parsing operator at ");
}

bool CConditionParser::lhs()
{
    if (ident())
        return true;
    pr_fail("Error parsing ident at ");
}

bool CConditionParser::rhs()
{
    if (value() || ident())
        return true;
    pr_fail("Error parsing ident/value at ");
}

bool CConditionParser::condition()
{
    SPACE();
    lhs();
    SPACE();
    m_result += kMarker;
    operatar();
    m_result += kMarker;
    SPACE();
    return rhs();
}

bool CConditionParser::stringOperator()
{
    // The end of the text is the one normal way to get false; anything other than "and" or "or"
    // throws.
    const QChar first = lookAhead(1);
    if (first.isNull())
        return false;
    const char* word = nullptr;
    if (first.toLower() == QLatin1Char('a'))
        word = "and";
    else if (first.toLower() == QLatin1Char('o'))
        word = "or";
    else
        pr_fail("Error parsing string operator at ");
    for (const char* letter = word; *letter; ++letter) {
        if (lookAhead(1).toLower() != QLatin1Char(*letter))
            pr_fail("Error parsing string operator at ");
        m_result += readNext().toUpper();
    }
    return true;
}

// Meant for one call per object: position and result are not reset, so a second call finds no
// ident and returns a null string.
QString CConditionParser::start()
{
    try {
        for (;;) {
            bool blankBeforeJoiner = false;
            for (;;) {
                const bool opened = LPARENTHSES();
                const bool blank = SPACE();
                if (!opened && !blank)
                    break;
            }
            condition();
            for (;;) {
                const bool closed = RPARENTHSES();
                const bool blank = SPACE();
                if (!closed && !blank)
                    break;
                // The last pass that consumed something decides, so only a blank directly before
                // the joiner counts: "{1} )and" leaves this false.
                blankBeforeJoiner = blank;
            }
            if (blankBeforeJoiner)
                m_result += QLatin1Char(' ');
            if (!stringOperator())
                break;
            if (!blankBeforeJoiner || !SPACE())
                pr_fail("Error parsing, expecting a space at ");
            m_result += QLatin1Char(' ');
        }
        if (m_depth != 0)
            pr_fail("Error parsing, expecting a ) at ");
        return m_result;
    } catch (const CParserException& error) {
        STORE_LOG_ERROR(error.m_message);
        // Drops values gathered before the error, so a failed parse leaves neither text nor
        // values.
        m_values.clear();
        return QString();
    }
}

QStringList CConditionParser::getValues() const
{
    return m_values;
}
