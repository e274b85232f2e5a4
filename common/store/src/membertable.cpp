#include "membertable.h"

#include <QHashFunctions>

#include <cstdlib>
#include <new>
#include <utility>

namespace {
// Smallest block: objects with a handful of members are common (JSON and XML trees).
constexpr int kMinBlock = 8;
// Largest block: glibc serves requests below 1 KiB from its per-size caches, while a larger one
// first merges every small free block of the heap, which made each record built cost a sweep.
constexpr int kMaxBlockBytes = 1000;
constexpr int kMinIndex = 16;
} // namespace

CMemberTable::CMemberTable(const CMemberTable& other)
{
    if (other.m_count == 0)
        return;
    while (m_capacity < other.m_count)
        pr_addBlock(other.m_count - m_capacity);
    m_indexSize = other.m_indexSize;
    mp_index = static_cast<CEntry**>(std::calloc(size_t(m_indexSize), sizeof(CEntry*)));
    if (!mp_index)
        throw std::bad_alloc();
    for (const CBlock* block = other.mp_first; block; block = block->next) {
        for (int i = 0; i < block->used; ++i) {
            const CEntry& source = block->entries()[i];
            if (!source.live)
                continue;
            CEntry* entry = pr_newEntry();
            *entry = CEntry{source.key, source.value, source.hash, true};
            pr_indexInsert(entry);
            ++m_count;
        }
    }
}

CMemberTable::~CMemberTable()
{
    pr_clear();
}

void CMemberTable::pr_clear()
{
    CBlock* block = mp_first;
    mp_first = nullptr;
    mp_last = nullptr;
    mp_fill = nullptr;
    std::free(mp_index);
    mp_index = nullptr;
    m_indexSize = 0;
    m_count = 0;
    m_capacity = 0;
    m_free.clear();
    while (block) {
        CBlock* next = block->next;
        CEntry* entries = block->entries();
        for (int i = 0; i < block->used; ++i)
            entries[i].~CEntry();
        std::free(block);
        block = next;
    }
}

void CMemberTable::swap(CMemberTable& other) noexcept
{
    std::swap(mp_first, other.mp_first);
    std::swap(mp_last, other.mp_last);
    std::swap(mp_fill, other.mp_fill);
    std::swap(mp_index, other.mp_index);
    std::swap(m_indexSize, other.m_indexSize);
    std::swap(m_count, other.m_count);
    std::swap(m_capacity, other.m_capacity);
    m_free.swap(other.m_free);
}

uint CMemberTable::hashOf(const QString& name)
{
    // The process's own seed, as QHash takes it: names read from a peer's document cannot be
    // chosen to collide.
    static const uint seed = uint(qGlobalQHashSeed());
    return qHash(name, seed);
}

void CMemberTable::reserve(int count)
{
    while (count > m_capacity)
        pr_addBlock(count - m_capacity);
    int size = m_indexSize ? m_indexSize : kMinIndex;
    while (count * 4 > size * 3)
        size *= 2;
    if (size != m_indexSize)
        pr_rebuildIndex(size);
}

void CMemberTable::pr_addBlock(int capacity)
{
    const int largest = int((kMaxBlockBytes - sizeof(CBlock)) / sizeof(CEntry));
    if (capacity > largest)
        capacity = largest;
    if (capacity < kMinBlock)
        capacity = kMinBlock;
    void* memory = std::malloc(sizeof(CBlock) + size_t(capacity) * sizeof(CEntry));
    if (!memory)
        throw std::bad_alloc();
    CBlock* block = new (memory) CBlock();
    block->capacity = capacity;
    if (mp_last)
        mp_last->next = block;
    else
        mp_first = block;
    mp_last = block;
    if (!mp_fill)
        mp_fill = block;
    m_capacity += capacity;
}

CMemberTable::CEntry* CMemberTable::pr_newEntry()
{
    if (!m_free.empty()) {
        CEntry* entry = m_free.back();
        m_free.pop_back();
        return entry;
    }
    while (mp_fill && mp_fill->used == mp_fill->capacity)
        mp_fill = mp_fill->next;
    if (!mp_fill)
        pr_addBlock(m_capacity);
    CEntry* entry = new (mp_fill->entries() + mp_fill->used) CEntry();
    ++mp_fill->used;
    return entry;
}

void CMemberTable::pr_growIndex()
{
    if ((m_count + 1) * 4 <= m_indexSize * 3)
        return;
    pr_rebuildIndex(m_indexSize ? m_indexSize * 2 : kMinIndex);
}

void CMemberTable::pr_rebuildIndex(int size)
{
    CEntry** index = static_cast<CEntry**>(std::calloc(size_t(size), sizeof(CEntry*)));
    if (!index)
        throw std::bad_alloc();
    std::free(mp_index);
    mp_index = index;
    m_indexSize = size;
    for (CBlock* block = mp_first; block; block = block->next) {
        for (int i = 0; i < block->used; ++i) {
            CEntry* entry = block->entries() + i;
            if (entry->live)
                pr_indexInsert(entry);
        }
    }
}

void CMemberTable::pr_indexInsert(CEntry* entry)
{
    const int mask = m_indexSize - 1;
    int i = int(entry->hash) & mask;
    while (mp_index[i])
        i = (i + 1) & mask;
    mp_index[i] = entry;
}

CMemberTable::CEntry* CMemberTable::pr_find(const QString& name, uint hash) const
{
    if (m_count == 0)
        return nullptr;
    const int mask = m_indexSize - 1;
    for (int i = int(hash) & mask;; i = (i + 1) & mask) {
        CEntry* entry = mp_index[i];
        if (!entry)
            return nullptr;
        if (entry->hash == hash && entry->key == name)
            return entry;
    }
}

QVariant* CMemberTable::find(const QString& name) const
{
    CEntry* entry = pr_find(name, hashOf(name));
    return entry ? &entry->value : nullptr;
}

QVariant& CMemberTable::slot(const QString& name, bool& added)
{
    const uint hash = hashOf(name);
    if (CEntry* entry = pr_find(name, hash)) {
        added = false;
        return entry->value;
    }
    pr_growIndex();
    CEntry* entry = pr_newEntry();
    entry->key = name;
    entry->hash = hash;
    entry->live = true;
    pr_indexInsert(entry);
    ++m_count;
    added = true;
    return entry->value;
}

void CMemberTable::insert(const QString& name, const QVariant& value)
{
    bool added = false;
    slot(name, added) = value;
}

bool CMemberTable::remove(const QString& name)
{
    if (m_count == 0)
        return false;
    const uint hash = hashOf(name);
    const int mask = m_indexSize - 1;
    int i = int(hash) & mask;
    for (;; i = (i + 1) & mask) {
        CEntry* entry = mp_index[i];
        if (!entry)
            return false;
        if (entry->hash == hash && entry->key == name)
            break;
    }
    CEntry* removed = mp_index[i];
    // Linear probing: the entries after the hole that would no longer be found move into it.
    int hole = i;
    for (int j = (hole + 1) & mask; mp_index[j]; j = (j + 1) & mask) {
        const int home = int(mp_index[j]->hash) & mask;
        const bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (!between) {
            mp_index[hole] = mp_index[j];
            hole = j;
        }
    }
    mp_index[hole] = nullptr;
    --m_count;
    // The value goes last: a child it holds may run code of its own while it is destroyed.
    QVariant value;
    std::swap(value, removed->value);
    removed->key = QString();
    removed->hash = 0;
    removed->live = false;
    m_free.push_back(removed);
    return true;
}

QStringList CMemberTable::keys() const
{
    QStringList names;
    names.reserve(m_count);
    for (auto it = cbegin(); it != cend(); ++it)
        names.append(it.key());
    return names;
}
