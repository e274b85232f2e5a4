#ifndef KYTESXI_HINTENT_H
#define KYTESXI_HINTENT_H

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <string>

#include "membertable.h"
#include "recordmembers.h"

class CHIntent;
// Records in the database: the connection layer the persistence operations run on.
class CDBConnection;
class CDBStatement;

typedef QSharedPointer<CHIntent> HSharedPtr;
typedef QList<HSharedPtr> HIntentList;
typedef QList<qlonglong> IntList;
typedef QList<double> DoubleList;
typedef QList<bool> BoolList;

Q_DECLARE_METATYPE(HSharedPtr)
Q_DECLARE_METATYPE(HIntentList)
Q_DECLARE_METATYPE(IntList)
Q_DECLARE_METATYPE(DoubleList)
Q_DECLARE_METATYPE(BoolList)

// Used by the JSON and XML forms only; their users include the Qt and jsoncpp headers themselves.
class QXmlStreamReader;
class QXmlStreamWriter;
namespace Json {
class Value;
}

// Values a getter hands back with ok false; callers compare against them, so they never move.
constexpr qlonglong HINTENT_BAD_LONGLONG = -3276890;
constexpr double HINTENT_BAD_DOUBLE = -65335.0;
constexpr qlonglong HINTENT_BAD_LIST_INT = -32768;

// The universal data carrier: a named tree of typed members (scalars, value lists, one child or a
// list of children). Not a QObject and not locked: one thread uses a tree at a time, and trees
// travel between threads as HSharedPtr.
class CHIntent
{
public:
    CHIntent();
    explicit CHIntent(const QString& name);
    CHIntent(const CHIntent& other);

    // The virtual operations keep this order: record classes and their callers rely on one shape.
    virtual CHIntent& operator=(const CHIntent& other);
    virtual ~CHIntent();
    virtual CHIntent* clone() const;
    virtual CHIntent* instance() const;
    [[nodiscard]] virtual int save(int attachableId, const QString& attachableType);
    [[nodiscard]] virtual int update(bool write);
    [[nodiscard]] virtual bool remove();
    // Saves (new records) or updates (stored ones) every record of the list, each with its
    // children, in one transaction, so that a pass over many records pays for one commit: all
    // of them are stored, or none is (the transaction rolls back and every record gets its
    // identity members back). The commit counts as one write of `writer`, the record class the
    // write-failure seam and the logs name. With keyMember, a record without a row of its own
    // is written over the stored row whose keyMember holds the same value (the first by h_id;
    // it takes that row's identity members), and inserted when there is none. False when the
    // list holds a null or a non-record object, or any step fails.
    [[nodiscard]] static bool saveAll(const QList<CHIntent*>& records, const QString& writer,
                                      const QString& keyMember = QString());
    // Writes one text member of the stored row of a record class whose keyMember holds keyValue
    // (the first by h_id, the row a keyed save writes over) and nothing else of it: one UPDATE of
    // one column in a transaction of its own, committed as one write of className. For a value
    // that must be on disk before something else happens, where rewriting the whole row would
    // cost the same commit many times over. 1 written; 0 no such row (nothing written, not
    // logged); -1 the write failed or the class has no such text members (logged). With synced
    // false the commit does not wait for the disk: it stays in the write-ahead log, which the next
    // commit that waits (or a checkpoint) syncs with it, in order; a crash of the machine, not of
    // the process, may lose it. For a value whose loss costs only work done again.
    [[nodiscard]] static int writeMemberOfRow(const QString& className, const QString& keyMember,
                                              const QString& keyValue, const QString& member, const QString& value,
                                              bool synced = true);
    virtual void readLock();
    virtual void writeLock();
    virtual void unlock();
    [[nodiscard]] virtual bool tryWritelock();
    [[nodiscard]] virtual bool tryReadlock();

    // Deep copy of other's name, record flag, keys, parent and members into this object.
    void copyHIntent(const CHIntent& other);

    // Identity and keys.
    QString getName() const;
    void setName(const QString& name);
    CHIntent* getParent() const;
    void setParent(CHIntent* parent);
    QStringList getPrimaryKey() const;
    bool addPrimaryKey(const QString& name);
    // A scalar member that the service searches by value in a table that keeps growing: the
    // schema gives it an index of its own, so a search reads only the matching rows rather
    // than every stored row (and every large text before the member in it).
    QStringList getSearchIndexes() const;
    bool addSearchIndex(const QString& name);
    bool isActiveRecord() const;

    // Member table: name to value. A value never moves while the member exists, so a pointer
    // from pr_findMember stays valid until that member is removed or converted; the table keeps
    // all its members in a few blocks rather than a heap block per member.
    typedef CMemberTable MemberTable;
    QVariant* pr_findMember(const QString& name) const;
    bool hasMember(const QString& name) const;
    int type(const QString& name) const;
    QStringList getMemberList() const;
    int memberCount() const { return m_members.size(); }
    // Room for this many members before the table grows: a class that adds dozens of members
    // in its constructor makes its table once instead of growing it step by step.
    void reserveMembers(int count) { m_members.reserve(count); }
    bool removeMember(const QString& name);
    void clearHIntent();
    [[nodiscard]] bool changeMemberToType(const QString& name, int typeId);

    // Scalar getters: ok tells whether the result is a real value.
    QString getStringMember(const QString& name, bool& ok) const;
    qlonglong getqlonglongMember(const QString& name, bool& ok) const;
    int getintMember(const QString& name, bool& ok) const;
    double getdoubleMember(const QString& name, bool& ok) const;
    bool getboolMember(const QString& name, bool& ok) const;
    QString gs(const QString& name, bool& ok) const { return getStringMember(name, ok); }
    qlonglong gll(const QString& name, bool& ok) const { return getqlonglongMember(name, ok); }
    int gi(const QString& name, bool& ok) const { return getintMember(name, ok); }
    double gd(const QString& name, bool& ok) const { return getdoubleMember(name, ok); }
    bool gb(const QString& name, bool& ok) const { return getboolMember(name, ok); }

    // Whole-member getters: exact kind only, no conversion.
    QStringList getStringListMember(const QString& name, bool& ok) const;
    IntList getIntListMember(const QString& name, bool& ok) const;
    DoubleList getDoubleListMember(const QString& name, bool& ok) const;
    BoolList getBoolListMember(const QString& name, bool& ok) const;
    HIntentList getHIntentListMember(const QString& name, bool& ok) const;
    HSharedPtr getHIntentMember(const QString& name, bool& ok) const;
    QStringList gsl(const QString& name, bool& ok) const { return getStringListMember(name, ok); }
    IntList gil(const QString& name, bool& ok) const { return getIntListMember(name, ok); }
    DoubleList gdl(const QString& name, bool& ok) const { return getDoubleListMember(name, ok); }
    BoolList gbl(const QString& name, bool& ok) const { return getBoolListMember(name, ok); }
    HIntentList ghl(const QString& name, bool& ok) const { return getHIntentListMember(name, ok); }
    HSharedPtr gh(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }
    HSharedPtr ghsw(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }
    HSharedPtr ghsr(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }

    // Element getters: ok only for the right kind and 0 <= index < count.
    QString gslAt(const QString& name, qlonglong index, bool& ok) const;
    qlonglong gilAt(const QString& name, qlonglong index, bool& ok) const;
    double gdlAt(const QString& name, qlonglong index, bool& ok) const;
    bool gblAt(const QString& name, qlonglong index, bool& ok) const;
    HSharedPtr ghlAt(const QString& name, qlonglong index, bool& ok) const;
    HSharedPtr ghlAtsw(const QString& name, qlonglong index, bool& ok) const { return ghlAt(name, index, ok); }
    HSharedPtr ghlAtsr(const QString& name, qlonglong index, bool& ok) const { return ghlAt(name, index, ok); }

    // Setters: create a member or replace one of the same kind; another kind is refused.
    // Children are stored as copies; asNewRecord resets the copy's record members.
    bool addModifyMember(const QString& name, const QString& value);
    bool addModifyMember(const QString& name, const char* value);
    bool addModifyMember(const QString& name, const std::string& value);
    bool addModifyMember(const QString& name, bool value);
    bool addModifyMember(const QString& name, int value);
    bool addModifyMember(const QString& name, qlonglong value);
    bool addModifyMember(const QString& name, double value);
    bool addModifyMember(const QString& name, const QStringList& value);
    bool addModifyMember(const QString& name, const IntList& value);
    bool addModifyMember(const QString& name, const DoubleList& value);
    bool addModifyMember(const QString& name, const BoolList& value);
    bool addModifyMember(const QString& name, const CHIntent* child, bool asNewRecord);
    bool addModifyMember(const QString& name, HSharedPtr child, bool asNewRecord);
    bool addModifyMember(const QString& name, const HIntentList& children, bool asNewRecord);
    // Without these a child pointer would silently pick the bool overload.
    bool addModifyMember(const QString& name, const CHIntent* child) = delete;
    bool addModifyMember(const QString& name, HSharedPtr child) = delete;

    bool amm(const QString& name, const QString& value) { return addModifyMember(name, value); }
    bool amm(const QString& name, const char* value) { return addModifyMember(name, value); }
    bool amm(const QString& name, const std::string& value) { return addModifyMember(name, value); }
    bool amm(const QString& name, bool value) { return addModifyMember(name, value); }
    bool amm(const QString& name, int value) { return addModifyMember(name, value); }
    bool amm(const QString& name, qlonglong value) { return addModifyMember(name, value); }
    bool amm(const QString& name, double value) { return addModifyMember(name, value); }
    bool amm(const QString& name, const QStringList& value) { return addModifyMember(name, value); }
    bool amm(const QString& name, const IntList& value) { return addModifyMember(name, value); }
    bool amm(const QString& name, const DoubleList& value) { return addModifyMember(name, value); }
    bool amm(const QString& name, const BoolList& value) { return addModifyMember(name, value); }
    bool amm(const QString& name, const CHIntent* child, bool asNewRecord)
    {
        return addModifyMember(name, child, asNewRecord);
    }
    bool amm(const QString& name, HSharedPtr child, bool asNewRecord)
    {
        return addModifyMember(name, child, asNewRecord);
    }
    bool amm(const QString& name, const HIntentList& children, bool asNewRecord)
    {
        return addModifyMember(name, children, asNewRecord);
    }
    bool amm(const QString& name, const CHIntent* child) = delete;
    bool amm(const QString& name, HSharedPtr child) = delete;

    // Appending to an existing list member of the matching kind; never creates a member.
    bool append(const QString& name, const QString& value);
    bool append(const QString& name, const char* value);
    bool append(const QString& name, bool value);
    bool append(const QString& name, int value);
    bool append(const QString& name, qlonglong value);
    bool append(const QString& name, double value);
    bool append(const QString& name, const CHIntent* child, bool asNewRecord);
    bool append(const QString& name, HSharedPtr child, bool asNewRecord);
    bool append(const QString& name, const CHIntent* child) = delete;
    bool append(const QString& name, HSharedPtr child) = delete;

    // List operations: lcount is -1 for a missing member or one that is not a list.
    qlonglong lcount(const QString& name) const;
    bool lremove(const QString& name, qlonglong index);
    bool changeBasicToList(const QString& name);

    // Member transfer, skipping the record members, "__attr" members and the excluded names.
    [[nodiscard]] static bool membersCopy(HSharedPtr source, HSharedPtr target, const QStringList& excluded);
    [[nodiscard]] bool membersCopy(HSharedPtr target, const QStringList& excluded) const;

    // Follows HINTENT members along path; null when a step is missing or the path is empty.
    HSharedPtr getTreePathHIntent(const QStringList& path) const;

    // Class registry and factory, filled before main and read-only afterwards.
    static void registerClass(const QString& className, HSharedPtr prototype);
    static bool isClassRegistered(const QString& className);
    static HSharedPtr getRegisteredClass(const QString& className);
    static CHIntent* factory(const QString& className, bool plainIfUnknown);
    static void dumpRegisteredClasses();
    static bool addAllElements(const QString& className, QStringList& columns);

    // Record behaviour.
    void enableActiveRecord();
    void addDefaultMembers();
    void removeDefaultMembers();

    // ---- JSON and XML forms ----
    // Failures are written to the main log and show as a null result; nothing is thrown.
    // Readers never return a partly read tree, and refuse input nested deeper than
    // m_maxNestingDepth objects or elements instead of recursing without bound.
    static constexpr int m_maxNestingDepth = 512;
    // Most nodes one reading takes: values (JSON), elements and attributes (XML), and one more
    // for every m_textCharsPerNode characters of a name, string, text or attribute value. A
    // node of a tree costs up to a few hundred bytes whatever its own size, so a document of
    // millions of tiny ones ("[{},{},...]") would take gigabytes; past the limit it is refused
    // instead, and an answer as large as the HTTP client takes stays within a few hundred MB
    // whatever its shape. A full page of 256 server hardware entries has under a sixth of it.
    static constexpr int m_maxNodes = 500000;
    static constexpr int m_textCharsPerNode = 256;
    // Gives the heap's free pages back to the system. The readers call it after refusing a
    // document and after reading a large one; a component that drops large trees calls it too,
    // since otherwise a burst of big answers would keep its peak for the life of the process.
    static void releaseFreedMemory();

    // Compact JSON text of this tree (one object, no whitespace). The five record members are
    // left out at every level; control characters are written as \u00XX, doubles in the
    // shortest form that reads back to the same value (NaN and infinities as null).
    QString toJsonFromHIntent() const;
    QString generateJson() const;
    static QString removeJSONSpecialCharacters(const QString& text);

    // A new tree named "anonymous" from JSON text, or null. This form also gives null for the
    // valid empty object {}, which REST peers send as an empty answer; callers that must tell
    // that from a broken body use the form with ok: it returns an empty "anonymous" root for {}
    // and sets ok false only when the text is empty, does not parse, is nested too deeply, holds
    // more than m_maxNodes nodes or is not a JSON object (then nothing is returned).
    // Integers that fit 64 bits become LONGLONG; an array of numbers only becomes an INTLIST
    // (DOUBLELIST when one is not integral or the object declares a DOUBLELIST of that name).
    static HSharedPtr toHIntentFromJson(const QString& json);
    static HSharedPtr toHIntentFromJson(const QString& json, bool& ok);
    // The same from the received bytes (UTF-8), read in place: no text copy of the answer.
    static HSharedPtr toHIntentFromJsonUtf8(const QByteArray& json, bool& ok);
    // The object of one JSON object value and its descendants, named name; null for JSON null.
    static HSharedPtr toHIntentFromJsonObject(const Json::Value& value, const QString& name);

    // XML: plain false writes the typed object form (read back by toHIntent), plain true the
    // plain form (read by toHIntentFromNormalXML). Characters that XML 1.0 cannot hold are
    // written as U+FFFD, and carriage returns as character references so that they survive.
    QString toXml(bool plain) const;
    void generateHIntentXML(QXmlStreamWriter& writer) const;
    static HSharedPtr toHIntent(const QString& xml);
    static HSharedPtr readXML(QXmlStreamReader& reader, bool plain);
    static HSharedPtr readHIntentNextNode(QXmlStreamReader& reader, const QString& elementName, bool& error);
    static void populateMembers(QXmlStreamReader& reader, const QString& type, const QString& elementName,
                                const QString& memberName, HSharedPtr target, bool& error);

    // Plain XML: elements become members and children, attributes "<name>__attr" members and the
    // text of an element with attributes "<element>__value"; repeated names become lists.
    static HSharedPtr toHIntentFromNormalXML(const QString& xml);
    static HSharedPtr toHIntentFromNormalXMLFile(const QString& path);
    // The same from a received document's bytes, in the encoding that it declares (UTF-8 when it
    // declares none). Read in pieces, like a file: a text given whole costs the reader a copy of
    // it in UTF-8 and one decoded copy besides.
    static HSharedPtr toHIntentFromNormalXMLBytes(const QByteArray& xml);
    static HSharedPtr readNextNode(QXmlStreamReader& reader, const QString& elementName, HSharedPtr parent,
                                   bool& error);
    // Typed variant: registered classes by element name, texts converted to declared kinds.
    static HSharedPtr iToHIntentFromNormalXML(const QString& xml);
    static HSharedPtr iReadNextNode(QXmlStreamReader& reader, const QString& elementName, HSharedPtr parent,
                                    bool& error);
    void generateNormalXML(QXmlStreamWriter& writer, const QString& elementName) const;
    void writeAttributes(QXmlStreamWriter& writer) const;

    // The readers hand finished children over without the copy that the setters make.
    friend class CHIntentTreeBuilder;
    // ---- end of JSON and XML forms ----

    // ---- records in the database ----
    // Every record class keeps its objects in one table named after its prototype: one column
    // per member ("<member>_h_<KIND>"), a unique index over the key columns, and beside it the
    // child-link table "<table>_polymorphic". Values always travel as bound parameters; table
    // and column names come only from registered classes. Diagnostics go to the database log
    // (the main log until the database log is registered).

    // Schema. setUpDatabase names the file in the pool and creates or extends every record
    // table; it and initializeDataBase answer false when some class has no usable table.
    [[nodiscard]] static bool setUpDatabase(const QString& filePath);
    [[nodiscard]] static bool initializeDataBase();
    [[nodiscard]] bool createTable();
    // 0 no table yet; 1 a migration statement failed; 2 the table exists and is up to date.
    [[nodiscard]] int migrationCheck(QSharedPointer<CDBConnection>& connection);
    QString makeColumnName(const QString& member, const QVariant* value = nullptr) const;
    QString makeColumnType(const QString& member, const QVariant* value = nullptr) const;
    static int stringToType(const QString& tag);
    // True when a registered record prototype bears this name: only such tables are touched.
    static bool isRecordTable(const QString& table);
    static QString typeToString(int typeId);
    // begin true: "BEGIN IMMEDIATE" (the write lock is taken at once); false: "COMMIT".
    [[nodiscard]] bool sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin);
    bool rollBack(QSharedPointer<CDBConnection>& connection);
    [[nodiscard]] bool executeStatement(QSharedPointer<CDBConnection>& connection, const QString& sql, bool rollBackOnFailure);
    [[nodiscard]] bool executeStatement(QSharedPointer<CDBConnection>& connection, const QString& sql,
                          const QVariantList& parameters, bool rollBackOnFailure);
    bool checkActiveRecordCompliant();
    static QStringList getTableList();
    [[nodiscard]] static bool dropTables(const QStringList& tables);

    // Saving and updating. A top-level write runs in one transaction; on failure it is rolled
    // back and the identity members of the whole tree (h_id and the others) are put back.
    [[nodiscard]] int save_internal(QSharedPointer<CDBConnection>& connection, int attachableId, const QString& attachableType);
    [[nodiscard]] int update_internal(QSharedPointer<CDBConnection>& connection, bool write, bool ownTransaction);
    [[nodiscard]] bool addToPolymorphicTable(QSharedPointer<CDBConnection>& connection, HSharedPtr& child,
                               const QString& parentTable, int parentId, const QString& memberName);
    // Link rows of a stored record (all members when memberName is empty): child id to link
    // key ("<child type>_h_<member>").
    QMultiHash<int, QString> getChildsFromPolymorphic(QSharedPointer<CDBConnection>& connection,
                                                      const QString& memberName, const QString& table,
                                                      int parentId);
    // The same in stored order; ok false when they could not be read.
    typedef QList<QPair<int, QString>> ChildLinks;
    ChildLinks getChildLinks(QSharedPointer<CDBConnection>& connection, const QString& memberName,
                             const QString& table, int parentId, bool& ok);
    [[nodiscard]] bool deleteChild(QSharedPointer<CDBConnection>& connection, int childId, const QString& childType,
                     const QString& memberName, int parentId, const QString& parentTable);
    // deleteChild for each of a record's link rows, in order; stops at the first failure.
    bool deleteLinkedChildren(QSharedPointer<CDBConnection>& connection, const ChildLinks& links, int parentId,
                              const QString& parentTable);
    bool bindValue(const QString& memberName, int index, CDBStatement* statement, const QVariant* value);
    // The form a member value takes in its column: a 64-bit integer, a double, or a text
    // ("TRUE"/"FALSE", lists joined by "|$|", a child's name). False for any other type.
    static bool toStoredValue(const QVariant* value, QVariant& stored);
    void resetActiveRecord();

    // Loading: the read mode of update_internal, filling this object (h_id set) and its children
    // from their rows; and one member from a result column holding its stored form.
    int load_internal(QSharedPointer<CDBConnection>& connection);
    bool setMemberFromColumn(const QString& member, int typeId, CDBStatement* statement, int column);
    // The value of a column holding the stored form of kind typeId; a child is made with this
    // object as its parent.
    bool readColumn(int typeId, CDBStatement* statement, int column, QVariant& loaded);
    static bool isPresent(const QString& className, bool& ok, const QStringList& keys, const QStringList& values);
    static bool isPresent(const QString& className, bool& ok, const QString& key, const QString& value);
    static bool isPresent_internal(const QString& query, const QVariantList& parameters, bool& ok);

    // Search texts, built on the object whose name is the table and whose members give the
    // columns; the values to bind are appended to parameters. Empty when no query can be built.
    QString makeSearchQuery(const QString& member, const QString& value, int offset, int limit, const QString& order,
                            bool ascending, bool withAttachment, QVariantList& parameters) const;
    QString makeSearchQuery(const QStringList& members, const QStringList& values, int offset, int limit,
                            const QString& order, bool ascending, bool withAttachment,
                            QVariantList& parameters) const;
    QString sortOrderString(const QString& order, bool ascending) const;
    static QString limitString(int offset, int limit);
    // A condition of the condition language; its values are bound, never written into the text.
    QString makeConditionSearchQuery(const QString& condition, int offset, int limit, const QString& order,
                                     bool ascending, QVariantList& parameters) const;
    // The records whose member holds one of the values.
    QString makeInListSearchQuery(const QString& member, const QStringList& values, int offset, int limit,
                                  const QString& order, bool ascending, bool withAttachment,
                                  QVariantList& parameters) const;

    // Record queries: new objects of a registered class, in row order. ok is false when nothing
    // could be searched (unknown class, missing argument, a condition that does not parse or
    // names no member, a failed statement, a found record that could not be loaded); true with
    // an empty result when nothing matched.
    static HIntentList all(const QString& className, bool& ok, int offset, int limit, const QString& order,
                           bool ascending);
    static HIntentList find(const QString& className, bool& ok, const QString& condition, int offset, int limit,
                            const QString& order, bool ascending);
    static HIntentList find(const QString& className, bool& ok, const QString& member, const QString& value,
                            int offset, int limit, const QString& order, bool ascending);
    static HIntentList find(const QString& className, bool& ok, const QStringList& members, const QStringList& values,
                            int offset, int limit, const QString& order, bool ascending);
    static HIntentList findValuesInList(const QString& className, bool& ok, const QString& member,
                                        const QStringList& values, int offset, int limit, const QString& order,
                                        bool ascending);
    // The matching record with the lowest h_id; null when none matches (ok true) or on failure.
    static HSharedPtr findOne(const QString& className, bool& ok, const QString& condition);
    static HSharedPtr findOne(const QString& className, bool& ok, const QString& member, const QString& value);
    static HSharedPtr findOne(const QString& className, bool& ok, const QStringList& members,
                              const QStringList& values);
    // Rows of the class's table, -1 on failure.
    static int recordCount(const QString& className);
    static HIntentList find_internal(const QString& query, const QVariantList& parameters, const QString& className,
                                     bool& ok);
    static HSharedPtr find_internal(HSharedPtr object, const QString& query, const QVariantList& parameters, bool& ok);

    // Removal: a record with everything stored below it and the link rows that name them, in
    // one transaction. A query-based removal that finds nothing succeeds; removedCount, when
    // given, receives the number of records removed.
    bool remove_internal(QSharedPointer<CDBConnection>& connection, bool ownTransaction);
    bool remove_internal(QSharedPointer<CDBConnection>& connection, const QString& query,
                         const QVariantList& parameters, int* removedCount = nullptr);
    static bool executeRemoveQuery(HSharedPtr prototype, const QString& query, const QVariantList& parameters,
                                   int* removedCount = nullptr);
    static bool removeAll(const QString& className, int* removedCount = nullptr);
    [[nodiscard]] static bool remove(const QString& className, const QStringList& keys, const QStringList& values,
                       int* removedCount = nullptr);
    [[nodiscard]] static bool remove(const QString& className, const QString& key, const QString& value,
                       int* removedCount = nullptr);
    static bool removeValuesInList(const QString& className, const QString& key, const QStringList& values,
                                   int* removedCount = nullptr);

    // Query over several record classes: columns as "Class.member", "Class.member(alias)" or
    // "Class.*"; the condition names "Class.member" too. One plain object per row, child members
    // loaded with their children. limit -1: no limit.
    static HIntentList join(QStringList columns, bool& ok, const QString& condition, const QString& groupBy,
                            bool distinct, int offset, int limit);
    // "Class.member" as "table.column" ("Class.*" as "table.*"); empty when it names nothing.
    static QString createTabledotVariable(const QString& name);
    // ---- end of records in the database ----

    static QHash<QString, HSharedPtr>* mp_registeredClasses; // owned, never freed
    static int m_hsharedptr_id;
    static int m_hintentlist_id;
    static int m_intlist_id;
    static int m_doublelist_id;
    static int m_boollist_id;

private:
    void pr_copyFrom(const CHIntent& other, bool clearFirst);
    bool pr_setValue(const QString& name, const QVariant& value);
    HSharedPtr pr_storedCopy(const CHIntent* child, bool asNewRecord);
    static bool pr_membersCopy(const CHIntent& source, CHIntent& target, const QStringList& excluded);

    MemberTable m_members;
    CHIntent* mp_parent = nullptr;       // not owned
    QString m_name;
    bool m_activeRecord = false;
    QStringList m_primaryKeys;
    QStringList m_searchIndexes;
};

#endif
