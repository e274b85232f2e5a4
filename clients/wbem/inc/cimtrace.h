#ifndef KYTESXI_CIMTRACE_H
#define KYTESXI_CIMTRACE_H

#include <QByteArray>
#include <QMutex>
#include <QString>

// Process-wide trace of the WBEM clients' CIM-XML traffic, switched on by a request's trace
// level (1 to 4) and shared by every WBEM connection; the last setting wins. The file is created
// with mode 0600 and stops growing at MAX_FILE_BYTES. Nothing secret reaches it: the HTTP
// credentials are never written, header lines go through the library's masking, and the values
// of parameters and properties whose names speak of a password or a secret are replaced by
// "***". Callable from any thread.
class CimTrace
{
public:
    static constexpr int LEVEL_OFF = 0;
    static constexpr int LEVEL1 = 1; // operations and their outcome
    static constexpr int LEVEL2 = 2;
    static constexpr int LEVEL3 = 3; // plus header lines
    static constexpr int LEVEL4 = 4; // plus message bodies
    static constexpr qint64 MAX_FILE_BYTES = 10 * 1024 * 1024;

    // The trace file: "WBEMApi_trace.trc" in the library's folder under /var/tmp (root prefix
    // applied).
    static QString defaultFilePath();

    static void setTraceFile(const QString& path);
    static void setTraceLevel(int level);
    static int traceLevel();
    static QString traceFile();

    // Writes a line when `level` is within the current level.
    static void write(int level, const QString& text);
    // The CIM-XML text with secret values replaced.
    static QByteArray redact(const QByteArray& xml);

private:
    CimTrace() = delete;

    static QMutex s_mutex;
    static QString s_file;
    static int s_level;
};

#endif
