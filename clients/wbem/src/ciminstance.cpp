/*
 * Looks up instance properties by name, ignoring case, and lets setPropertyValue() replace the
 * value of an existing one; an unknown name is refused, not added.
 */
#include "ciminstance.h"

int CimInstance::findProperty(const QString& name) const
{
    for (int i = 0; i < m_properties.size(); ++i) {
        if (m_properties.at(i).name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

bool CimInstance::setPropertyValue(const QString& name, const CimValue& value)
{
    const int index = findProperty(name);
    if (index < 0)
        return false;
    m_properties[index].value = value;
    return true;
}
