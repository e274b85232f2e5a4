#ifndef KYTESXI_CONSTANTS_H
#define KYTESXI_CONSTANTS_H

#include <QString>

// Shared read-only texts of the service. Each including file holds its own copy.

// Folder and name of the named pipe through which the update engine receives its input key.
static const QString DYVJYR_STDIN_DIR = QStringLiteral("/opt/kytesxi/temp");
static const QString DYVJYR_STDIN_PIPE = QStringLiteral("dyvjyrinputpipe");

// Credential masking of URLs before they are logged.
static const QString REPLACINGSTRING = QStringLiteral("<********>");
static const QString REGEX_URI_CHECK = QStringLiteral("htt[ps]+://.*:.*@.*");

#endif
