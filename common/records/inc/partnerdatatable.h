#ifndef KYTESXI_PARTNERDATATABLE_H
#define KYTESXI_PARTNERDATATABLE_H

#include "hintentinheritor.h"

// Partner credentials by address. The schema keeps the table for the front end and older
// databases; the service itself never fills it. Not locked.
class CPartnerDataTable : public CHIntentInheritor
{
public:
    CPartnerDataTable();
    CPartnerDataTable(const CPartnerDataTable& other);
    ~CPartnerDataTable() override;

    KYT_HINTENT_CLASS(CPartnerDataTable)
};

#endif
