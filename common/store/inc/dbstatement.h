#ifndef KYTESXI_DBSTATEMENT_H
#define KYTESXI_DBSTATEMENT_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <memory>

struct sqlite3_stmt;
class CDBConnection;

// One prepared statement of a connection. Used only by the thread that holds the connection;
// created and deleted through CDBConnection, which owns it.
class CDBStatement
{
public:
    CDBStatement();
    CDBStatement(const QString& sql, CDBConnection* connection);
    ~CDBStatement();

    // Prepares the SQL on the connection's handle; true when SQLite accepted it.
    [[nodiscard]] bool init();

    // Parameters are numbered from 1, as SQLite numbers them. Text given as bytes and blobs are
    // copied by SQLite at once; a QString's UTF-8 is kept by the statement, which SQLite reads
    // in place, until the parameter is bound again or the statement is rewound. A failed bind
    // is final: every later bind and the execution fail with its code.
    [[nodiscard]] bool bindInt(int index, int value);
    [[nodiscard]] bool bindInt64(int index, long long value);
    [[nodiscard]] bool bindDouble(int index, double value);
    [[nodiscard]] bool bindText(int index, const char* data, int length);
    [[nodiscard]] bool bindText(int index, const QString& text);
    // A text that lives as long as the program (a literal): SQLite reads it in place.
    [[nodiscard]] bool bindStaticText(int index, const char* literal, int length);
    [[nodiscard]] bool bindBLOB(int index, const void* data, int length);
    [[nodiscard]] bool bindNull(int index);
    // Binds a text, an integer, a double, a bool (as "TRUE"/"FALSE") or a null.
    [[nodiscard]] bool bindVariant(int index, const QVariant& value);
    // Binds values to the parameters 1, 2, ... in order.
    [[nodiscard]] bool bindAll(const QVariantList& values);
    // SQLite's index of a named parameter (":name" as written), 0 when there is none.
    [[nodiscard]] int bindParameterIndex(const QString& name);

    // Runs the statement to its first result row, waiting out a busy or locked database for at
    // most the connection's bound, cut by the calling thread's deadline when one is set. Runs once; further rows come from nextRow().
    [[nodiscard]] bool execute();
    [[nodiscard]] bool nextRow();

    [[nodiscard]] int numColumns() const;
    [[nodiscard]] int getStatus() const;
    [[nodiscard]] int columnType(int column) const;
    QString columnName(int column) const;
    // Column names of the result, read once and kept while the prepared form stays the same
    // (SQLite prepares a statement anew after a schema change, and "*" may then name more).
    const QStringList& columnNames();
    // What a caller derives from the result columns (how to read them), kept and dropped with
    // the column names.
    const QVariant& columnLayout();
    void setColumnLayout(const QVariant& layout);
    QString getText(int column, bool& ok) const;
    [[nodiscard]] int getInt(int column, bool& ok) const;
    [[nodiscard]] long long getInt64(int column, bool& ok) const;
    double getDouble(int column, bool& ok) const;
    QByteArray getBLOB(int column, bool& ok) const;

    QString getStatusMsg() const;
    void printStatusMsg(const QString& caller) const;

    // Makes the statement ready to run again with new values; the prepared form stays.
    [[nodiscard]] bool rewind();
    // Rows changed by the last INSERT, UPDATE or DELETE on the connection.
    [[nodiscard]] int changes() const;

    [[nodiscard]] int getId() const { return m_id; }
    void setId(int id) { m_id = id; }
    QByteArray getSql() const { return m_sql; }
    const QString& getSqlText() const { return m_sqlText; }
    CDBConnection* getConnection() const { return mp_connection; }

    // Table and column names go into SQL text only through this: a double-quoted identifier
    // with any double quote inside it doubled.
    static QString quoteIdentifier(const QString& name);

private:
    Q_DISABLE_COPY(CDBStatement)

    struct CStatementFinalizer
    {
        void operator()(sqlite3_stmt* statement) const;
    };

    [[nodiscard]] bool pr_bindResult(int result);
    [[nodiscard]] bool pr_hasColumn(int column) const;
    // Records an error the connection cannot recover from, so the pool drops it.
    void pr_noteFailure() const;

    QByteArray m_sql;
    QString m_sqlText;
    // The UTF-8 of each text parameter bound from a QString, by index - 1: SQLite reads it in
    // place, so it lives until the parameter is bound again or the bindings are cleared. The
    // buffers are used again by the next run; m_textBound tells which SQLite points at now.
    QVector<QByteArray> m_boundTexts;
    QVector<bool> m_textBound;
    std::unique_ptr<sqlite3_stmt, CStatementFinalizer> mp_statement; // owned
    CDBConnection* mp_connection = nullptr;                           // not owned
    int m_id = 0;
    int m_status = 0;
    int m_columnCount = 0;
    bool pr_layoutIsCurrent();

    QStringList m_columnNames;
    QVariant m_columnLayout;
    bool m_columnNamesRead = false;
    int m_prepareCount = 0;
};

#endif
