#ifndef KYTESXI_FUZZSETUP_H
#define KYTESXI_FUZZSETUP_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

// Process set-up shared by the fuzz targets, made by the LLVMFuzzerInitialize of fuzzsetup.cpp: a QCoreApplication (timers, the event loop that the
// PAC evaluator's limit needs), a private temporary root for every fixed path of the service,
// and the record classes and metatypes the readers build objects of. Runs once per process, on
// the thread that later calls the target. No logger is installed: a reader's log records go
// nowhere, so a long run neither fills a disk nor spends its time writing.
void fuzzSetUp(int* argc, char*** argv);
// A target's own set-up, run once after fuzzSetUp; a target that needs none defines none.
void fuzzTargetSetUp();

// The folder below the temporary root that a target may use for its own files.
QString fuzzWorkFolder();

// The input as bytes, and cut into `parts` pieces at the separator line "\n=====\n" (missing
// pieces are empty, the last one keeps any further separators), so that one input can hold
// several files.
QByteArray fuzzBytes(const uint8_t* data, size_t size);
QList<QByteArray> fuzzParts(const uint8_t* data, size_t size, int parts);

// Writes a whole file, replacing what was there; aborts the run when it cannot, since every
// later input would then test nothing.
void fuzzWriteFile(const QString& path, const QByteArray& content);

#endif
