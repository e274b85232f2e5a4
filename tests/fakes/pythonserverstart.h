#ifndef PYTHONSERVERSTART_H
#define PYTHONSERVERSTART_H

#include <QByteArray>
#include <QString>

class QProcess;

// The start-up handshake of the small Python servers the tests run (FTP, SSH): once the program
// has started, it reads its password from standard input and prints "READY <port>". Returns the
// port, or 0 when the server ended or the bound passed first; then `errors` holds what it wrote
// to its standard error.
int awaitPythonServerReady(QProcess& process, const QString& password, int boundMs, QByteArray* errors);

#endif // PYTHONSERVERSTART_H
