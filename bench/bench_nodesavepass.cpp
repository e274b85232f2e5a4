// Passes of the node manager that store many nodes at once, timed end to end on a real database
// file: a poll's intake that creates N nodes, the next poll's intake that refreshes all of them,
// and the same refresh while the store refuses the pass's write (the nodes then wait, unsaved,
// for the save-retry, which the run makes once by hand).
//
// Beside the two passes, bare SQLite writes the same rows (every column the service wrote, with
// the values it wrote, read back from its file) into a table made by the store, in the same
// transaction shape: one transaction, and per node the look-up of its row by node_id that the
// pass makes, then the INSERT (creating) or the UPDATE by h_id (refreshing). The ratio is the
// pass's wall time over the bare one's.
//
//   bench_nodesavepass [N]        (default 9999)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "metatypes.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "tessurarequest.h"

namespace {

TessuraRequestList requestsFor(int count, int round)
{
    TessuraRequestList requests;
    requests.reserve(count);
    for (int i = 0; i < count; ++i) {
        TessuraRequestPtr request(new CTessuraRequest());
        request->m_hostId = QStringLiteral("host-%1").arg(i, 5, 10, QLatin1Char('0'));
        request->m_hostIp = QStringLiteral("10.%1.%2.1").arg(i / 250).arg(i % 250);
        request->m_vykIp = QStringLiteral("10.%1.%2.2").arg(i / 250).arg(i % 250);
        request->m_vcenterIp = QStringLiteral("127.0.0.1");
        request->m_serverProfileUuid = QStringLiteral("profile-%1").arg(i);
        request->m_qomId = QStringLiteral("SPP-%1").arg(round);
        request->m_qomUri = QStringLiteral("https://127.0.0.60/bundles/SPP-%1/bp.xml").arg(round);
        request->m_installType = QStringLiteral("FirmwareOnly");
        request->m_applianceIp = QStringLiteral("127.0.0.60");
        request->m_updateStatus = 1;
        requests.append(request);
    }
    return requests;
}

double threadCpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3
           + usage.ru_stime.tv_usec / 1e3;
}

// Wall time of one intake; its CPU time (this thread) in cpuMs, which other load on the machine
// disturbs less.
double intakeMs(CNodeManager& manager, const TessuraRequestList& requests, double& cpuMs)
{
    const double cpuBefore = threadCpuMs();
    QElapsedTimer clock;
    clock.start();
    manager.slotNodeManagerUpdateNodeData(requests);
    const double wallMs = clock.nsecsElapsed() / 1e6;
    cpuMs = threadCpuMs() - cpuBefore;
    return wallMs;
}

// The rows of the node table as the service wrote them: every column but h_id, each value kept
// with its own type and bytes.
struct CStoredRows
{
    QList<QByteArray> columns;
    std::vector<std::vector<sqlite3_value*>> rows;
    int keyColumn = -1;

    CStoredRows() = default;
    CStoredRows(const CStoredRows&) = delete;
    CStoredRows& operator=(const CStoredRows&) = delete;
    ~CStoredRows()
    {
        for (auto& row : rows)
            for (sqlite3_value* value : row)
                sqlite3_value_free(value);
    }
};

const char kIdColumn[] = "h_id_h_LONGLONG";

bool readStoredRows(const QString& path, CStoredRows& stored)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* select = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT * FROM CNodeData ORDER BY h_id_h_LONGLONG", -1, &select, nullptr) == SQLITE_OK;
    std::vector<int> taken;
    for (int c = 0; ok && c < sqlite3_column_count(select); ++c) {
        const QByteArray name = sqlite3_column_name(select, c);
        if (name == kIdColumn)
            continue;
        if (name.startsWith("node_id_h_"))
            stored.keyColumn = stored.columns.size();
        stored.columns.append(name);
        taken.push_back(c);
    }
    while (ok && sqlite3_step(select) == SQLITE_ROW) {
        std::vector<sqlite3_value*> row;
        for (int c : taken)
            row.push_back(sqlite3_value_dup(sqlite3_column_value(select, c)));
        stored.rows.push_back(row);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return ok && stored.keyColumn >= 0 && !stored.rows.empty();
}

// Bare SQLite writing the stored rows into the table at path: inserting them (update false) or
// writing each over the row the key look-up finds. Wall time in ms, -1 on failure.
double bareRowsMs(const QString& path, const CStoredRows& stored, bool update)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK)
        return -1;
    QByteArrayList marks;
    QByteArrayList sets;
    for (int c = 0; c < stored.columns.size(); ++c) {
        marks.append("?" + QByteArray::number(c + 1));
        sets.append("\"" + stored.columns.at(c) + "\"=?" + QByteArray::number(c + 1));
    }
    QByteArrayList quoted;
    for (const QByteArray& column : stored.columns)
        quoted.append("\"" + column + "\"");
    const QByteArray key = "\"" + stored.columns.at(stored.keyColumn) + "\"";
    const QByteArray lookupSql = "SELECT \"h_id_h_LONGLONG\" , \"attachable_id_h_LONGLONG\" , \"attachable_type_h_STRING\" , "
                                 "\"created_at_h_STRING\" FROM \"CNodeData\" WHERE " + key + "=?1 ORDER BY \"h_id_h_LONGLONG\" ASC LIMIT 1";
    const QByteArray writeSql = update ? "UPDATE \"CNodeData\" SET " + sets.join(',') + " WHERE \"h_id_h_LONGLONG\"=?"
                                             + QByteArray::number(stored.columns.size() + 1)
                                       : "INSERT INTO \"CNodeData\" (" + quoted.join(',') + ") VALUES(" + marks.join(',') + ")";
    sqlite3_stmt* lookup = nullptr;
    sqlite3_stmt* write = nullptr;
    if (sqlite3_prepare_v2(db, lookupSql.constData(), -1, &lookup, nullptr) != SQLITE_OK
        || sqlite3_prepare_v2(db, writeSql.constData(), -1, &write, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bare prepare: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(lookup);
        sqlite3_close(db);
        return -1;
    }
    QElapsedTimer clock;
    clock.start();
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const auto& row : stored.rows) {
        if (!ok)
            break;
        sqlite3_bind_value(lookup, 1, row.at(size_t(stored.keyColumn)));
        const int found = sqlite3_step(lookup);
        const qint64 id = found == SQLITE_ROW ? sqlite3_column_int64(lookup, 0) : -1;
        sqlite3_reset(lookup);
        if (update && id <= 0) {
            ok = false;
            break;
        }
        for (size_t c = 0; c < row.size(); ++c)
            sqlite3_bind_value(write, int(c + 1), row.at(c));
        if (update)
            sqlite3_bind_int64(write, int(row.size() + 1), id);
        ok = sqlite3_step(write) == SQLITE_DONE;
        sqlite3_reset(write);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    const double elapsed = clock.nsecsElapsed() / 1e6;
    if (!ok)
        std::fprintf(stderr, "bare write: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(lookup);
    sqlite3_finalize(write);
    sqlite3_close(db);
    return ok ? elapsed : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9999;
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    qputenv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    QCoreApplication app(argc, argv);
    registerMetaTypes();
    // The service's log, as the service writes it: every save adds its lines.
    CGlobal::g_engineTmpDir = QDir(root.path());
    CGlobal::g_gLogFilepath = root.filePath(QStringLiteral("kytesxi_service.log"));
    CGlobal::gp_logger = new CLogger(QStringLiteral("Global"), 1, true, true, CLogger::LOG_FORMAT_LINE);
    CGlobal::gp_logger->initialize();
    CGlobal::gp_logger->registerLogFile(CGlobal::g_gLogFilepath, QStringLiteral("KYT ESXi Log"));
    const QString path = root.filePath(QStringLiteral("kytesxi.pdb"));
    if (!CHIntent::setUpDatabase(path)) {
        std::fprintf(stderr, "the database could not be set up\n");
        return 1;
    }
    CNodeManager manager;
    double createCpuMs = 0;
    double refreshCpuMs = 0;
    double refusedCpuMs = 0;
    const double createMs = intakeMs(manager, requestsFor(count, 1), createCpuMs);
    CStoredRows created;
    const bool createdRead = readStoredRows(path, created);
    const double refreshMs = intakeMs(manager, requestsFor(count, 2), refreshCpuMs);
    CStoredRows refreshed;
    const bool refreshedRead = readStoredRows(path, refreshed);
    const int unsavedAfterRefresh = manager.unsavedNodeIds().size();

    // Every write of the store refused for a while: the refresh leaves its nodes unsaved.
    CDBConnection::setWriteFailures(1, 1000000);
    const double refusedMs = intakeMs(manager, requestsFor(count, 3), refusedCpuMs);
    const int unsaved = manager.unsavedNodeIds().size();
    const int counted = CDBConnection::countedWrites();
    CDBConnection::setWriteFailures(0, 0);
    QElapsedTimer clock;
    clock.start();
    const int left = manager.retryUnsavedSaves();
    const double retryMs = clock.nsecsElapsed() / 1e6;

    std::printf("N=%d: intake creating %9.1f ms (cpu %7.1f ms, %.3f ms/node); intake refreshing %9.1f ms (cpu %7.1f ms, "
                "%.3f ms/node), %d unsaved\n",
                count, createMs, createCpuMs, createMs / count, refreshMs, refreshCpuMs, refreshMs / count,
                unsavedAfterRefresh);
    std::printf("      refused refresh %9.1f ms (cpu %7.1f ms): %d nodes unsaved, %d committing writes counted; retry "
                "%9.1f ms, %d left\n",
                refusedMs, refusedCpuMs, unsaved, counted, retryMs, left);
    CDBConnectionPool::getInstance()->reset();

    // The bare writes, into a table the store made and then left alone.
    const QString barePath = root.filePath(QStringLiteral("bare.pdb"));
    if (!createdRead || !refreshedRead || !CHIntent::setUpDatabase(barePath)) {
        std::fprintf(stderr, "the bare reference could not be set up\n");
        return 1;
    }
    CDBConnectionPool::getInstance()->reset();
    const double bareCreateMs = bareRowsMs(barePath, created, false);
    const double bareRefreshMs = bareRowsMs(barePath, refreshed, true);
    std::printf("      bare SQLite, same rows and transaction shape: creating %9.1f ms (ratio %.2f), refreshing %9.1f ms "
                "(ratio %.2f), %d columns\n",
                bareCreateMs, bareCreateMs > 0 ? createMs / bareCreateMs : 0.0, bareRefreshMs,
                bareRefreshMs > 0 ? refreshMs / bareRefreshMs : 0.0, int(created.columns.size()));
    return 0;
}
