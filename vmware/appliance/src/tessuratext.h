#ifndef KYTESXI_TESSURATEXT_H
#define KYTESXI_TESSURATEXT_H

#include <QByteArray>
#include <QString>

struct CRestOutcome;

// Texts the appliance interface's sources share: what may travel in a header, and what of an
// answer or a request may reach the log.
namespace TessuraText {

// Longest part of an answer body that is masked for the log; the log shows a short excerpt of
// it (CLogger::excerpt).
constexpr int kLoggedBodyChars = 512;

// A value travels inside a comma-separated header text, which the HTTP client splits into
// lines: no separator, no line break, nothing outside printable ASCII.
bool isHeaderValueSafe(const QString& value);
// An API version is a number ("800") or a dotted number; empty when none is known yet.
bool isApiVersion(const QString& value);
// An answer body for the log: cut short, with session values and passwords masked.
QString loggedBody(const QByteArray& body);
// The final status line of a header text; empty when there is none.
QString statusLineOf(const QByteArray& header);
void logResponseError(const QString& address, const CRestOutcome& outcome);
// A request header text for the log, the session masked ("Auth: ***").
QString maskedHeaders(const QString& headers);

} // namespace TessuraText

#endif
