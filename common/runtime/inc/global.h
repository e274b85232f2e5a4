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

    // Which program an instance check looks for, and a mode the checks accept but do not use.
    enum InstanceToCheck { INSTANCE_SERVICE = 0, INSTANCE_FRONTEND = 1 };
    enum ModeRunning { MODE_SERVICE = 0, MODE_ON_DEMAND = 1 };

    // The database layer's part of setDatabase: opens the file it is given and creates or
    // extends the record tables; true on success. The object store's own set-up once
    // registerRecordTypes() has run (none before: setDatabase then fails); tests put a step of
    // their own in its place.
    typedef bool (*DatabaseSetUpStep)(const QString& databaseFilePath);
    static DatabaseSetUpStep g_databaseSetUpStep;
    // The database layer's check that an existing file can be opened, read and locked, run
    // before the set-up so that a failure can name SQLite's own cause; false with failure set.
    // Installed with the set-up step; none means no check.
    typedef bool (*DatabaseCheckStep)(const QString& databaseFilePath, QString& failure);
    static DatabaseCheckStep g_databaseCheckStep;

    // Temporary folder, global logger and main log. False when the folder or the main log
    // could not be set up; a logger object exists afterwards in every case.
    [[nodiscard]] static bool setAppSettings(const QString& programName, const QString& logFileName);
    [[nodiscard]] static bool setTempDir(const QString& baseFolder, const QString& folderName);
    // Database folder, database and its log. False on success; on failure an orderly stop of
    // the service has been requested.
    [[nodiscard]] static bool setDatabase();
    // The database log in the service temporary folder, which setDatabase registers once the
    // database is set up; the object store writes its diagnostics there.
    static QString databaseLogPath();
    // Points descriptors 0, 1 and 2 at /dev/null.
    [[nodiscard]] static bool closeStandardFds();

    // The pid file is held under an exclusive lock for the life of the process, so a second
    // start is refused without touching it.
    static QString pidFilePath();
    [[nodiscard]] static bool writeLinuxServicePidToFile();
    [[nodiscard]] static bool readLinuxServicePidFile(int& pid);
    static bool deleteLinuxServicePidFile();

    [[nodiscard]] static bool checkForRunningDYVKYTESXiInstance(InstanceToCheck which, ModeRunning mode);
    // Tells the running service that a command row waits (SIGUSR1), so that it is served at
    // once instead of on the next command tick. Only the process that holds the pid file's lock,
    // whose pid the file names and whose program is the service's (kytesxiservice, or its demo
    // build kytesxiservice-demo: the whole name), is signalled; true when it was. False (the
    // reason in why) leaves the row to the tick.
    [[nodiscard]] static bool wakeRunningService(QString& why);
    static int countInstanceisRunninginLinux(const QString& programName);
    [[nodiscard]] static bool checkInstanceisRunninginLinux(const QString& name);
    // Whether a process of the update engine is running, found by name: the engine's program
    // of either generation or the older generation's service processes. It cannot tell whose
    // run it is; the deployment run the service itself started is followed by its recorded
    // process group instead.
    [[nodiscard]] static bool checkForRunningDYVJYRInstance();
    [[nodiscard]] static bool checkDYVKYTInstanceisRunninginLinux(int& serviceCount, int& onDemandCount);
    [[nodiscard]] static bool checkForRunningDYVToolsInstance(InstanceToCheck which, ModeRunning mode);
    [[nodiscard]] static bool isDYVKYTOnDemandRunning(ModeRunning mode);
    [[nodiscard]] static bool isDYVKYTServiceRunning(ModeRunning mode);

    // Posts the shutdown request event (type 192) to the application object.
    static void initiateShutDown();
    // Queues the application's orderly stop: its slotQuitEventLoop when it has one, otherwise
    // the end of its event loop. False when there is no application object.
    static bool requestOrderlyStop();
    static void cleanUp();
    // Standard output; while the service holds its start-up console, that console instead.
    static void printOnConsole(const QString& text, bool lineEnd);
    // The service points its standard channels at /dev/null early in its start-up, yet a
    // start-up that fails later must still tell the operator why: a copy of standard output
    // is kept from here until releaseStartUpConsole, and printOnConsole writes there.
    static bool holdStartUpConsole();
    static void releaseStartUpConsole();

    // ---- environment seams (root prefix, time scale, peer port) ----
    // $KYTESXI_ROOT in front of a fixed absolute path of the service (read on every call, so a
    // test can point it at a folder of its own); the path unchanged when the variable is unset.
    static QString rootPath(const QString& absolutePath);
    // $KYTESXI_TIME_SCALE, read once: a positive integer, 1 when unset or not valid (a start with
    // a value that is not valid is refused by checkStartUpSettings).
    static int timeScale();
    // An interval or wait of the service divided by the time scale; a positive interval never
    // drops below 1 ms.
    static int scaledMs(int ms);
    // A bound on a peer's or a process's answer (a login, a request, the engine's version, a
    // thread's end) divided by the time scale like scaledMs, but by kMaxBoundScale at most: the
    // time scale shrinks a whole cycle into seconds, yet a busy machine still takes its hundreds
    // of milliseconds to start a process or answer on loopback, and a bound shrunk to that
    // reports a healthy peer as silent. The floor is a share of the bound itself (the engine's
    // version keeps 3 s of its 60 s), so that a bound nested in a longer one still ends first.
    // Poll intervals and pauses keep scaledMs. Production (time scale 1) is unchanged.
    static int scaledBoundMs(int ms);
    static constexpr int kMaxBoundScale = 20;
    // $KYTESXI_PEER_PORT when it holds a valid port, otherwise the peer's fixed port.
    static int peerPort(int defaultPort);
    // A count as an integer setting gives it: decimal digits only, from 1 to `most` (at most
    // INT_MAX); `fallback` for anything else.
    static int parsePositiveInt(const QString& text, int most, int fallback);

    // ---- download bounds ----
    static constexpr qint64 kDefaultDownloadMaxBytes = qint64(4) << 30;
    static constexpr qint64 kDefaultDownloadReserveBytes = qint64(512) << 20;
    // $KYTESXI_DOWNLOAD_MAX_BYTES, read once: the most bytes one downloaded file may bring, a
    // positive number of bytes; kDefaultDownloadMaxBytes when unset or not valid.
    static qint64 downloadMaxBytes();
    // $KYTESXI_DOWNLOAD_RESERVE_BYTES, read once: the free space a download must leave on the
    // file system it writes to, a number of bytes (0 allowed); kDefaultDownloadReserveBytes when
    // unset or not valid.
    static qint64 downloadReserveBytes();
    // A byte count as such a setting gives it: decimal digits only, at most 2^62; `fallback` for
    // anything else, and for 0 unless `zeroAllowed`.
    static qint64 parseByteCount(const QString& text, qint64 fallback, bool zeroAllowed);

    // ---- settings checked at start ----
    // True when every setting the service would otherwise first meet in the middle of its work
    // is usable: the time scale and the peer port, the byte settings above, the CA bundle of
    // $KYTESXI_CA_FILE and the key file of $KYTESXI_KEY_FILE (unset ones count as usable).
    // Otherwise false, with `failure` naming the setting, its value and the cause.
    [[nodiscard]] static bool checkStartUpSettings(QString& failure);
    // True when $KYTESXI_CA_FILE is unset, or names a regular file that OpenSSL reads whole as a
    // bundle of PEM certificates, as libcurl and gSOAP load it (one malformed block refuses the
    // whole file there, so it does here); otherwise false with `failure` naming the setting, the
    // file and the cause. Read again at each call: the bundle may be replaced while the service
    // runs.
    [[nodiscard]] static bool checkCaFile(QString& failure);
    // The same judgement, handing out the bytes judged in `content` (empty when unset), so that
    // a TLS client trusts exactly what was judged and never opens the file itself.
    [[nodiscard]] static bool readCaFile(QByteArray& content, QString& failure);
    // Reads at most `limit` + 1 bytes of a regular file without ever blocking: a FIFO or a device
    // named where a settings file belongs is refused before anything waits on it. False with the
    // cause in `failure` (the caller names the setting and the path).
    [[nodiscard]] static bool readRegularFile(const QString& path, qint64 limit, QByteArray& content, QString& failure);

    // ---- processes and shell commands ----
    // Upper bounds of the waits below; reaching one is a logged failure.
    static constexpr int kProcessStartBoundMs = 30000;
    static constexpr int kProcessRunBoundMs = 4 * 60 * 60 * 1000;
    static constexpr int kShellCommandBoundMs = 5 * 60 * 1000;
    static constexpr int kShellOutputBoundMs = 5000;
    static constexpr int kNapiCleanUpBoundMs = 2 * 60 * 1000;

    // Runs a program without a shell, its standard input closed at once, for at most
    // kProcessRunBoundMs. False when it does not start, ends abnormally or outlives its bound
    // (it is then killed); the out-parameters are only written on success, output and error
    // trimmed.
    [[nodiscard]] static bool runProcess(const QString& workDir, const QString& program, const QStringList& args);
    [[nodiscard]] static bool runProcess(const QString& workDir, const QString& program, const QStringList& args,
                           QByteArray& output);
    [[nodiscard]] static bool runProcess(const QString& workDir, const QString& program, const QStringList& args,
                           QByteArray& output, QByteArray& error);
    [[nodiscard]] static bool runProcess(const QString& workDir, const QString& program, const QStringList& args,
                           QByteArray& output, QByteArray& error, int& exitCode);
    // The same with a bound of the caller's choice.
    [[nodiscard]] static bool runProcessBounded(const QString& workDir, const QString& program, const QStringList& args,
                                  QByteArray& output, QByteArray& error, int& exitCode, int timeoutMs);
    [[nodiscard]] static bool runProcessDetached(const QString& workDir, const QString& program, const QStringList& args,
                                   long long& pid, bool unusedFlag = false);

    // Shell commands: the command text is fixed by the caller; outside values travel only as
    // positional parameters ($1, $2, ...), never inside the text.
    [[nodiscard]] static bool execCmdWithoutOutput(const QString& command, const QStringList& positional = QStringList(),
                                     int timeoutMs = kShellCommandBoundMs);
    [[nodiscard]] static bool execCmdWithOutput(const QString& command, QByteArray& output,
                                  const QStringList& positional = QStringList(),
                                  int timeoutMs = kShellOutputBoundMs);
    [[nodiscard]] static bool execute(const QString& command, QByteArray& content, const QString& outputFile,
                        const QStringList& unusedList, bool cleanUpOutput);

    [[nodiscard]] static bool isProcessRunning(long long pid);
    // A descriptor of the process (pidfd), which keeps naming the process that was checked even
    // when it ends and its number is taken by another; -1 where the kernel has none (before
    // Linux 5.3) or the process has ended already. The caller closes it.
    [[nodiscard]] static int openProcessHandle(long long pid);
    [[nodiscard]] static bool killSystemProcesses(const QStringList& names);
    static void sleep(int ms);
    [[nodiscard]] static bool getLastBootTime(QDateTime& bootTime);
    [[nodiscard]] static bool getFreeDiskSpace(const QString& path, unsigned long long& bytes);
    // Closes and deletes a network connection object and clears the caller's pointer. When the
    // connection does not report itself closed within boundMs the object is left alive (a
    // worker may still use it) and only the pointer is cleared.
    static void cleanUpNapiObject(class Napi*& napi, int boundMs = kNapiCleanUpBoundMs);

    // ---- files, folders and the named pipe ----
    // A folder of the service's own (its temporary folder and the folders below it, the update
    // engine's hand-over folder), under folders that other users may write into (/var/tmp):
    // created mode 0700 when missing (missing parents mode 0755), and refused when it is a
    // symbolic link, not a folder, not owned by the service's user, or writable by group or
    // others, or when a folder above it fails checkParentFolders. False with the reason in
    // failure when refused.
    [[nodiscard]] static bool makePrivateFolder(const QString& path, QString& failure);
    // A shared system folder that holds a file of the service (the pid file's /var/run): created
    // 0700 when missing; links are followed; refused when it or a folder above it is owned by a
    // user other than root or the service's, or writable by group or others without the sticky
    // bit.
    [[nodiscard]] static bool checkSystemFolder(const QString& path, QString& failure);
    // Every folder above an existing folder, as links resolve, up to the root prefix
    // ($KYTESXI_ROOT, itself included) when the folder lies under it, else up to "/": each must
    // be owned by root or the service's user and not writable by group or others unless its
    // sticky bit is set. False with the first offending folder and why in failure.
    [[nodiscard]] static bool checkParentFolders(const QString& folder, QString& failure);
    // Opens a file of the service's own without following a link in its place (open(2) flags,
    // O_NOFOLLOW and O_CLOEXEC added; mode for a new file). Refused, -1 with the reason in
    // failure, when it is a link, not a plain file or owned by another user. An existing file
    // loses the permission bits that mode does not grant, so an older, wider file is narrowed.
    [[nodiscard]] static int openOwnFile(const QString& path, int flags, unsigned mode, QString& failure);
    // How long writeToPipeDevice waits for the update engine to open the pipe for reading.
    static constexpr int PIPE_WRITE_TIMEOUT_MS = 10000;

    [[nodiscard]] static bool readFromFile(QString& content, const QString& path);
    [[nodiscard]] static bool writeToFile(const QString& content, const QString& path);
    static bool deleteFile(const QString& path);
    [[nodiscard]] static bool copyFile(const QString& source, const QString& destination);
    [[nodiscard]] static bool deleteFiles(const QString& folder, const QStringList& nameFilters);
    [[nodiscard]] static bool copyFolder(const QString& source, const QString& destination, const QStringList& nameFilters,
                           bool recurse, bool addOwnerExecute);
    [[nodiscard]] static bool removeFolder(const QString& folder);
    [[nodiscard]] static bool clearFolder(const QString& folder);
    static void getNodeDirectory(const QString& address, QString& folderName);
    static void maskUsernameAndPassword(QString& uri);
    // Where the user information of one URL ends: the index of its closing "@", or -1 when it
    // has none. `start` is where the authority begins (after "://"), `end` one past the URL.
    // The one rule both maskers follow, so a password is hidden whatever it holds.
    static int urlUserInfoEnd(const QString& text, int start, int end);
    // One URL (with or without scheme) with its user information replaced by "***", for logs.
    static QString maskedUrl(const QString& url);
    static QString extractStringWithinSubstrings(const QString& text, const QString& start, const QString& end);
    [[nodiscard]] static bool checkStringWithinSubstrings(const QString& text, const QString& start, const QString& end);
    [[nodiscard]] static bool getAppDataStagingDirPath(QString& path);
    // Where the update engine's key is handed over (the root prefix applied).
    static QString getPipeDeviceFolder();
    static QString getPipeDevicePath();
    // The three pipe operations answer false on success.
    [[nodiscard]] static bool createPipeDevice(const QString& path);
    [[nodiscard]] static bool writeToPipeDevice(const QString& path, const QString& text, int timeoutMs = PIPE_WRITE_TIMEOUT_MS);
    [[nodiscard]] static bool deletePipeDevice(const QString& path);

    // ---- credential encryption ----
    // All three answer false on success. An empty key selects the default key: the one in the
    // file named by $KYTESXI_KEY_FILE, else the built-in one.
    static const QString g_dyvkytESXIEncryptionKey;
    [[nodiscard]] static bool encrypt(const QString& plainText, QString& cipherText, const QString& key);
    [[nodiscard]] static bool decrypt(const QString& cipherText, QString& plainText, const QString& key);
    [[nodiscard]] static bool generate16ByteKey(QString& key);
    // The value of one hexadecimal digit of either case; -1 for any other character.
    static int hexDigitValue(char c);
    // True when $KYTESXI_KEY_FILE is unset, or names a readable file holding a key of 32
    // hexadecimal characters; otherwise false with `failure` naming the setting, the file and
    // the cause.
    [[nodiscard]] static bool checkKeyFile(QString& failure);

    // ---- file signature verification ----
    // Largest hash list and signature file accepted; a genuine one is far smaller.
    static constexpr qint64 SIGNATURE_FILE_SIZE_LIMIT = 33554432;

    // True when the signature is valid. publicKeyPem holds the RSA public key in PEM form:
    // SubjectPublicKeyInfo when subjectPublicKeyInfo is set, PKCS#1 otherwise.
    [[nodiscard]] static bool verifyHashSignature(const QString& fileToVerify, const QString& signatureFile,
                                    const QByteArray& publicKeyPem, bool subjectPublicKeyInfo);

    // ---- console and removable devices ----
    static void printOnConsoleT(const QString& text);
    // The next byte of standard input, or -1 at its end.
    static int getch();
    static QString getContentFromConsole(const QString& prompt, bool echo);
    static QString getPassword(const QString& prompt);
    // readLinuxFile and mountNewDeviceOnLinux answer false on success; isVMediaDevice answers
    // false when the device is the management processor's virtual DVD drive.
    [[nodiscard]] static bool readLinuxFile(const QString& path, QStringList& lines);
    static void getCDROMDevicesOnLinux(QStringList& names);
    [[nodiscard]] static bool isVMediaDevice(QString& device);
    [[nodiscard]] static bool mountNewDeviceOnLinux(const QString& device);
    static void unMountNewDeviceOnLinux(const QString& deviceOrMountPoint);

private:
    CGlobal() = default;
    virtual ~CGlobal() = default;
    virtual void neverInstantiated() = 0;
};

#endif
