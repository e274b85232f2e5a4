#include "programpaths.h"

#include <QCoreApplication>

namespace {

struct Paths {
    QString file;
    QString folder;
};

// Asked of Qt once, by the first caller while the others wait for it; every caller afterwards
// copies the answer.
const Paths& paths()
{
    static const Paths asked = [] {
        Paths result;
        result.file = QCoreApplication::applicationFilePath();
        result.folder = QCoreApplication::applicationDirPath();
        return result;
    }();
    return asked;
}

} // namespace

QString CProgramPaths::applicationFilePath()
{
    return QCoreApplication::instance() ? paths().file : QString();
}

QString CProgramPaths::applicationDirPath()
{
    return QCoreApplication::instance() ? paths().folder : QString();
}
