#include "membertable.h"

#include <QHashFunctions>

#include <cstdlib>
#include <new>
#include <utility>

struct CMemberTable::CData
{
    CBlock* last = nullptr;  // not owned
    CBlock* fill = nullptr;  // not owned: the first block with room; the blocks fill in order
    CEntry** index = nullptr; // owned: open addressing by hash, linear probing; null while small
    int indexSize = 0;        // a power of two, or 0
    int count = 0;
    int capacity = 0;         // entries the blocks can hold
    std::vector<CEntry*> free; // removed entries, used again first
    // The first block, whose entries follow it in the same heap block; the others are its own.
    CBlock first;
};

namespace {
// A table of up to this many members has no index: a look-up compares the hashes of its entries.
constexpr int kLinearMax = 8;
constexpr int kMinIndex = 16;
// Smallest blocks: objects with a handful of members are common (JSON and XML trees).
constexpr int kMinFirst = 4;
constexpr int kMinBlock = 8;
// Largest heap block: glibc serves requests below 1 KiB from its per-size caches, while a larger
// one first merges every small free block of the heap, which made each record built cost a sweep.
constexpr size_t kMaxBlockBytes = 1000;
} // namespace

uint CMemberTable::hashOf(const QString& name)
{
    // The process's own seed, as QHash takes it: names read from a peer's document cannot be
    // chosen to collide.
    static const uint seed = uint(qGlobalQHashSeed());
    return qHash(name, seed);
}

int CMemberTable::size() const
{
    return d ? d->count : 0;
}

void* CMemberTable::pr_allocate(size_t headerBytes, int& capacity, int minimum)
{
    const int largest = int((kMaxBlockBytes - headerBytes) / sizeof(CEntry));
    if (capacity > largest)
        capacity = largest;
    if (capacity < minimum)
        capacity = minimum;
    void* memory = std::malloc(headerBytes + size_t(capacity) * sizeof(CEntry));
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

CMemberTable::CBlock* CMemberTable::pr_first() const
{
    return d ? &d->first : nullptr;
}

void CMemberTable::pr_create(int capacity)
{
    if (d)
        return;
    void* memory = pr_allocate(sizeof(CData), capacity, kMinFirst);
    d = new (memory) CData();
    d->first.capacity = capacity;
    d->last = &d->first;
    d->fill = &d->first;
    d->capacity = capacity;
}

CMemberTable::CMemberTable(const CMemberTable& other)
{
    if (other.size() == 0)
        return;
    reserve(other.d->count);
    for (const CBlock* block = &other.d->first; block; block = block->next) {
        for (int i = 0; i < block->used; ++i) {
            const CEntry& source = block->entries()[i];
            if (!source.live)
                continue;
            CEntry* entry = pr_newEntry();
            *entry = CEntry{source.key, source.value, source.hash, true};
            if (d->index)
                pr_indexInsert(entry);
            ++d->count;
        }
    }
}

CMemberTable::~CMemberTable()
{
    if (!d)
        return;
    CData* data = d;
    d = nullptr;
    std::free(data->index);
    CBlock* block = &data->first;
    while (block) {
        CBlock* next = block->next;
        CEntry* entries = block->entries();
        for (int i = 0; i < block->used; ++i)
            entries[i].~CEntry();
        if (block != &data->first)
            std::free(block);
        block = next;
    }
    data->~CData();
    std::free(data);
}

void CMemberTable::reserve(int count)
{
    if (count <= 0)
        return;
    pr_create(count);
    while (count > d->capacity)
        pr_addBlock(count - d->capacity);
    if (count <= kLinearMax)
        return;
    int size = d->indexSize ? d->indexSize : kMinIndex;
    while (count * 4 > size * 3)
        size *= 2;
    if (size != d->indexSize)
        pr_rebuildIndex(size);
}

void CMemberTable::pr_addBlock(int capacity)
{
    void* memory = pr_allocate(sizeof(CBlock), capacity, kMinBlock);
    CBlock* block = new (memory) CBlock();
    block->capacity = capacity;
    d->last->next = block;
    d->last = block;
    if (!d->fill)
        d->fill = block;
    d->capacity += capacity;
}

CMemberTable::CEntry* CMemberTable::pr_newEntry()
{
    if (!d->free.empty()) {
        CEntry* entry = d->free.back();
        d->free.pop_back();
        return entry;
    }
    while (d->fill && d->fill->used == d->fill->capacity)
        d->fill = d->fill->next;
    if (!d->fill)
        pr_addBlock(d->capacity);
    CEntry* entry = new (d->fill->entries() + d->fill->used) CEntry();
    ++d->fill->used;
    return entry;
}

void CMemberTable::pr_growIndex()
{
    if (!d->index) {
        if (d->count + 1 > kLinearMax)
            pr_rebuildIndex(kMinIndex);
        return;
    }
    if ((d->count + 1) * 4 > d->indexSize * 3)
        pr_rebuildIndex(d->indexSize * 2);
}

void CMemberTable::pr_rebuildIndex(int size)
{
    CEntry** index = static_cast<CEntry**>(std::calloc(size_t(size), sizeof(CEntry*)));
    if (!index)
        throw std::bad_alloc();
    std::free(d->index);
    d->index = index;
    d->indexSize = size;
    for (CBlock* block = &d->first; block; block = block->next) {
        for (int i = 0; i < block->used; ++i) {
            CEntry* entry = block->entries() + i;
            if (entry->live)
                pr_indexInsert(entry);
        }
    }
}

void CMemberTable::pr_indexInsert(CEntry* entry)
{
    const int mask = d->indexSize - 1;
    int i = int(entry->hash) & mask;
    while (d->index[i])
        i = (i + 1) & mask;
    d->index[i] = entry;
}

CMemberTable::CEntry* CMemberTable::pr_find(const QString& name, uint hash) const
{
    if (!d || d->count == 0)
        return nullptr;
    if (!d->index) {
        for (CBlock* block = &d->first; block; block = block->next) {
            CEntry* entries = block->entries();
            for (int i = 0; i < block->used; ++i) {
                if (entries[i].live && entries[i].hash == hash && sameName(entries[i].key, name))
                    return entries + i;
            }
        }
        return nullptr;
    }
    const int mask = d->indexSize - 1;
    for (int i = int(hash) & mask;; i = (i + 1) & mask) {
        CEntry* entry = d->index[i];
        if (!entry)
            return nullptr;
        if (entry->hash == hash && sameName(entry->key, name))
            return entry;
    }
}

QVariant* CMemberTable::find(const QString& name) const
{
    if (!d || d->count == 0)
        return nullptr;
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
    pr_create(kMinFirst);
    pr_growIndex();
    CEntry* entry = pr_newEntry();
    entry->key = name;
    entry->hash = hash;
    entry->live = true;
    if (d->index)
        pr_indexInsert(entry);
    ++d->count;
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
    const uint hash = hashOf(name);
    CEntry* removed = pr_find(name, hash);
    if (!removed)
        return false;
    if (d->index) {
        const int mask = d->indexSize - 1;
        int hole = int(hash) & mask;
        while (d->index[hole] != removed)
            hole = (hole + 1) & mask;
        // Linear probing: the entries after the hole that would no longer be found move into it.
        for (int j = (hole + 1) & mask; d->index[j]; j = (j + 1) & mask) {
            const int home = int(d->index[j]->hash) & mask;
            const bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!between) {
                d->index[hole] = d->index[j];
                hole = j;
            }
        }
        d->index[hole] = nullptr;
    }
    --d->count;
    // The value goes last: a child it holds may run code of its own while it is destroyed.
    QVariant value;
    std::swap(value, removed->value);
    removed->key = QString();
    removed->hash = 0;
    removed->live = false;
    d->free.push_back(removed);
    return true;
}

QStringList CMemberTable::keys() const
{
    QStringList names;
    names.reserve(size());
    for (auto it = cbegin(); it != cend(); ++it)
        names.append(it.key());
    return names;
}
