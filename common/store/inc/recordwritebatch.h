#ifndef KYTESXI_RECORDWRITEBATCH_H
#define KYTESXI_RECORDWRITEBATCH_H

#include <QSet>
#include <QString>

#include <memory>

class CHIntent;

// Writes records one after another into one transaction of a pooled connection, so that a pass
// over many records pays for one commit: all of its writes are stored, or none is. The commit
// counts as one write of the writer (the record class the write-failure seam and the logs name).
// Not committed, it rolls back when it goes. The records keep what their writes gave them (a new
// row's h_id); a caller whose records outlive a failed batch puts their identity back itself
// (CHIntent::saveAll does). Used on one thread.
class CRecordWriteBatch
{
public:
    explicit CRecordWriteBatch(const QString& writer);
    ~CRecordWriteBatch();

    // Takes a connection and opens the transaction (the write lock). False, logged, on failure.
    [[nodiscard]] bool begin();
    // Saves a new record or updates a stored one, with its children. With keyMember, a record
    // without a row of its own is written over the stored row whose keyMember holds the same
    // value (the first by h_id), taking that row's identity members, and inserted when there is
    // none. False, logged, when the write fails; the batch can then only roll back.
    [[nodiscard]] bool write(CHIntent& record, const QString& keyMember = QString());
    // Commits every write; false (all rolled back) when the commit is refused or fails.
    [[nodiscard]] bool commit();
    int written() const { return m_written; }

private:
    Q_DISABLE_COPY(CRecordWriteBatch)

    struct CPrivate;
    std::unique_ptr<CPrivate> d; // owned: the connection's lease and the transaction
    QString m_writer;
    QSet<QString> m_checkedClasses; // record classes already found fit for the store
    int m_written = 0;
    bool m_failed = false;
};

#endif
