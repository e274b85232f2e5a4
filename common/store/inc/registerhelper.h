#ifndef KYTESXI_REGISTERHELPER_H
#define KYTESXI_REGISTERHELPER_H

#include <QSharedPointer>
#include <QString>

#include "hintent.h"

// Enters a prototype of T into the class registry during static initialisation, so that the
// factory can build T by name before main runs. One file-static instance per record class.
template <typename T>
class CRegisterHelper
{
public:
    explicit CRegisterHelper(const QString& className)
        : mp_prototype(new QSharedPointer<T>(new T()))
    {
        CHIntent::registerClass(className, *mp_prototype);
    }

    // The registry keeps its own reference: the prototype outlives this object.
    ~CRegisterHelper() { delete mp_prototype; }

    CRegisterHelper(const CRegisterHelper&) = delete;
    CRegisterHelper& operator=(const CRegisterHelper&) = delete;

private:
    QSharedPointer<T>* mp_prototype = nullptr; // owned
};

// Spells the class name once, so the registry key can never differ from the class name.
#define REGISTER_HINTENT_CLASS(T) static CRegisterHelper<T> _member_##T(QStringLiteral(#T))

#endif
