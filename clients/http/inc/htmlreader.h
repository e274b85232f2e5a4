#ifndef KYTESXI_HTMLREADER_H
#define KYTESXI_HTMLREADER_H

#include <QString>
#include <QStringList>

class QIODevice;

// Reads the text of one element, or the entries of a directory index, out of a small HTML page
// (the listing that HttpApi::ListDir fetches). Used on the caller's thread; keeps the device,
// which stays the caller's.
class HtmlReader
{
public:
    explicit HtmlReader(QIODevice* device) : mp_device(device) {}

    // The rest of the device, one character per byte; empty without a device.
    QString readHtmlPage();

    // The text between the first "<tag>" and the first "</tag>", letter case ignored; empty when
    // either is missing. Reads the page to its end, so a second call finds nothing.
    QString readTag(const QString& tag);

    // The entries of a web server's directory index: the link targets of its "pre" block, or of
    // its table when it has none, decoded, in page order, each once. A directory keeps its
    // trailing "/". Sort links, the parent, absolute and foreign links, and anything naming
    // more than one path step are left out. False when the page has neither block. Reads the
    // page to its end.
    bool readListing(QStringList* names);

private:
    QIODevice* mp_device = nullptr; // not owned
};

#endif
