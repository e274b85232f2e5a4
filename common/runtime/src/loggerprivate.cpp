#include "loggerprivate.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include "buildversion.h"
#include "global.h"
#include "logger.h"

namespace {
const int kLineWidth = 100;
// Logs name hosts, addresses and user names: for the service's user alone.
const unsigned kLogFileMode = 0600;

// A character that takes no room on a line, or shows as nothing: a reader sees the line begin
// with what follows it. Format characters are escaped before they get here; the marks, variation
// selectors, Hangul fillers and the two Khmer inherent vowels are not. A character the logger's
// tables do not know (unassigned there: the marks of later Unicode versions, the unassigned
// default-ignorable code points, the noncharacters) cannot be shown to take room, so it counts
// as taking none.
bool takesNoRoom(uint code)
{
    switch (QChar::category(code)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Other_NotAssigned:
        return true;
    default:
        break;
    }
    return code == 0x034f || (code >= 0xfe00 && code <= 0xfe0f) || (code >= 0xe0100 && code <= 0xe01ef)
           || code == 0x115f || (code >= 0x1160 && code <= 0x11ff) || (code >= 0xd7b0 && code <= 0xd7ff)
           || code == 0x3164 || code == 0xffa0 || code == 0x17b4 || code == 0x17b5 || code == 0x180e
           || code == 0x200b;
}

// The piece as a reader sees its start: without the characters before it that take no room.
QStringRef visibleStart(const QString& piece)
{
    int at = 0;
    while (at < piece.size()) {
        int units = 1;
        uint code = piece.at(at).unicode();
        if (piece.at(at).isHighSurrogate() && at + 1 < piece.size() && piece.at(at + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(piece.at(at), piece.at(at + 1));
            units = 2;
        }
        if (!takesNoRoom(code))
            break;
        at += units;
    }
    return piece.midRef(at);
}
}

CLoggerPrivate::CLoggerPrivate() = default;

CLoggerPrivate::CLoggerPrivate(const CLoggerPrivate& other)
    : QObject(), m_leftWidth(other.m_leftWidth), m_rightWidth(other.m_rightWidth), m_format(other.m_format)
{
}

CLoggerPrivate& CLoggerPrivate::operator=(const CLoggerPrivate& other)
{
    m_leftWidth = other.m_leftWidth;
    m_rightWidth = other.m_rightWidth;
    m_format = other.m_format;
    return *this;
}

CLoggerPrivate::~CLoggerPrivate()
{
    closeAll();
}

void CLoggerPrivate::setColumns(int leftWidth, int rightWidth, int format)
{
    m_leftWidth = leftWidth;
    m_rightWidth = rightWidth;
    m_format = format;
}

void CLoggerPrivate::closeAll()
{
    for (QFile* file : qAsConst(m_files)) {
        file->close();
        delete file;
    }
    m_files.clear();
}

bool CLoggerPrivate::hasFile(const QString& path) const
{
    return m_files.contains(path);
}

void CLoggerPrivate::slot_addFile(const QString& path, const QString& title, QFile* file)
{
    if (!file)
        return;
    if (path.isEmpty() || m_files.contains(path)) {
        delete file;
        return;
    }
    const int width = m_leftWidth + m_rightWidth;
    const QString stars = QString(width, QLatin1Char('*')) + QLatin1Char('\n');
    auto line = [width](const QString& text) {
        return text.leftJustified(width - 1, QLatin1Char(' '), false) + QStringLiteral("*\n");
    };
    QString banner = stars;
    banner += line(QStringLiteral("*          %1").arg(title));
    banner += line(QStringLiteral("*          %1").arg(CLogger::timeStamp(QDateTime::currentDateTime())));
    banner += line(QStringLiteral("*          KYT ESXi Version: %1").arg(CBuildVersion::text()));
    banner += stars;
    file->write(banner.toUtf8());
    m_files.insert(path, file);
}

QFile* CLoggerPrivate::openLogFile(const QString& path, QString& failure)
{
    const int fd = CGlobal::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, kLogFileMode, failure);
    if (fd < 0)
        return nullptr;
    QFile* file = new QFile();
    if (!file->open(fd, QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        failure = QStringLiteral("%1 cannot be opened: %2").arg(path, file->errorString());
        delete file;
        ::close(fd);
        return nullptr;
    }
    return file;
}

bool CLoggerPrivate::reopenFile(const QString& path)
{
    QFile* current = m_files.value(path);
    if (!current)
        return false;
    QString failure;
    QFile* replacement = openLogFile(path, failure);
    if (!replacement)
        return false;
    current->close();
    delete current;
    m_files.insert(path, replacement);
    return true;
}

void CLoggerPrivate::slot_removeFile(const QString& path)
{
    QFile* file = m_files.take(path);
    if (!file)
        return;
    file->close();
    delete file;
}

void CLoggerPrivate::slot_close()
{
    closeAll();
}

void CLoggerPrivate::slot_logMessage(const QString& path, const QString& typeText, const QString& stamp,
                                     const QString& source, const QString& thread, const QString& rawMessage)
{
    QFile* file = m_files.value(path);
    if (!file)
        return;
    // Texts carry what peers sent (host names, addresses, answers): escaped here, in the one
    // place every record passes, a line of the file ends only where the writer ends it.
    const QString message = CLogger::escapeControls(rawMessage);
    const QString sourceText = CLogger::escapeControls(source);
    if (m_format == CLogger::LOG_FORMAT_TABLE)
        writeLogType1(file, typeText, stamp, sourceText, thread, message);
    else if (m_format == CLogger::LOG_FORMAT_BLOCK)
        writeLogType2(file, typeText, stamp, sourceText, thread, message);
    else
        writeLogType3(file, typeText, stamp, sourceText, thread, message);
}

QStringList CLoggerPrivate::messageLines(const QString& message, int firstGuarded)
{
    QStringList pieces = columnize(message, kLineWidth, false);
    // A long text goes on over lines of its own; one that would begin like a record ("[ERROR]
    // ..." placed by a sender at a cut) is set in by one blank, which an unguarded piece never
    // has, so every line that starts with a record's type is a record's first line. The start is
    // judged as it reads: characters that take no room before it hide nothing.
    for (int i = firstGuarded; i < pieces.size(); ++i) {
        const QStringRef seen = visibleStart(pieces.at(i));
        if (seen.startsWith(QLatin1Char('[')) || seen.startsWith(QLatin1String("UNKNOWN")))
            pieces[i] = QLatin1Char(' ') + pieces.at(i);
    }
    return pieces;
}

QStringList CLoggerPrivate::columnize(const QString& text, int width, bool boxed)
{
    QStringList pieces;
    const int inner = boxed ? width - 4 : width;
    if (inner <= 0)
        return pieces;
    for (const QString& part : text.split(QLatin1Char('\n'))) {
        QString rest = part;
        do {
            // A cut never splits a surrogate pair: each half alone would be written as "?".
            int take = inner;
            if (take > 1 && take < rest.size() && rest.at(take - 1).isHighSurrogate() && rest.at(take).isLowSurrogate())
                --take;
            const QString head = rest.left(take);
            rest = rest.mid(take);
            if (boxed)
                pieces << QStringLiteral("| ") + head.trimmed().leftJustified(inner, QLatin1Char(' '), true) + QStringLiteral(" |");
            else if (!head.trimmed().isEmpty())
                pieces << head.trimmed();
        } while (!rest.isEmpty());
    }
    // Blanks that fill a whole cut make no line of their own: an empty line ends a record. A
    // text of blanks alone still has its one (empty) piece.
    if (!boxed && pieces.isEmpty())
        pieces << QString();
    return pieces;
}

void CLoggerPrivate::writeLogType1(QFile* file, const QString& typeText, const QString& stamp,
                                   const QString& source, const QString& thread, const QString& message)
{
    QStringList left;
    left << columnize(typeText, m_leftWidth, true) << columnize(stamp, m_leftWidth, true)
         << columnize(source, m_leftWidth, true) << columnize(thread, m_leftWidth, true);
    const QStringList right = columnize(message, m_rightWidth, true);
    const QString blankLeft = QStringLiteral("| ") + QString(qMax(0, m_leftWidth - 4), QLatin1Char(' ')) + QStringLiteral(" |");
    const QString blankRight = QStringLiteral("| ") + QString(qMax(0, m_rightWidth - 4), QLatin1Char(' ')) + QStringLiteral(" |");
    const int rows = qMax(left.size(), right.size());
    for (int i = 0; i < rows; ++i) {
        const QString row = (i < left.size() ? left.at(i) : blankLeft) + (i < right.size() ? right.at(i) : blankRight)
                            + QLatin1Char('\n');
        file->write(row.toUtf8());
    }
    file->write((QString(m_leftWidth + m_rightWidth, QLatin1Char('=')) + QLatin1Char('\n')).toUtf8());
    file->flush();
}

void CLoggerPrivate::writeLogType2(QFile* file, const QString& typeText, const QString& stamp,
                                   const QString& source, const QString& thread, const QString& message)
{
    file->write((typeText + QLatin1Char(' ') + stamp + QLatin1Char(' ') + source
                 + QStringLiteral("  ") + thread + QLatin1Char('\n')).toUtf8());
    file->write(QByteArrayLiteral("-- Message --\n"));
    for (const QString& piece : messageLines(message, 0))
        file->write((piece + QLatin1Char('\n')).toUtf8());
    file->write(QByteArrayLiteral("\n"));
    file->flush();
}

namespace {

// UTF-8 of text appended to out. Nearly every piece of a record is ASCII, which is its own UTF-8:
// copied straight into the buffer instead of through a converted copy.
void appendUtf8(QByteArray& out, const QString& text)
{
    const int size = text.size();
    const QChar* chars = text.constData();
    for (int i = 0; i < size; ++i) {
        if (chars[i].unicode() >= 0x80) {
            out += text.toUtf8();
            return;
        }
    }
    const int at = out.size();
    out.resize(at + size);
    char* bytes = out.data() + at;
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(chars[i].unicode());
}

// A buffer bigger than this (a record of a large text) is not kept for the next record.
const int kKeptRecordBytes = 64 * 1024;

} // namespace

void CLoggerPrivate::writeLogType3(QFile* file, const QString& typeText, const QString& stamp,
                                   const QString& source, const QString& thread, const QString& message)
{
    // The record is put together in one buffer kept from record to record (the logger's mutex
    // serialises them) and written whole with one write, as soon as it is made. Every piece
    // meets the next at an ASCII separator, so its UTF-8 is the UTF-8 of the whole text.
    QByteArray& record = m_record;
    if (record.capacity() > kKeptRecordBytes)
        record = QByteArray();
    record.reserve(qMax(record.capacity(), 256));
    record.resize(0);
    appendUtf8(record, typeText);
    record += " :: ";
    appendUtf8(record, stamp);
    if (!source.isEmpty()) {
        record += " :: [";
        appendUtf8(record, source);
        record += ']';
    }
    if (!thread.isEmpty()) {
        record += " :: ";
        appendUtf8(record, thread);
    }
    record += " :: ";
    if (message.size() <= kLineWidth && !message.contains(QLatin1Char('\n'))) {
        // Nearly every record fits one line: the cut into lines would give just the text
        // trimmed, and its first line is never set in.
        appendUtf8(record, message.trimmed());
        record += '\n';
    } else {
        for (const QString& piece : messageLines(message, 1)) {
            appendUtf8(record, piece);
            record += '\n';
        }
    }
    record += '\n';
    file->write(record);
    file->flush();
}
