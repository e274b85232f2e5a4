// The plain XML reader takes the update engine's reports and other peers' XML, in its plain and
// its typed variant. Any text must give a tree or a refusal; a tree it gives must write out.
#include <QString>

#include "fuzzsetup.h"
#include "hintent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(fuzzBytes(data, size));
    const HSharedPtr plain = CHIntent::toHIntentFromNormalXML(text);
    if (!plain.isNull()) {
        (void)plain->toXml(true);
        (void)plain->toJsonFromHIntent();
    }
    const HSharedPtr typed = CHIntent::iToHIntentFromNormalXML(text);
    if (!typed.isNull())
        (void)typed->toXml(false);
    return 0;
}
