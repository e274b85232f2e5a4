// The JSON reader takes every body a REST peer sends. Any text must give a tree or a refusal,
// and a tree it gives must write back into JSON that it reads again.
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "fuzzsetup.h"
#include "hintent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(fuzzBytes(data, size));
    bool ok = false;
    const HSharedPtr tree = CHIntent::toHIntentFromJson(text, ok);
    (void)CHIntent::toHIntentFromJson(text);
    if (!ok || tree.isNull())
        return 0;
    const QString written = tree->toJsonFromHIntent();
    bool again = false;
    const HSharedPtr reread = CHIntent::toHIntentFromJson(written, again);
    if (!again || reread.isNull()) {
        std::fprintf(stderr, "fuzz: a tree read from JSON wrote JSON that does not read back:\n%s\n",
                     qPrintable(written));
        std::abort();
    }
    (void)tree->toXml(false);
    (void)tree->toXml(true);
    return 0;
}
