#include "componentwiring.h"

#include "log.h"

bool CComponentWiring::allMade(int from) const
{
    for (int i = qMax(from, 0); i < m_wires.size(); ++i) {
        if (!m_wires.at(i).connection)
            return false;
    }
    return true;
}

bool CComponentWiring::record(const SWire& wire)
{
    m_wires.append(wire);
    if (wire.connection)
        return true;
    // Only a missing sender or receiver gets here: the names were checked when this was compiled.
    const QMetaMethod& signal = wire.signal;
    const QMetaObject* sender = signal.enclosingMetaObject();
    KYT_LOG_ERROR(QStringLiteral("Connection of %1::%2 failed")
                      .arg(QLatin1String(sender ? sender->className() : "?"), QString::fromLatin1(signal.methodSignature())));
    return false;
}
