/*
 * Sends the password, then collects output until a finished READY line gives a port, the process
 * ends or the bound passes.
 */
#include "pythonserverstart.h"

#include <QDeadlineTimer>
#include <QProcess>

int awaitPythonServerReady(QProcess& process, const QString& password, int boundMs, QByteArray* errors)
{
    // The password travels on standard input, never on the command line where ps would show it.
    process.write(password.toUtf8() + '\n');
    const QDeadlineTimer deadline(boundMs);
    QByteArray output;
    while (!deadline.hasExpired()) {
        output += process.readAllStandardOutput();
        const int ready = output.indexOf("READY ");
        // The port is parsed only once its line has ended, since a read can stop inside the
        // number: "READY 50" may become "READY 50122".
        if (ready >= 0 && output.indexOf('\n', ready) > 0) {
            const int port = output.mid(ready + 6, output.indexOf('\n', ready) - ready - 6).trimmed().toInt();
            if (port > 0)
                return port;
        }
        if (process.state() == QProcess::NotRunning)
            break;
        process.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 500)));
    }
    *errors = process.readAllStandardError();
    return 0;
}
