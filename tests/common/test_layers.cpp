// The source folders form layers: a folder includes headers of its own and of the folders below
// it, never of a folder above. Reading every quoted include of the tree keeps it so; a new folder
// has to take its place in the list before it can build a test run.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace {

// From the bottom up. Each folder holds inc/ and src/; tools/ holds the front end's sources.
const QStringList kLayers = {
    QStringLiteral("common/runtime"),
    QStringLiteral("common/store"),
    QStringLiteral("common/records"),
    QStringLiteral("clients/core"),
    QStringLiteral("clients/http"),
    QStringLiteral("clients/soap/vmware"),
    QStringLiteral("clients/soap/enclosure"),
    QStringLiteral("clients/ftp"),
    QStringLiteral("clients/ssh"),
    QStringLiteral("clients/ssl"),
    QStringLiteral("clients/wbem"),
    QStringLiteral("clients/proxy"),
    QStringLiteral("clients/firewall"),
    QStringLiteral("clients/napi"),
    QStringLiteral("common/rest"),
    QStringLiteral("vmware/publisher"),
    QStringLiteral("vmware/vcenter"),
    QStringLiteral("vmware/appliance"),
    QStringLiteral("vmware/nodes"),
    QStringLiteral("vmware/downloads"),
    QStringLiteral("vmware/engine"),
    QStringLiteral("vmware/reports"),
    QStringLiteral("vmware/jobs"),
    QStringLiteral("vmware/app"),
    QStringLiteral("tools"),
};

QString sourceRoot()
{
    return QStringLiteral(KYTESXI_SOURCE_DIR);
}

// The layer folder a file of the tree belongs to, or an empty text.
QString layerOf(const QString& relativePath)
{
    for (const QString& layer : kLayers) {
        if (relativePath.startsWith(layer + QLatin1Char('/')))
            return layer;
    }
    return QString();
}

QStringList sourceFiles()
{
    QStringList files;
    for (const char* top : {"common", "clients", "vmware", "tools"}) {
        QDirIterator it(sourceRoot() + QLatin1Char('/') + QLatin1String(top),
                        {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(sourceRoot()).relativeFilePath(it.next());
    }
    files.sort();
    return files;
}

} // namespace

TEST(SourceLayers, EveryFolderHasItsPlaceAndIncludesOnlyDownwards)
{
    const QStringList files = sourceFiles();
    ASSERT_FALSE(files.isEmpty());

    // Which layer defines each header name; one name, one header.
    QHash<QString, QString> headerLayer;
    QStringList problems;
    for (const QString& file : files) {
        const QString layer = layerOf(file);
        if (layer.isEmpty()) {
            // Generated-binding headers of the SOAP clients are not ours to layer.
            if (!file.startsWith(QLatin1String("clients/soap/generated/")))
                problems << QStringLiteral("%1 lies in no known layer folder").arg(file);
            continue;
        }
        if (file.endsWith(QLatin1String(".h"))) {
            const QString name = file.section(QLatin1Char('/'), -1);
            if (headerLayer.contains(name) && headerLayer.value(name) != layer)
                problems << QStringLiteral("header name %1 exists in %2 and %3").arg(name, headerLayer.value(name), layer);
            headerLayer.insert(name, layer);
        }
    }

    const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s+\"([^\"]+)\""),
                                     QRegularExpression::MultilineOption);
    for (const QString& file : files) {
        const QString layer = layerOf(file);
        if (layer.isEmpty())
            continue;
        QFile source(sourceRoot() + QLatin1Char('/') + file);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << file.toStdString();
        const QString text = QString::fromUtf8(source.readAll());
        auto matches = include.globalMatch(text);
        while (matches.hasNext()) {
            const QString name = matches.next().captured(1).section(QLatin1Char('/'), -1);
            if (!headerLayer.contains(name))
                continue; // generated or third-party
            const QString target = headerLayer.value(name);
            if (kLayers.indexOf(target) > kLayers.indexOf(layer))
                problems << QStringLiteral("%1 includes %2 of %3, which stands above %4").arg(file, name, target, layer);
        }
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}
