#ifndef KYTESXI_CONDITIONPARSER_H
#define KYTESXI_CONDITIONPARSER_H

#include <QChar>
#include <QString>
#include <QStringList>

#include <exception>

// Raised by the recognisers of CConditionParser and caught by its start(); it never leaves the
// parser.
class CParserException : public std::exception
{
public:
    explicit CParserException(const QString& message)
        : m_message(message)
    {
    }
    ~CParserException() override = default;

    QString m_message;
};

// Checks one condition of the store's condition language ("node_id = {esx 1} AND ( state >=
// {3} OR flag != {true} )") and rewrites it into the marked condition: comparisons as single
// tokens "left|$|op|$|right", values between double quotes with blanks written as "%20",
// joiners in upper case. The values themselves, verbatim, are kept apart in the order they
// appear, so that the query builders bind them instead of reading them back from the text.
// One object parses one condition, on any thread.
class CConditionParser
{
public:
    CConditionParser();
    explicit CConditionParser(const QString& condition);
    virtual ~CConditionParser();

    // The marked condition, or an empty text after printing why the condition is not valid.
    QString start();
    // The braced values of the condition as written, in order; valid after start() succeeded.
    QStringList getValues() const;

    QChar readNext();
    QChar lookAhead(int n) const;
    QChar current() const;

    bool SPACE();
    bool LPARENTHSES();
    bool RPARENTHSES();
    bool LFLOWERB();
    bool RFLOWERB();
    bool ident();
    bool value();
    bool LT();
    bool GT();
    bool EQ();
    bool LTE();
    bool GTE();
    bool NEQ();
    bool LIKE();
    bool operatar();
    bool lhs();
    bool rhs();
    bool condition();
    bool stringOperator();

private:
    Q_DISABLE_COPY(CConditionParser)

    [[noreturn]] void pr_fail(const char* message) const;
    bool pr_isNext(char c, int n = 1) const;

    int m_position = -1;
    int m_depth = 0;
    QString m_result;
    QString m_condition;
    QStringList m_values;
};

#endif
