#ifndef KYTESXI_DYVTOOLSREPORT_H
#define KYTESXI_DYVTOOLSREPORT_H

#include <QHash>
#include <QString>

#include "commandcontext.h"
#include "hintent.h"

class CNodeData;

// The status report of the status command: the configured appliance and vCenter, the mode, a
// summary of the node states and one entry per node. Built on the command interface's thread
// for one command; reads snapshots of the nodes and changes nothing.
//
// Each node entry carries its identity, baseline and state. Its schedule fields, its deploy
// results ("DEPLOYREPORT") and the user-action hint are not built yet.
class CDYVToolsReport
{
public:
    explicit CDYVToolsReport(const CCommandContext& context);
    ~CDYVToolsReport();

    // Fills the whole report tree.
    void readResults();
    // Adds a copy of the report root to the response as "nodereport".
    void createResponse(HSharedPtr& response);

    // Makes the status part of one node and sets the state text.
    void readStatusFields(CNodeData* node);
    // Makes the summary part from the number of nodes and the count of each state text.
    void readStatusSummary(int nodeCount, QHash<QString, int>& stateCounts);

private:
    Q_DISABLE_COPY(CDYVToolsReport)

    CCommandContext m_context;
    HSharedPtr m_reportRoot;
    HSharedPtr m_summaryPart;
    HSharedPtr m_statusPart;
    QString m_stateText;
};

#endif
