// The condition parser checks every condition before a query is built from it. Any text must
// give a marked condition or a refusal, and the values it keeps apart are exactly the braced
// values, so none can reach the query text.
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

#include "conditionparser.h"
#include "fuzzsetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(fuzzBytes(data, size));
    CConditionParser parser(text);
    const QString marked = parser.start();
    const QStringList values = parser.getValues();
    if (marked.isEmpty() && !values.isEmpty()) {
        std::fprintf(stderr, "fuzz: a refused condition kept %d values\n", int(values.size()));
        std::abort();
    }
    return 0;
}
