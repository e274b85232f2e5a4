#include "dyvjyrfileprocessor.h"

CDYVJYRFileProcessor::CDYVJYRFileProcessor()
    : CThreadedComponent(QStringLiteral("JobReportProcessor"))
{
}

CDYVJYRFileProcessor::~CDYVJYRFileProcessor() = default;
