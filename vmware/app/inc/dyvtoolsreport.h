#ifndef KYTESXI_DYVTOOLSREPORT_H
#define KYTESXI_DYVTOOLSREPORT_H

#include <QHash>
#include <QString>
#include <QStringList>

#include "commandcontext.h"
#include "hintent.h"
#include "nodedata.h"

// The status report of the status command: the configured appliance and vCenter, the mode, a
// summary of the node states and one entry per node with its baseline, schedule, last deploy
// results and a hint on what the operator should do next. Built on the command interface's
// thread for one command; reads snapshots of the nodes and changes nothing.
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
    // Makes the deploy part of one node from its last deploy results.
    void readDeployResults(CNodeData* node);
    // Makes the summary part from the number of nodes and the count of each state text.
    void readStatusSummary(int nodeCount, QHash<QString, int>& stateCounts);
    // The user-action hint for the state text set by readStatusFields; 0 when the hint is to be
    // shown (it may be empty).
    int getUserActionNeededFromState(QString& userAction, QString messageId, QStringList additionalMessageIds);
    // The "Resolution" text of a message identifier from the shipped English registry; 0 when
    // the registry answered, 1 (with "User Action is Unknown") when it has no such entry. A
    // registry that is missing or unreadable is answered like one that does not parse:
    // "User Action is Unknown" with 0, so the operator always sees that the hint is unknown.
    int getResolutionForMessageID(QString messageId, QString& resolution);

    // The "count state" pieces of the node summary, one per state text with nodes, ordered by
    // state text.
    static QStringList createTypeList(const QHash<QString, int>& stateCounts);

    // Starts an empty report.
    void initializeReportContent();
    // The report root as filled so far.
    HSharedPtr getStatus() const;
    // The status part of the node read last by readStatusFields.
    HSharedPtr statusPart() const { return m_statusPart; }
    // The deploy part of one node, read anew.
    HSharedPtr readInventoryReport(CNodeData* node);
    // The publisher's mapping of a node state to its processor status code and of an engine
    // code to its result word, offered here for readers of the report.
    static int convertRISNodeStatusToCode(CNodeData::nodeStatus state);
    static QString convertRISNodeStatusToQString(int engineCode);

    // The registry file the hints come from: KYTESXI_SCHEMA_DIR when set, else the schemas
    // folder beside the program's own folder.
    static QString registryFilePath();

private:
    Q_DISABLE_COPY(CDYVToolsReport)

    CCommandContext m_context;
    HSharedPtr m_reportRoot;
    HSharedPtr m_summaryPart;
    HSharedPtr m_statusPart;
    HSharedPtr m_deployPart;
    QString m_stateText;
};

#endif
