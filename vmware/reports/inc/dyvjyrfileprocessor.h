#ifndef KYTESXI_DYVJYRFILEPROCESSOR_H
#define KYTESXI_DYVJYRFILEPROCESSOR_H

#include "threadedcomponent.h"

// Report processor: reads the update engine's XML reports into per-node results. Lives on its
// own thread; created by the job executor.
//
// Report reading is not built yet.
class CDYVJYRFileProcessor : public CThreadedComponent
{
    Q_OBJECT
public:
    CDYVJYRFileProcessor();
    ~CDYVJYRFileProcessor() override;

private:
    Q_DISABLE_COPY(CDYVJYRFileProcessor)
};

#endif
