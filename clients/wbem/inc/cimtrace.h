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

    // What a line is about: the CIM-XML exchange with the server, or the outcome of an action.
    enum Component { COMPONENT_HTTP = 0x1, COMPONENT_ACTIONS = 0x2, COMPONENT_ALL = 0x3 };

    // The trace file: "WBEMApi_trace.trc" in the library's folder under /var/tmp (root prefix
    // applied).
    static QString defaultFilePath();

    static void setTraceFile(const QString& path);
    static void setTraceLevel(int level);
    // The components traced, as a comma-separated list of names ("Http", "Actions", letter case
    // ignored) or "ALL"; names it does not know are passed over. All are traced until it is called.
    static void setTraceComponents(const QString& list);
    static int traceComponents();
    static int traceLevel();
    static QString traceFile();

    // Writes a line when `level` is within the current level and its component is traced.
    static void write(int level, const QString& text, Component component = COMPONENT_HTTP);
    // The CIM-XML text with secret values replaced.
    static QByteArray redact(const QByteArray& xml);

private:
    CimTrace() = delete;

    static QMutex s_mutex;
    static QString s_file;
    static int s_level;
    static int s_components;
};

#endif
