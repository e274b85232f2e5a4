#ifndef KYTESXI_TESTPRINTERS_H
#define KYTESXI_TESTPRINTERS_H

// GoogleTest prints a type it does not know as a list of bytes: a failed check on texts shows
// their text instead. Included ahead of every test source; defined in the shared test main.

#include <iosfwd>

class QByteArray;
class QString;

void PrintTo(const QString& text, std::ostream* os);
void PrintTo(const QByteArray& bytes, std::ostream* os);

#endif
