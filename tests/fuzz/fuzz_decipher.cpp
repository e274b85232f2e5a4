// The credential decipher reads cipher text from the database and from the front end. Any text
// must give a plain text or a refusal; and any plain text, enciphered, must decipher to itself
// (up to a zero character, where the stored form ends a text).
// An input of the form "<key>\n<text>" uses its first line as the key as well.
#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "fuzzsetup.h"
#include "global.h"

namespace {

void check(const QString& text, const QString& key)
{
    QString plain;
    (void)CGlobal::decrypt(text, plain, key);

    QString cipher;
    if (CGlobal::encrypt(text, cipher, key))
        return;
    // The stored form ends a text at its first zero character, and an empty text reads back
    // as a failure, never as some other credential.
    const QString expected = text.left(text.indexOf(QChar(0)));
    QString back;
    const bool failed = CGlobal::decrypt(cipher, back, key);
    if (expected.isEmpty() ? !failed : (failed || back != expected)) {
        std::fprintf(stderr, "fuzz: enciphered text does not decipher to itself (key \"%s\")\n", qPrintable(key));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    check(QString::fromUtf8(bytes), QString());
    const int newline = bytes.indexOf('\n');
    if (newline >= 0)
        check(QString::fromUtf8(bytes.mid(newline + 1)), QString::fromLatin1(bytes.left(newline)));
    return 0;
}
