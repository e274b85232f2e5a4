#ifndef KYTESXI_MEMBERTABLE_H
#define KYTESXI_MEMBERTABLE_H

#include <QString>
#include <QStringList>
#include <QVariant>

#include <type_traits>
#include <utility>
#include <vector>

// The member table of one CHIntent: member name to value. Not shared and not locked; it lives
// and dies with its object.
//
// Entries are kept in a few blocks that never move (the first one made at the size the object
// asks for, in the same heap block as the table's own bookkeeping), so a pointer to a value
// stays valid until that member itself is removed, however many others are added or removed,
// and a record of forty members costs three heap blocks rather than one a member. An empty
// table costs no heap block at all, and a table of a few members no index: its names are found
// by their hash among the entries. A removed entry's place is used by the next member added.
// Members are walked in the order their entries lie: the order they were added, apart from
// reused places.
class CMemberTable
{
    struct CEntry
    {
        QString key;
        QVariant value;
        uint hash = 0;
        bool live = false;
    };
    struct CBlock
    {
        CBlock* next = nullptr;
        int capacity = 0;
        int used = 0;
        CEntry* entries() { return reinterpret_cast<CEntry*>(this + 1); }
        const CEntry* entries() const { return reinterpret_cast<const CEntry*>(this + 1); }
    };
    struct CData;

public:
    CMemberTable() = default;
    // A copy holds its own entries, in the same order as the table copied.
    CMemberTable(const CMemberTable& other);
    CMemberTable& operator=(const CMemberTable& other) = delete;
    ~CMemberTable();

    // Two member names alike. The names of records copied from one prototype share their text,
    // so most comparisons end at the first test.
    static bool sameName(const QString& a, const QString& b) { return a.constData() == b.constData() || a == b; }

    void swap(CMemberTable& other) noexcept { std::swap(d, other.d); }
    int size() const;
    bool isEmpty() const { return size() == 0; }
    // Room for this many entries before another block is made.
    void reserve(int count);

    // The value of a member, or null.
    QVariant* find(const QString& name) const;
    // The value of a member, made (an invalid QVariant, added true) when the name is new.
    QVariant& slot(const QString& name, bool& added);
    // Sets a member's value, adding the member when it is new.
    void insert(const QString& name, const QVariant& value);
    bool remove(const QString& name);
    QStringList keys() const;

    template <bool Const>
    class CIterator
    {
    public:
        typedef typename std::conditional<Const, const CBlock*, CBlock*>::type BlockPtr;
        typedef typename std::conditional<Const, const QVariant&, QVariant&>::type ValueRef;
        CIterator(BlockPtr block, int position) : mp_block(block), m_position(position) { settle(); }
        const QString& key() const { return entry().key; }
        ValueRef value() const { return entry().value; }
        CIterator& operator++()
        {
            ++m_position;
            settle();
            return *this;
        }
        bool operator==(const CIterator& other) const
        {
            return mp_block == other.mp_block && m_position == other.m_position;
        }
        bool operator!=(const CIterator& other) const { return !(*this == other); }

    private:
        typename std::conditional<Const, const CEntry&, CEntry&>::type entry() const
        {
            return mp_block->entries()[m_position];
        }
        // Moves to the next live entry, or to the end (no block).
        void settle()
        {
            while (mp_block) {
                if (m_position < mp_block->used) {
                    if (mp_block->entries()[m_position].live)
                        return;
                    ++m_position;
                    continue;
                }
                mp_block = mp_block->next;
                m_position = 0;
            }
            m_position = 0;
        }
        BlockPtr mp_block; // not owned
        int m_position;
    };
    typedef CIterator<false> iterator;
    typedef CIterator<true> const_iterator;
    iterator begin() { return iterator(pr_first(), 0); }
    iterator end() { return iterator(nullptr, 0); }
    const_iterator begin() const { return const_iterator(pr_first(), 0); }
    const_iterator end() const { return const_iterator(nullptr, 0); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

private:
    static uint hashOf(const QString& name);
    CBlock* pr_first() const;
    // Makes the bookkeeping with a first block of this many entries, when there is none yet.
    void pr_create(int capacity);
    CEntry* pr_find(const QString& name, uint hash) const;
    // A place for a new entry: a removed one, or the next one of the blocks.
    CEntry* pr_newEntry();
    void pr_addBlock(int capacity);
    // Heap room for a block header of `headerBytes` and its entries; `capacity` is brought within
    // the block sizes first.
    static void* pr_allocate(size_t headerBytes, int& capacity, int minimum);
    // Keeps the index at most three quarters full with one more entry; small tables have none.
    void pr_growIndex();
    void pr_rebuildIndex(int size);
    void pr_indexInsert(CEntry* entry);

    CData* d = nullptr; // owned; null while the table was never given a member
};

#endif
