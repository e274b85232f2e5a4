/*
 * Prepares the fuzzing process and hands the targets their input and files. libFuzzer calls
 * LLVMFuzzerInitialize before the first input; it makes the temporary root, the application object
 * and the registered types, then runs the target's own set-up, which can therefore already write
 * below the work folder. That folder's path comes from the shared root pointer, so it must not be
 * asked for earlier.
 */
#include "fuzzsetup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "metatypes.h"
#include "recordclasses.h"

namespace {

QTemporaryDir* g_root = nullptr;

const QByteArray kSeparator("\n=====\n");

} // namespace

void fuzzSetUp(int* argc, char*** argv)
{
    if (g_root)
        return;
    // Both live to the end of the process: libFuzzer leaves through exit(), after which no
    // destructor of a static Qt object should still run against a dead application.
    g_root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/kytesxi-fuzz-XXXXXX"));
    if (!g_root->isValid()) {
        std::fprintf(stderr, "fuzz: no temporary root folder: %s\n", qPrintable(g_root->errorString()));
        std::abort();
    }
    // Set before the application and the registrations, so that whatever reads the variable from
    // here on finds the temporary root.
    qputenv("KYTESXI_ROOT", QFile::encodeName(g_root->path()));
    new QCoreApplication(*argc, *argv);
    registerRecordTypes();
    registerMetaTypes();
    if (!QDir().mkpath(fuzzWorkFolder())) {
        std::fprintf(stderr, "fuzz: no work folder below %s\n", qPrintable(g_root->path()));
        std::abort();
    }
}

// Weak, so a target's own definition replaces it at link time.
__attribute__((weak)) void fuzzTargetSetUp() {}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzSetUp(argc, argv);
    fuzzTargetSetUp();
    return 0;
}

QString fuzzWorkFolder()
{
    return g_root->path() + QStringLiteral("/work");
}

QByteArray fuzzBytes(const uint8_t* data, size_t size)
{
    // Copies the bytes, so the result does not depend on libFuzzer's buffer.
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

QList<QByteArray> fuzzParts(const uint8_t* data, size_t size, int parts)
{
    const QByteArray all = fuzzBytes(data, size);
    QList<QByteArray> result;
    int from = 0;
    // Cuts at most parts - 1 times: "a\n=====\nb\n=====\nc" with parts 2 gives "a", then
    // everything from byte 8, "b\n=====\nc".
    while (result.size() < parts - 1) {
        const int at = all.indexOf(kSeparator, from);
        if (at < 0)
            break;
        result.append(all.mid(from, at - from));
        from = at + kSeparator.size();
    }
    result.append(all.mid(from));
    while (result.size() < parts)
        result.append(QByteArray());
    return result;
}

void fuzzWriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // A short write counts as a failure too; the parent folder must exist, since open does not
    // make it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", qPrintable(path));
        std::abort();
    }
}
