/*
 * Holds the facts of one listing entry in plain members, which inline getters hand back as stored.
 * An entry is filled in one go by the long constructor or field by field through the setters, and
 * isValid() tells a filled entry from an empty one.
 */
#ifndef KYTESXI_QURLINFO_H
#define KYTESXI_QURLINFO_H

#include <QDateTime>
#include <QString>

// One entry of a remote directory listing (name, kind, size, time, owner, permissions), as the
// FTP and HTTP listings deliver it. A plain value: copied freely between threads.
class QUrlInfo
{
public:
    enum PermissionSpec {
        // Octal Unix mode bits, to be combined with OR: 0644 is ReadOwner | WriteOwner | ReadGroup
        // | ReadOther (0400 + 0200 + 0040 + 0004).
        ReadOwner = 00400, WriteOwner = 00200, ExeOwner = 00100,
        ReadGroup = 00040, WriteGroup = 00020, ExeGroup = 00010,
        ReadOther = 00004, WriteOther = 00002, ExeOther = 00001
    };

    QUrlInfo() = default;
    // Six bools stand in a row and the compiler cannot catch a swap; note that writable comes
    // before readable. The executable flag has no setter, so it has to be given here.
    QUrlInfo(const QString& name, int permissions, const QString& owner, const QString& group, qint64 size,
             const QDateTime& lastModified, const QDateTime& lastRead, bool isDir, bool isFile, bool isSymLink,
             bool isWritable, bool isReadable, bool isExecutable);

    // A default-constructed entry is invalid; any setter makes it valid.
    bool isValid() const { return m_valid; }

    QString name() const { return m_name; }
    int permissions() const { return m_permissions; }
    QString owner() const { return m_owner; }
    QString group() const { return m_group; }
    qint64 size() const { return m_size; }
    QDateTime lastModified() const { return m_lastModified; }
    QDateTime lastRead() const { return m_lastRead; }
    bool isDir() const { return m_dir; }
    bool isFile() const { return m_file; }
    bool isSymLink() const { return m_symLink; }
    // Answers the stored flag and does not work it out from permissions().
    bool isWritable() const { return m_writable; }
    bool isReadable() const { return m_readable; }
    bool isExecutable() const { return m_executable; }

    void setName(const QString& name);
    void setPermissions(int permissions);
    void setOwner(const QString& owner);
    void setGroup(const QString& group);
    void setSize(qint64 size);
    void setLastModified(const QDateTime& time);
    void setLastRead(const QDateTime& time);
    void setDir(bool on);
    void setFile(bool on);
    void setSymLink(bool on);
    void setWritable(bool on);
    void setReadable(bool on);

    bool operator==(const QUrlInfo& other) const;
    bool operator!=(const QUrlInfo& other) const { return !(*this == other); }

private:
    QString m_name;
    int m_permissions = 0;
    QString m_owner;
    QString m_group;
    qint64 m_size = 0;
    // Both times start as null QDateTime values, so an unset time is told by its own isValid().
    QDateTime m_lastModified;
    QDateTime m_lastRead;
    bool m_dir = false;
    bool m_file = false;
    bool m_symLink = false;
    bool m_writable = false;
    bool m_readable = false;
    bool m_executable = false;
    bool m_valid = false;
};

#endif
