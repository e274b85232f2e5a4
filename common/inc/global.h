#ifndef KYTESXI_GLOBAL_H
#define KYTESXI_GLOBAL_H

#include <QDir>
#include <QString>

class CLogger;

// All-static utility class of the service: process-wide settings, processes, files, the named
// pipe, credential encryption and signature checks. Its statics are written on the main
// thread during start-up only; every operation may be called from any thread afterwards.
class CGlobal
{
public:
    // ---- process-wide settings and start-up ----
    static QDir g_engineTmpDir;
    static QString g_gLogFilepath;
    static QString g_dyvkytESXIVersion;
    static QDir g_databaseDir;
    static CLogger* gp_logger;

    // ---- environment seams (root prefix, time scale, peer port) ----

    // ---- processes and shell commands ----

    // ---- files, folders and the named pipe ----
    // How long writeToPipeDevice waits for the update engine to open the pipe for reading.
    static constexpr int PIPE_WRITE_TIMEOUT_MS = 10000;

    static bool readFromFile(QString& content, const QString& path);
    static bool writeToFile(const QString& content, const QString& path);
    static bool deleteFile(const QString& path);
    static bool copyFile(const QString& source, const QString& destination);
    static bool deleteFiles(const QString& folder, const QStringList& nameFilters);
    static bool copyFolder(const QString& source, const QString& destination, const QStringList& nameFilters,
                           bool recurse, bool addOwnerExecute);
    static bool removeFolder(const QString& folder);
    static bool clearFolder(const QString& folder);
    static void getNodeDirectory(const QString& address, QString& folderName);
    static void maskUsernameAndPassword(QString& uri);
    static QString extractStringWithinSubstrings(const QString& text, const QString& start, const QString& end);
    static bool checkStringWithinSubstrings(const QString& text, const QString& start, const QString& end);
    static bool getAppDataStagingDirPath(QString& path);
    // Where the update engine's key is handed over (the root prefix applied).
    static QString getPipeDeviceFolder();
    static QString getPipeDevicePath();
    // The three pipe operations answer false on success.
    static bool createPipeDevice(const QString& path);
    static bool writeToPipeDevice(const QString& path, const QString& text, int timeoutMs = PIPE_WRITE_TIMEOUT_MS);
    static bool deletePipeDevice(const QString& path);

    // ---- credential encryption ----
    // All three answer false on success. An empty key selects the default key: the one in the
    // file named by $KYTESXI_KEY_FILE, else the built-in one.
    static bool encrypt(const QString& plainText, QString& cipherText, const QString& key);
    static bool decrypt(const QString& cipherText, QString& plainText, const QString& key);
    static bool generate16ByteKey(QString& key);

    // ---- file signature verification ----
    // Largest hash list and signature file accepted; a genuine one is far smaller.
    static constexpr qint64 SIGNATURE_FILE_SIZE_LIMIT = 33554432;

    // True when the signature is valid. publicKeyPem holds the RSA public key in PEM form:
    // SubjectPublicKeyInfo when subjectPublicKeyInfo is set, PKCS#1 otherwise.
    static bool verifyHashSignature(const QString& fileToVerify, const QString& signatureFile,
                                    const QByteArray& publicKeyPem, bool subjectPublicKeyInfo);

    // ---- console and removable devices ----
    static void printOnConsoleT(const QString& text);
    // The next byte of standard input, or -1 at its end.
    static int getch();
    static QString getContentFromConsole(const QString& prompt, bool echo);
    static QString getPassword(const QString& prompt);
    // readLinuxFile and mountNewDeviceOnLinux answer false on success; isVMediaDevice answers
    // false when the device is the management processor's virtual DVD drive.
    static bool readLinuxFile(const QString& path, QStringList& lines);
    static void getCDROMDevicesOnLinux(QStringList& names);
    static bool isVMediaDevice(QString& device);
    static bool mountNewDeviceOnLinux(const QString& device);
    static void unMountNewDeviceOnLinux(const QString& deviceOrMountPoint);

private:
    CGlobal() = default;
    virtual ~CGlobal() = default;
    virtual void neverInstantiated() = 0;
};

#endif
