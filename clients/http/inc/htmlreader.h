#ifndef KYTESXI_HTMLREADER_H
#define KYTESXI_HTMLREADER_H

#include <QString>

class QIODevice;

// Reads the text of one element out of a small HTML page (the listing that HttpApi::ListDir
// fetches). Used on the caller's thread; keeps the device, which stays the caller's.
class HtmlReader
{
public:
    explicit HtmlReader(QIODevice* device) : mp_device(device) {}

    // The rest of the device, one character per byte; empty without a device.
    QString readHtmlPage();

    // The text between the first "<tag>" and the first "</tag>", letter case ignored; empty when
    // either is missing. Reads the page to its end, so a second call finds nothing.
    QString readTag(const QString& tag);

private:
    QIODevice* mp_device = nullptr; // not owned
};

#endif
