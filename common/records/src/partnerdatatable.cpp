/*
 * Sets up a partner record entirely in its default constructor: members with their defaults first,
 * then the primary key, then active-record behaviour, so that one row stands for one ip.
 */
#include "partnerdatatable.h"

#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CPartnerDataTable);

CPartnerDataTable::CPartnerDataTable()
{
    setName(QStringLiteral("CPartnerDataTable"));
    addModifyMember(QStringLiteral("ip"), QStringLiteral(""));
    addModifyMember(QStringLiteral("type"), 0);
    addModifyMember(QStringLiteral("username"), QStringLiteral(""));
    addModifyMember(QStringLiteral("password"), QStringLiteral(""));
    addPrimaryKey(QStringLiteral("ip"));
    enableActiveRecord();
}

CPartnerDataTable::CPartnerDataTable(const CPartnerDataTable& other) = default;

CPartnerDataTable::~CPartnerDataTable() = default;

