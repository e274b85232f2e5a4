#ifndef KYTESXI_RECORDCLASSES_H
#define KYTESXI_RECORDCLASSES_H

#include <QList>
#include <QString>

#include <typeinfo>

class CHIntent;

// The type of every record class of the service. The classes register themselves from static
// initialisers in a static library: naming them here, from a function that every program
// calls, makes the linker keep their object files and so their registrations.
QList<const std::type_info*> linkRecordClasses();

// Registers, once per process, the store's types that travel in queued signals (shared
// records, record lists, the list member types, RetCode), keeps every record class linked and
// installs the store's database set-up into CGlobal. Every program that opens the database
// calls it first.
void registerRecordTypes();

// Deciphers the credential pair a record stores as cipher text into user and password. An
// empty member gives an empty text. False when either cannot be deciphered: the failure is
// logged with what (the peer it belongs to), and both results are null.
[[nodiscard]] bool decipherCredentials(const CHIntent& record, const QString& userMember, const QString& passwordMember,
                         const QString& what, QString& user, QString& password);

#endif
