#include "commanddata.h"

#include "registerhelper.h"

REGISTER_HINTENT_CLASS(CCommandData);

CCommandData::CCommandData()
{
    setName(QStringLiteral("CCommandData"));
    addModifyMember(QStringLiteral("command_index"), 1);
    addModifyMember(QStringLiteral("command_request"), QStringLiteral(""));
    addModifyMember(QStringLiteral("command_response"), QStringLiteral(""));
    addModifyMember(QStringLiteral("command_status"), QStringLiteral(""));
    addModifyMember(QStringLiteral("command_code"), 0);
    addPrimaryKey(QStringLiteral("command_index"));
    // Answered rows stay, each with its whole answer (a status report of a large fleet is
    // megabytes); the poll for pending rows must not read through them every ten seconds.
    addSearchIndex(QStringLiteral("command_status"));
    enableActiveRecord();
}

CCommandData::CCommandData(const CCommandData& other) = default;

CCommandData::~CCommandData() = default;

