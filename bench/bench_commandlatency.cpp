// Time from writing a command row to its answer, as the front end sees it: runs the real
// service in a temporary root and writes status commands one after another, each at a random
// moment of the command tick, as an operator would. In "wake" mode the bench wakes the service
// after each row as the front end does; in "tick" mode it leaves the row to the command tick
// (the average is then about half the tick, 5 s at the default 10 s). Beside the figures, after
// each command, stand two references with no service involved: the same kind of row written into
// the command table through the records layer and read back, and the bare floor: one row written
// and read back with the SQLite C API alone (statements prepared once, values bound, one
// connection to the same database file) in a table of the command table's shape (its CREATE
// statement and indexes, copied from the database under another name). The median latency is
// printed as a multiple of the bare row's.
//
//   bench_commandlatency [count=100] [timeScale=1] [wake|tick]
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <vector>

#include "commandclient.h"
#include "commanddata.h"
#include "global.h"
#include "dbconnectionpool.h"
#include "hintent.h"
#include "metatypes.h"
#include "recordmembers.h"

namespace {

const int kCommandTickMs = 10000;
const int kAnswerPollMs = 5;

bool waitForLog(const QString& path, const QString& text, int boundMs)
{
    const QDeadlineTimer deadline(boundMs);
    while (!deadline.hasExpired()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text))
            return true;
        QThread::msleep(20);
    }
    return false;
}

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Statement prepare(sqlite3* db, const QString& sql)
{
    sqlite3_stmt* statement = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bare SQLite: %s: %s\n", text.constData(), sqlite3_errmsg(db));
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    return Statement(statement, &sqlite3_finalize);
}

// The floor under a command's round trip: one row of the command table's shape written and read
// back with bare SQLite, in a copy of that table, so that the service never sees it.
class BareRow
{
public:
    BareRow() = default;

    bool open(const QString& path, const QString& request)
    {
        sqlite3* handle = nullptr;
        const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &handle, SQLITE_OPEN_READWRITE, nullptr);
        m_db.reset(handle);
        if (opened != SQLITE_OK)
            return fail("open");
        sqlite3_busy_timeout(handle, 10000);
        // The command table is the one whose rows carry the request text; its link table does not.
        QString table;
        {
            Statement find = prepare(handle, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                                            "AND sql LIKE '%command_request%'"));
            if (!find || sqlite3_step(find.get()) != SQLITE_ROW)
                return fail("find the command table");
            table = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(find.get(), 0)));
        }
        const QString copy = QStringLiteral("bench_bare_") + table;
        // The table and its indexes as the store made them, renamed.
        QStringList statements;
        {
            Statement schema = prepare(handle, QStringLiteral("SELECT sql FROM sqlite_master WHERE tbl_name = ?1 "
                                                              "AND sql IS NOT NULL ORDER BY type DESC"));
            if (!schema)
                return false;
            const QByteArray tableName = table.toUtf8();
            sqlite3_bind_text(schema.get(), 1, tableName.constData(), int(tableName.size()), SQLITE_TRANSIENT);
            while (sqlite3_step(schema.get()) == SQLITE_ROW) {
                QString sql = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 0)));
                sql.replace(QLatin1Char('"') + table, QLatin1Char('"') + copy);
                statements << sql;
            }
        }
        if (statements.isEmpty())
            return fail("read the command table's shape");
        for (const QString& sql : statements) {
            Statement create = prepare(handle, sql);
            if (!create || sqlite3_step(create.get()) != SQLITE_DONE)
                return fail("copy the command table's shape");
        }
        // The columns a command row fills, found by the member each one holds and listed in the
        // order of the values bound below: the table's own column order is not fixed from one
        // database to the next, so binding by position in it would put a value in the wrong column.
        const char* const members[] = {"command_index", "command_request", "command_status"};
        QStringList columns;
        for (size_t i = 0; i < std::size(members); ++i)
            columns << QString();
        {
            Statement info = prepare(handle, QStringLiteral("PRAGMA table_info(\"%1\")").arg(copy));
            while (info && sqlite3_step(info.get()) == SQLITE_ROW) {
                const QString column =
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1)));
                for (int i = 0; i < int(std::size(members)); ++i) {
                    const QLatin1String member(members[i]);
                    // The records layer names a column after its member, then its type tag.
                    if (column.left(column.indexOf(RecordMembers::kTagSeparator)) == member) {
                        if (!columns.at(i).isEmpty())
                            return fail("tell the command columns apart");
                        columns[i] = QStringLiteral("\"%1\"").arg(column);
                    }
                }
            }
        }
        if (std::any_of(columns.cbegin(), columns.cend(), [](const QString& column) { return column.isEmpty(); }))
            return fail("find the command columns");
        m_insert = prepare(handle, QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (?1, ?2, ?3)")
                                       .arg(copy, columns.join(QLatin1Char(','))));
        m_select = prepare(handle, QStringLiteral("SELECT * FROM \"%1\" WHERE rowid = ?1").arg(copy));
        m_request = request.toUtf8();
        return m_insert && m_select;
    }

    // Writes the next row and reads it back whole; false when either failed.
    bool writeAndReadBack()
    {
        sqlite3_bind_int64(m_insert.get(), 1, ++m_index);
        sqlite3_bind_text(m_insert.get(), 2, m_request.constData(), int(m_request.size()), SQLITE_STATIC);
        sqlite3_bind_text(m_insert.get(), 3, CCommandData::STATUS_COMPLETED, -1, SQLITE_STATIC);
        const int written = sqlite3_step(m_insert.get());
        sqlite3_reset(m_insert.get());
        if (written != SQLITE_DONE)
            return fail("write a row");
        sqlite3_bind_int64(m_select.get(), 1, sqlite3_last_insert_rowid(m_db.get()));
        const int read = sqlite3_step(m_select.get());
        qint64 bytes = 0;
        for (int i = 0; read == SQLITE_ROW && i < sqlite3_column_count(m_select.get()); ++i)
            bytes += sqlite3_column_bytes(m_select.get(), i);
        // Reset at once: a statement left on its row keeps a read transaction, and with it an old
        // snapshot that the next write could not start from.
        sqlite3_reset(m_select.get());
        if (read != SQLITE_ROW)
            return fail("read the row back");
        return bytes >= m_request.size();
    }

private:
    bool fail(const char* what)
    {
        std::fprintf(stderr, "bare SQLite could not %s: %s (%d)\n", what,
                     m_db ? sqlite3_errmsg(m_db.get()) : "no database", m_db ? sqlite3_extended_errcode(m_db.get()) : 0);
        return false;
    }

    Database m_db{nullptr, &sqlite3_close_v2};
    Statement m_insert{nullptr, &sqlite3_finalize};
    Statement m_select{nullptr, &sqlite3_finalize};
    QByteArray m_request;
    qint64 m_index = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerMetaTypes();
    const QStringList args = QCoreApplication::arguments();
    const int count = args.size() > 1 ? args.at(1).toInt() : 100;
    const int scale = args.size() > 2 ? args.at(2).toInt() : 1;
    const QString mode = args.size() > 3 ? args.at(3) : QStringLiteral("wake");
    if (count <= 0 || scale <= 0 || (mode != QLatin1String("wake") && mode != QLatin1String("tick"))) {
        std::fprintf(stderr, "usage: bench_commandlatency [count] [timeScale] [wake|tick]\n");
        return 1;
    }
    const bool wake = mode == QLatin1String("wake");
    const int tickMs = qMax(1, kCommandTickMs / scale);

    QTemporaryDir root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KYTESXI_ROOT"), root.path());
    env.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(scale));
    // The bench wakes the service the way the front end does: through its pid file.
    qputenv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    QProcess service;
    service.setProcessEnvironment(env);
    const QString program =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../vmware/kytesxiservice"));
    service.start(program, QStringList());
    const QString log = root.path() + QStringLiteral("/var/tmp/kytesxi/kytesxi_service.log");
    if (!service.waitForStarted(10000)) {
        std::fprintf(stderr, "the service %s did not start: %s\n", qPrintable(program), qPrintable(service.errorString()));
        return 1;
    }
    if (!waitForLog(log, QStringLiteral("First signal is emitted to trigger the polling interval"), 30000)) {
        // The root is kept so that the log can be read.
        root.setAutoRemove(false);
        std::fprintf(stderr, "the service %s did not finish its start-up within 30 s; see its log %s\n",
                     qPrintable(program), qPrintable(log));
        return 1;
    }
    const QString database = root.path() + QStringLiteral("/var/tmp/kytesxi/2_8_0_0/kytesxi.pdb");
    CDBConnectionPool::getInstance()->reset();
    if (!CHIntent::setUpDatabase(database)) {
        std::fprintf(stderr, "the database could not be opened\n");
        return 1;
    }

    const QString request = CCommandClient::buildRequest(8, {});
    BareRow bareRow;
    if (!bareRow.open(database, request))
        return 1;
    std::vector<double> latencies;
    std::vector<double> records;
    std::vector<double> bare;
    for (int i = 0; i < count; ++i) {
        QThread::msleep(QRandomGenerator::global()->bounded(tickMs));
        qlonglong row = 0;
        QElapsedTimer clock;
        clock.start();
        QString answer;
        QString notWoken;
        if (!CCommandClient::writeCommand(request, row)) {
            std::fprintf(stderr, "command %d could not be written\n", i);
            return 1;
        }
        if (wake && !CGlobal::wakeRunningService(notWoken)) {
            std::fprintf(stderr, "the service could not be woken: %s\n", qPrintable(notWoken));
            return 1;
        }
        if (!CCommandClient::waitForAnswer(row, 6 * tickMs + 5000, answer, kAnswerPollMs)) {
            std::fprintf(stderr, "command %d was not answered\n", i);
            return 1;
        }
        latencies.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

        // The reference: the same kind of row written and read back, nothing else. Written as
        // completed, so the service never takes it.
        clock.restart();
        // Keyed as the front end keys its rows.
        bool ok = false;
        const HIntentList last = CHIntent::all(QStringLiteral("CCommandData"), ok, 0, 1, QStringLiteral("command_index"), false);
        CCommandData reference;
        reference.amm(QStringLiteral("command_index"), last.isEmpty() ? 1 : last.first()->gll(QStringLiteral("command_index"), ok) + 1);
        reference.amm(QStringLiteral("command_request"), request);
        reference.amm(QStringLiteral("command_status"), QString::fromLatin1(CCommandData::STATUS_COMPLETED));
        const qlonglong id = reference.save(-1, QString());
        const HSharedPtr readBack = CHIntent::findOne(QStringLiteral("CCommandData"), ok,
                                                      QStringLiteral("h_id = {%1}").arg(id));
        if (id <= 0 || readBack.isNull()) {
            std::fprintf(stderr, "the reference row could not be written and read back\n");
            return 1;
        }
        records.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

        clock.restart();
        if (!bareRow.writeAndReadBack())
            return 1;
        bare.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }

    qlonglong stopRow = 0;
    QString answer;
    if (!CCommandClient::writeCommand(CCommandClient::buildRequest(4, {}), stopRow)
        || !CCommandClient::waitForAnswer(stopRow, 6 * tickMs + 5000, answer, kAnswerPollMs))
        std::fprintf(stderr, "bench_commandlatency: the service did not answer the stop command\n");
    service.waitForFinished(30000);

    const auto report = [](const char* label, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double value : values)
            sum += value;
        const auto at = [&](double q) { return values[static_cast<size_t>(q * (values.size() - 1))]; };
        std::printf("%-34s mean %8.2f  min %8.2f  median %8.2f  p95 %8.2f  max %8.2f\n", label,
                    sum / values.size(), values.front(), at(0.5), at(0.95), values.back());
    };
    std::printf("status commands: %d, command tick: %d ms (time scale %d), %s\n", count, tickMs, scale,
                wake ? "service woken after each row" : "left to the command tick");
    std::printf("figures in ms\n");
    report("row written -> answer read", latencies);
    report("records layer: row written + read", records);
    report("bare SQLite: row written + read", bare);
    std::printf("median answer latency: %.1f x the bare SQLite row, %.1f x the records layer's\n",
                median(latencies) / median(bare), median(latencies) / median(records));
    return 0;
}
