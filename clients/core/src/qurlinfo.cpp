/*
 * Holds the attributes of one file or directory, such as name, owner, size, times and access
 * flags, together with a validity mark. The full constructor and the setters here set that mark,
 * and nothing here clears it. Comparison looks at the mark before it looks at the attributes.
 */
#include "qurlinfo.h"

QUrlInfo::QUrlInfo(const QString& name, int permissions, const QString& owner, const QString& group, qint64 size,
                   const QDateTime& lastModified, const QDateTime& lastRead, bool isDir, bool isFile,
                   bool isSymLink, bool isWritable, bool isReadable, bool isExecutable)
    : m_name(name),
      m_permissions(permissions),
      m_owner(owner),
      m_group(group),
      m_size(size),
      m_lastModified(lastModified),
      m_lastRead(lastRead),
      m_dir(isDir),
      m_file(isFile),
      m_symLink(isSymLink),
      m_writable(isWritable),
      m_readable(isReadable),
      m_executable(isExecutable),
      m_valid(true)
{
}

// One setter call makes the whole entry valid, even if its other fields were never given values,
// so validity does not show that an entry is complete.
void QUrlInfo::setName(const QString& name) { m_name = name; m_valid = true; }
void QUrlInfo::setPermissions(int permissions) { m_permissions = permissions; m_valid = true; }
void QUrlInfo::setOwner(const QString& owner) { m_owner = owner; m_valid = true; }
void QUrlInfo::setGroup(const QString& group) { m_group = group; m_valid = true; }
void QUrlInfo::setSize(qint64 size) { m_size = size; m_valid = true; }
void QUrlInfo::setLastModified(const QDateTime& time) { m_lastModified = time; m_valid = true; }
void QUrlInfo::setLastRead(const QDateTime& time) { m_lastRead = time; m_valid = true; }
void QUrlInfo::setDir(bool on) { m_dir = on; m_valid = true; }
void QUrlInfo::setFile(bool on) { m_file = on; m_valid = true; }
void QUrlInfo::setSymLink(bool on) { m_symLink = on; m_valid = true; }
void QUrlInfo::setWritable(bool on) { m_writable = on; m_valid = true; }
void QUrlInfo::setReadable(bool on) { m_readable = on; m_valid = true; }

bool QUrlInfo::operator==(const QUrlInfo& other) const
{
    // Two invalid entries are equal whatever their fields hold, and an invalid one never equals a
    // valid one. Only two valid entries are compared field by field, where a different last-read
    // time alone makes them unequal.
    if (!m_valid || !other.m_valid)
        return m_valid == other.m_valid;
    return m_name == other.m_name && m_permissions == other.m_permissions && m_owner == other.m_owner
        && m_group == other.m_group && m_size == other.m_size && m_lastModified == other.m_lastModified
        && m_lastRead == other.m_lastRead && m_dir == other.m_dir && m_file == other.m_file
        && m_symLink == other.m_symLink && m_writable == other.m_writable && m_readable == other.m_readable
        && m_executable == other.m_executable;
}
