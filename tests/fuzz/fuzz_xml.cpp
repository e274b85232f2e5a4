// The typed XML reader reads the object form that the service writes and reads back. Any text
// must give a tree or a refusal, and a tree it gives must write back into the typed form that it
// reads again.
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "fuzzsetup.h"
#include "hintent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(fuzzBytes(data, size));
    const HSharedPtr tree = CHIntent::toHIntent(text);
    if (tree.isNull())
        return 0;
    const QString written = tree->toXml(false);
    if (CHIntent::toHIntent(written).isNull()) {
        std::fprintf(stderr, "fuzz: a tree read from typed XML wrote XML that does not read back:\n%s\n",
                     qPrintable(written));
        std::abort();
    }
    (void)tree->toJsonFromHIntent();
    return 0;
}
