// The node manager's table against its database and its readers.
//
// 1. Saving N nodes (about 50 components each) with saveNodeDataToDB, beside bare prepared
//    SQLite updates of the same rows on the same file: one statement per commit, and all in one
//    transaction.
// 2. The start-up load of the largest table.
// 3. The wait of getNodeData on one thread while another refreshes the processor tokens of 50
//    nodes against the appliance fake answering each token request 100 ms late: the p50, p99 and
//    longest wait, beside the refresh's own duration.
// 4. The state-write store (storeStateWriteRecord) in a table of 2,500 nodes, store after store,
//    each beside a bare committed SQLite update of that one column of the same row on the same
//    file (a connection of its own, the file's own settings), taken in turn so that both meet the
//    same load: the medians, their ratio (goal: at most 3) and, for scale, the whole-row save the
//    store made before. Then getNodeData's wait on one thread in windows taken in turn, while
//    another thread stores records back to back and while nothing else runs (goal: the median
//    with stores at most 2 times the one without), and while whole-row saves run under the node
//    table's lock, as each store did before.
//
//   bench_nodemanager [largest N] [--state-writes-only]        (default 9999)
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dbconnectionpool.h"
#include "fakeappliance.h"
#include "global.h"
#include "logger.h"
#include "hintent.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "metatypes.h"
#include "recordclasses.h"
#include "statewriterecord.h"

namespace {

// Each node carries this many component entries, so it sets the length of the list text that goes
// into every saved row.
const int kComponents = 50;
// The fake's servers, the intake requests and the reader's cycle of host ids are all sized by this
// one number, so the reader asks only for hosts the intake was given.
const int kTokenNodes = 50;
const int kTokenDelayMs = 100;

// A node after a deploy. Filled in place: a CNodeData copy carries the record members only.
void fillNode(CNodeData& node, int index)
{
    // The index is padded to five digits, so index 7 gives host-00007 and the ids sort as text in
    // number order.
    node.m_nodeId = QStringLiteral("host-%1").arg(index, 5, 10, QLatin1Char('0'));
    node.m_nodeIp = QStringLiteral("10.%1.%2.1").arg(index / 250).arg(index % 250);
    node.m_vykIp = QStringLiteral("10.%1.%2.2").arg(index / 250).arg(index % 250);
    node.m_jobId = QStringLiteral("profile-%1").arg(index);
    node.m_qomId = QStringLiteral("SPP-1");
    node.m_installType = QStringLiteral("FirmwareOnly");
    node.m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    node.m_componentCount = kComponents;
    for (int c = 0; c < kComponents; ++c) {
        // Nothing here depends on the node's index, so all nodes get equal lists. saveFigures
        // relies on that when it uses the first node's list text for every row.
        HSharedPtr component(new CHIntent(QStringLiteral("Component")));
        component->amm(QStringLiteral("ComponentName"), QStringLiteral("Component firmware package %1").arg(c));
        component->amm(QStringLiteral("ComponentVersion"), QStringLiteral("2.%1.7").arg(c));
        component->amm(QStringLiteral("DeploymentResult"), QStringLiteral("SuccessRebootRequired"));
        node.m_deployedComponents.append(component);
    }
}

// Each section works on a file of its own, so the pool is reset before the store is pointed at the
// next file. Returns false when the set-up fails, and the caller then skips its section.
bool openDatabase(const QString& path)
{
    CDBConnectionPool::getInstance()->reset();
    return CHIntent::setUpDatabase(path);
}

// The name of the column that holds a member, read from the table itself.
QString columnOf(sqlite3* db, const QString& member)
{
    // Columns are named member, then _h_, then a type, as in h_id_h_LONGLONG. Matching the member
    // together with _h_ keeps node_state from also finding the column of node_state_write. With no
    // match the result is empty, and the callers' UPDATE then fails to prepare.
    sqlite3_stmt* statement = nullptr;
    QString found;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(CNodeData)", -1, &statement, nullptr) != SQLITE_OK)
        return found;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Column 1 of table_info is the column's name. SQLite owns the returned text only until
        // the next step, so it is copied into a QString at once.
        const QString name = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        if (name.startsWith(member + QStringLiteral("_h_")))
            found = name;
    }
    sqlite3_finalize(statement);
    return found;
}

// Bare updates of the rows the store wrote: state and component text per node.
double bareUpdatesMs(const QString& path, const std::vector<std::unique_ptr<CNodeData>>& nodes, const QString& listText, bool oneTransaction)
{
    // Returns the time in ms, or -1 when the file cannot be opened or the statement cannot be
    // prepared.
    sqlite3* db = nullptr;
    // Without the CREATE flag a missing file is an error here and does not become a new, empty
    // database.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK)
        return -1;
    sqlite3_busy_timeout(db, 5000);
    // Column names cannot be bound as parameters, so they are put into the text; the values are
    // bound for each row.
    const QString sql = QStringLiteral("UPDATE CNodeData SET %1 = ?, %2 = ? WHERE %3 = ?")
                            .arg(columnOf(db, QStringLiteral("node_state")),
                                 columnOf(db, QStringLiteral("node_deployed_component_list")),
                                 columnOf(db, QStringLiteral("node_id")));
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bare update: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    const QByteArray text = listText.toUtf8();
    // The clock starts once the statement is prepared, so it covers the binds, the steps and the
    // commits only.
    QElapsedTimer clock;
    clock.start();
    // Without an explicit transaction SQLite commits each UPDATE by itself, which is the
    // one-commit-per-node figure. IMMEDIATE takes the write lock at the start and not at the first
    // UPDATE.
    if (oneTransaction)
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& node : nodes) {
        const QByteArray id = node->m_nodeId.toUtf8();
        sqlite3_bind_int(statement, 1, CNodeData::NODE_ACTIVATED);
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind. The id's buffer lives for
        // one turn of the loop only.
        sqlite3_bind_text(statement, 2, text.constData(), text.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 3, id.constData(), id.size(), SQLITE_TRANSIENT);
        // An UPDATE returns no rows, so the first step already ends in SQLITE_DONE. Anything else
        // is printed and the loop goes on with the next node.
        if (sqlite3_step(statement) != SQLITE_DONE)
            std::fprintf(stderr, "bare update: %s\n", sqlite3_errmsg(db));
        // A statement that has been stepped must be reset before it takes new values; the next
        // binds would otherwise be refused.
        sqlite3_reset(statement);
    }
    if (oneTransaction)
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Taken after COMMIT, so the cost of making the single transaction durable is part of its
    // figure.
    const double elapsed = clock.nsecsElapsed() / 1e6;
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return elapsed;
}

// Runs one size on its own file: save all nodes, save them again, do the two bare runs, then load
// the table into a new manager. The order matters, as the bare updates need the rows the saves
// made, and the load reads them as the bare updates left them.
void saveFigures(const QString& folder, int count)
{
    const QString path = QDir(folder).filePath(QStringLiteral("save-%1.pdb").arg(count));
    if (!openDatabase(path)) {
        std::fprintf(stderr, "database %s could not be set up\n", qPrintable(path));
        return;
    }
    // Nodes are held by pointer because a copied CNodeData would lose the members that are not
    // part of the record. The vector can move the pointers while each node stays where fillNode
    // filled it.
    std::vector<std::unique_ptr<CNodeData>> nodes;
    nodes.reserve(count);
    for (int i = 0; i < count; ++i) {
        nodes.push_back(std::make_unique<CNodeData>());
        fillNode(*nodes.back(), i);
    }

    QElapsedTimer clock;
    clock.start();
    // Sums the return codes of both rounds; a save that works returns 0.
    int failures = 0;
    for (const auto& node : nodes)
        failures += CNodeManager::saveNodeDataToDB(*node);
    const double firstMs = clock.nsecsElapsed() / 1e6;
    // The second round meets rows that the first one has already written, so the two figures
    // separate making a row from saving over it.
    clock.restart();
    for (const auto& node : nodes)
        failures += CNodeManager::saveNodeDataToDB(*node);
    const double againMs = clock.nsecsElapsed() / 1e6;
    // The store's connections are let go before bareUpdatesMs opens its own on the same file.
    CDBConnectionPool::getInstance()->reset();

    // Wraps one node's list in a holder to get its JSON text, which then serves for all N rows.
    CHIntent holder(QStringLiteral("node_deployed_component_list"));
    holder.amm(QStringLiteral("node_deployed_component_list"), nodes.front()->m_deployedComponents, false);
    const QString listText = holder.toJsonFromHIntent();
    const double barePerCommit = bareUpdatesMs(path, nodes, listText, false);
    const double bareOneTransaction = bareUpdatesMs(path, nodes, listText, true);
    std::printf("save N=%5d: first save %9.1f ms (%.3f ms/node), re-save %9.1f ms (%.3f ms/node); bare update "
                "one commit each %9.1f ms (%.3f ms/node), all in one transaction %8.1f ms; failures %d\n",
                count, firstMs, firstMs / count, againMs, againMs / count, barePerCommit, barePerCommit / count,
                bareOneTransaction, failures);
    // When stdout is a file or a pipe, the line would otherwise stay in the buffer through the
    // long steps that follow.
    std::fflush(stdout);

    if (openDatabase(path)) {
        // A new manager takes the nodes from the file. Only populateNodeDataObjects is timed; the
        // list is fetched after the clock is read, to print how many nodes arrived.
        CNodeManager manager;
        clock.restart();
        const int loaded = manager.populateNodeDataObjects();
        const double loadMs = clock.nsecsElapsed() / 1e6;
        QStringList ids;
        NodeDataList all;
        manager.getNodeDataList(ids, all);
        std::printf("load N=%5d: %9.1f ms (%d nodes, result %d)\n", count, loadMs, int(all.size()), loaded);
    }
    CDBConnectionPool::getInstance()->reset();
}

// A token request as the appliance interface makes it: one GET of the server hardware's console
// address, awaited on the calling thread (bounded).
int fetchToken(const QString& base, const QString& session, const QString& hardwareId, QString& token)
{
    // A network manager must be used on the thread it belongs to. Making one per call lets this
    // function run on whichever thread asks for a token.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(base + CFakeAppliance::kHardwarePath + QLatin1Char('/') + hardwareId
                                 + QStringLiteral("/remoteConsoleUrl")));
    request.setRawHeader("Auth", session.toUtf8());
    request.setRawHeader("X-Api-Version", "800");
    QNetworkReply* reply = network.get(request);
    // The reply arrives through events, so a local loop runs until the reply finishes or 10
    // seconds pass. The caller's thread needs no event loop of its own.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
    // Both tests are needed: after a timeout the reply is unfinished but its error may still read
    // NoError.
    const bool done = reply->isFinished() && reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    if (!done)
        return 1;
    const QString url = body.value(QStringLiteral("remoteConsoleUrl")).toString();
    // Takes the text between sessionkey= and the next ampersand: from sessionkey=abc&x=1 the first
    // cut leaves abc&x=1 and the second abc. A URL without sessionkey= gives an empty result, and
    // the whole URL then serves as the token.
    token = url.section(QStringLiteral("sessionkey="), 1).section(QLatin1Char('&'), 0, 0);
    if (token.isEmpty())
        token = url;
    return token.isEmpty() ? 1 : 0;
}

// Logs in once and returns the session id that fetchToken sends in its Auth header. The result is
// empty on failure, which the caller must check.
QString loginSession(const QString& base)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(base + CFakeAppliance::kLoginPath));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("X-Api-Version", "800");
    QNetworkReply* reply = network.post(
        request, QByteArrayLiteral("{\"userName\":\"Administrator\",\"password\":\"appliance-password\"}"));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // No separate error test is needed: a body that is not valid JSON gives an empty object, a
    // missing value and so an empty string.
    const QString session = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("sessionID")).toString();
    reply->deleteLater();
    return session;
}

// The calling thread reads nodes while a second thread refreshes their tokens through the same
// manager, and each read's wait is recorded until the refresh ends.
void lockWaitFigures(const QString& folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("tokens.pdb"));
    if (!openDatabase(path))
        return;
    CFakeAppliance appliance;
    appliance.setServerCount(kTokenNodes);
    // Port 0 lets the system choose a free port, which is read back for the base address.
    if (!appliance.start(QHostAddress(QHostAddress::LocalHost), 0, false)) {
        std::fprintf(stderr, "the appliance fake did not start\n");
        return;
    }
    // Only GETs below the hardware path are delayed, so the login, a POST, is not slowed.
    appliance.delayAnswers("GET", CFakeAppliance::kHardwarePath + QStringLiteral("/*"), kTokenDelayMs);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(appliance.port());
    const QString session = loginSession(base);
    if (session.isEmpty()) {
        std::fprintf(stderr, "no session from the appliance fake\n");
        return;
    }

    CNodeManager manager;
    TessuraRequestList requests;
    for (int i = 1; i <= kTokenNodes; ++i) {
        TessuraRequestPtr request(new CTessuraRequest());
        request->m_hostId = QStringLiteral("host-%1").arg(i);
        request->m_serverProfileUuid = QStringLiteral("profile-%1").arg(i);
        request->m_serverHardwareId = QStringLiteral("hw-%1").arg(i);
        request->m_applianceIp = QStringLiteral("127.0.0.1");
        requests.append(request);
    }
    // Called directly, so the intake runs on this thread and is over before the refresh begins.
    manager.slotNodeManagerUpdateNodeData(requests);
    // The source holds references to base and session. Both are declared before the manager and so
    // outlive it.
    manager.setVykTokenSource([&](const QString&, QString& token, const QString&, const QString& hardwareId) {
        return fetchToken(base, session, hardwareId, token);
    });
    NodeDataList nodes;
    QStringList ids;
    manager.getNodeDataList(ids, nodes);

    // Set before the thread starts, so the reading loop cannot end before the refresh has run. The
    // thread writes its two results first and clears this flag last.
    std::atomic<bool> refreshing{true};
    double refreshMs = 0;
    bool tokenFailed = true;
    QThread* refresher = QThread::create([&]() {
        QElapsedTimer clock;
        clock.start();
        tokenFailed = manager.updateStageResultsWithNodeManager(nodes, CNodeData::NODE_STAGING, true, QString());
        refreshMs = clock.nsecsElapsed() / 1e6;
        refreshing = false;
    });
    std::vector<double> waits;
    refresher->start();
    CNodeData copy;
    int round = 0;
    while (refreshing) {
        // The host number is 1 + (round % 50), so the reads go from host-1 to host-50 and start
        // over.
        QElapsedTimer wait;
        wait.start();
        (void)manager.getNodeData(QStringLiteral("host-%1").arg(1 + round++ % kTokenNodes), &copy);
        waits.push_back(wait.nsecsElapsed() / 1e6);
        // A short pause between reads keeps this loop from occupying the manager without a break.
        QThread::usleep(200);
    }
    // A QThread must have finished before it is deleted; clearing the flag comes slightly before
    // the thread's real end.
    refresher->wait(60000);
    delete refresher;
    std::sort(waits.begin(), waits.end());
    // Needs the waits sorted. With 400 of them, 0.99 picks index 396.
    const auto at = [&](double q) { return waits.empty() ? 0.0 : waits[std::min(waits.size() - 1, size_t(q * waits.size()))]; };
    std::printf("getNodeData during a token refresh of %d nodes (appliance %d ms per token): refresh %.0f ms "
                "(tokens %s), %zu reads, wait p50 %.3f ms, p99 %.3f ms, longest %.3f ms\n",
                kTokenNodes, kTokenDelayMs, refreshMs, tokenFailed ? "incomplete" : "all", waits.size(), at(0.5),
                at(0.99), waits.empty() ? 0.0 : waits.back());
    CDBConnectionPool::getInstance()->reset();
}

// Takes the values by copy, so sorting leaves the caller's vector as it was. The index is cut to
// the last element: with 10 values, 0.5 picks index 5 and 1.0, which would give 10, picks 9, the
// longest. No values give 0.
double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(q * values.size()))];
}

// Section 4: what a state write's record costs to store, and what readers of the table wait.
void stateWriteFigures(const QString& folder)
{
    const int count = 2500;
    const int stores = 2000;
    const QString path = QDir(folder).filePath(QStringLiteral("statewrites.pdb"));
    if (!openDatabase(path)) {
        std::fprintf(stderr, "database %s could not be set up\n", qPrintable(path));
        return;
    }
    // The nodes go to the file one at a time and are dropped; the manager below then loads them
    // from there.
    for (int i = 0; i < count; ++i) {
        CNodeData node;
        fillNode(node, i);
        if (CNodeManager::saveNodeDataToDB(node) != 0) {
            std::fprintf(stderr, "node %d could not be stored\n", i);
            return;
        }
    }
    CNodeManager manager;
    if (manager.populateNodeDataObjects() != 0)
        return;
    // The list goes in empty and comes back holding the node ids, which the loops below index.
    QStringList ids;
    NodeDataList all;
    manager.getNodeDataList(ids, all);
    // Records as the publisher stores them: an open write, then the read that closes it.
    const auto recordText = [](int i) {
        CStateWriteRecord record;
        record.pageOrder.baseline = QStringLiteral("SPP-1");
        record.pageOrder.installType = QStringLiteral("FirmwareOnly");
        record.state = QStringLiteral("Activated");
        // The stamp moves on by one millisecond per i, so neighbouring records always differ in
        // text. The LL suffix keeps the sum in 64 bits.
        record.stamp = QDateTime::fromMSecsSinceEpoch(1800000000000LL + i).toUTC().toString(Qt::ISODateWithMs);
        record.open = i % 2 == 0;
        return record.toText();
    };

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK)
        return;
    // The store writes to the same file through other connections; this one waits up to 5 seconds
    // for a lock before it gives up.
    sqlite3_busy_timeout(db, 5000);
    const QString sql = QStringLiteral("UPDATE CNodeData SET %1 = ? WHERE %2 = ?")
                            .arg(columnOf(db, QStringLiteral("node_state_write")), columnOf(db, QStringLiteral("node_id")));
    sqlite3_stmt* bare = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &bare, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bare update: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    std::vector<double> storeMs;
    std::vector<double> bareMs;
    std::vector<double> wholeRowMs;
    int failures = 0;
    CNodeData copy;
    for (int i = 0; i < stores; ++i) {
        // The stride spreads the stores over the table: with 2500 ids the indexes run 0, 419, 838
        // and so on. 7919 shares no factor with 2500, so the 2000 stores all hit different nodes.
        const QString id = ids.at(i * 7919 % ids.size());
        const QString text = recordText(i);
        QElapsedTimer clock;
        clock.start();
        // This call returns true on success, unlike saveNodeDataToDB, where 0 means success.
        if (!manager.storeStateWriteRecord(id, text))
            ++failures;
        storeMs.push_back(clock.nsecsElapsed() / 1e6);

        const QByteArray idText = id.toUtf8();
        // Uses the next record's text, so the bare update changes the column and does not write
        // back what the store has just put there.
        const QByteArray record = recordText(i + 1).toUtf8();
        clock.restart();
        sqlite3_bind_text(bare, 1, record.constData(), record.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(bare, 2, idText.constData(), idText.size(), SQLITE_TRANSIENT);
        // SQLITE_DONE alone would also come back when no row matches the id, so the change count
        // must be exactly one.
        if (sqlite3_step(bare) != SQLITE_DONE || sqlite3_changes(db) != 1)
            ++failures;
        sqlite3_reset(bare);
        bareMs.push_back(clock.nsecsElapsed() / 1e6);

        // What each store wrote before: the node's whole row (found, then written whole).
        if (i % 10 == 0 && manager.getNodeData(id, &copy) == 0) {
            // The look-up is done before the clock restarts, so only the save is timed. Every
            // tenth turn gives 200 samples.
            clock.restart();
            failures += CNodeManager::saveNodeDataToDB(copy);
            wholeRowMs.push_back(clock.nsecsElapsed() / 1e6);
        }
    }
    sqlite3_finalize(bare);
    sqlite3_close(db);
    const double storeMedian = percentile(storeMs, 0.5);
    const double bareMedian = percentile(bareMs, 0.5);
    std::printf("state-write store N=%d, %d stores: median %.3f ms (p90 %.3f); bare committed update of the column "
                "median %.3f ms (p90 %.3f); ratio %.2f (goal <= 3); whole-row save (the store before) median %.3f ms "
                "(p90 %.3f); failures %d\n",
                count, stores, storeMedian, percentile(storeMs, 0.9), bareMedian, percentile(bareMs, 0.9),
                bareMedian > 0 ? storeMedian / bareMedian : 0.0, percentile(wholeRowMs, 0.5),
                percentile(wholeRowMs, 0.9), failures);
    std::fflush(stdout);

    // Readers of the table: windows taken in turn, the writer thread storing back to back (or
    // saving whole rows under the lock) in one kind of window, idle in the other.
    enum Load { None, Stores, WholeRowSaves };
    // The reading loop sets the load and the writer follows it; both flags are atomic because two
    // threads share them.
    std::atomic<int> load{None};
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    QThread* writer = QThread::create([&]() {
        int i = 0;
        while (!done) {
            // Read once per turn, so a change of window in the middle of a turn cannot mix two
            // kinds of work.
            const int now = load;
            const QString id = ids.at((i * 104729 + 13) % ids.size());
            if (now == Stores) {
                (void)manager.storeStateWriteRecord(id, recordText(i));
                ++written;
            } else if (now == WholeRowSaves) {
                NodeDataList given;
                QStringList one{id};
                manager.getNodeDataList(one, given);
                // The code alternates from turn to turn, so the saves do not all carry the same
                // value.
                manager.updateMessageIDData(given, (i % 2) ? RC_SUCCESS : RC_FAILURE);
                ++written;
            } else {
                // Sleeping while idle keeps the writer from burning a core during the windows that
                // serve as the reference.
                QThread::usleep(200);
            }
            ++i;
        }
    });
    writer->start();
    // Indexed by Load, so the size must match its three enumerators.
    std::vector<double> waits[3];
    // With three kinds in turn, 12 windows give four of each kind, which is 2 seconds of reading
    // per kind.
    const int windows = 12;
    const int windowMs = 500;
    for (int w = 0; w < windows; ++w) {
        const Load kind = Load(w % 3);
        load = kind;
        // The writer takes up the new kind of window before it is measured.
        QThread::msleep(20);
        QElapsedTimer window;
        window.start();
        // Starts at 0 in each window, so every window reads the same sequence of nodes, in steps
        // of 31.
        int round = 0;
        while (window.elapsed() < windowMs) {
            QElapsedTimer wait;
            wait.start();
            (void)manager.getNodeData(ids.at(round++ * 31 % ids.size()), &copy);
            waits[kind].push_back(wait.nsecsElapsed() / 1e6);
            QThread::usleep(200);
        }
    }
    // The writer holds references to locals of this function, so it must be stopped and waited for
    // before they go.
    done = true;
    writer->wait(60000);
    delete writer;
    const double without = percentile(waits[None], 0.5);
    const double with = percentile(waits[Stores], 0.5);
    std::printf("getNodeData wait N=%d (%d windows of %d ms in turn; %d stores or saves): without stores median %.3f "
                "ms (p99 %.3f, %zu reads); while stores run median %.3f ms (p99 %.3f, longest %.3f, %zu reads), ratio "
                "%.2f (goal <= 2); while whole-row saves run under the lock (each store before) median %.3f ms (p99 "
                "%.3f, longest %.3f)\n",
                count, windows, windowMs, int(written), without, percentile(waits[None], 0.99), waits[None].size(), with,
                percentile(waits[Stores], 0.99), percentile(waits[Stores], 1.0), waits[Stores].size(),
                without > 0 ? with / without : 0.0, percentile(waits[WholeRowSaves], 0.5),
                percentile(waits[WholeRowSaves], 0.99), percentile(waits[WholeRowSaves], 1.0));
    std::fflush(stdout);
    CDBConnectionPool::getInstance()->reset();
}

} // namespace

int main(int argc, char** argv)
{
    // Holds the databases and the log, and is deleted with its contents when main returns.
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    // Loopback only: nothing goes through a proxy.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "KYTESXI_TIME_SCALE"})
        qunsetenv(name);
    qputenv("KYTESXI_ROOT", QFile::encodeName(folder.path()));
    // The event loops in fetchToken and loginSession need an application object, so it is made
    // before any section runs.
    QCoreApplication app(argc, argv);
    (void)linkRecordClasses();
    registerMetaTypes();
    // The service's log, as it runs: failures are written there.
    CGlobal::g_engineTmpDir = QDir(folder.path());
    CGlobal::g_gLogFilepath = folder.filePath(QStringLiteral("kytesxi_service.log"));
    // The logger is set up before the first section, so that what the store logs has somewhere to
    // go.
    CGlobal::gp_logger = new CLogger(QStringLiteral("Global"), 1, true, true, CLogger::LOG_FORMAT_LINE);
    CGlobal::gp_logger->initialize();
    CGlobal::gp_logger->registerLogFile(CGlobal::g_gLogFilepath, QStringLiteral("KYT ESXi Log"));
    int largest = 9999;
    bool stateWritesOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--state-writes-only") == 0)
            stateWritesOnly = true;
        else
            largest = std::max(1, std::atoi(argv[i]));
    }
    if (!stateWritesOnly) {
        for (int count : {100, 1000, largest}) {
            // Sizes above the largest are left out: 500 runs 100 and 500, while 50 runs 50 alone.
            if (count <= largest)
                saveFigures(folder.path(), count);
        }
        lockWaitFigures(folder.path());
    }
    stateWriteFigures(folder.path());
    // The log disappears with the temporary folder, so its last 3000 bytes can be printed first.
    // The variable only has to be set; its value is not looked at.
    if (qEnvironmentVariableIsSet("BENCH_KEEP_LOG")) {
        QFile log(CGlobal::g_gLogFilepath);
        if (log.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "%s", log.readAll().right(3000).constData());
    }
    return 0;
}
