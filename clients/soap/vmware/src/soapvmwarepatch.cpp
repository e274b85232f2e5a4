// Patch installation through vim25: the host by its address, its patch manager through the
// inventory, InstallHostPatchV2_Task, and the task followed to its end within a bound.
#include "soapvmwareapi.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QXmlStreamReader>

#include "dyvvim25ServiceVimBindingProxy.h"

#include "connectionerror.h"
#include "global.h"
#include "napilog.h"

using namespace dyvvim25Service;

#define VIM_DEBUG(text) SoapVMwareApi::writeDebugLog((text), QStringLiteral(__FILE__), QString::number(__LINE__))

namespace {

std::atomic<int> g_taskWaitLimitMs{0};

// One child element of a literal XML fragment.
struct LiteralElement {
    QString name;     // local name
    QString type;     // xsi:type without its prefix
    QString text;     // character data of the element and its descendants, entities resolved
    QString innerXml; // its content exactly as it came
};

QString localPart(const QString& qualifiedName)
{
    const int colon = qualifiedName.indexOf(QLatin1Char(':'));
    return colon < 0 ? qualifiedName : qualifiedName.mid(colon + 1);
}

// The child elements of the inner XML of a property value. Read leniently: prefixes are dropped,
// since the envelope that declared them is gone; a fragment that does not read gives no children.
QList<LiteralElement> literalChildren(const QString& fragment)
{
    const QString wrapped = QStringLiteral("<v>") + fragment + QStringLiteral("</v>");
    QXmlStreamReader reader(wrapped);
    reader.setNamespaceProcessing(false);
    QList<LiteralElement> children;
    LiteralElement current;
    int depth = 0;
    qint64 innerStart = 0;
    while (!reader.atEnd()) {
        // Where the coming token starts: for a child's end tag, where its content ends.
        const qint64 tokenStart = reader.characterOffset();
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (++depth == 2) {
                current = LiteralElement();
                current.name = localPart(reader.qualifiedName().toString());
                current.type = localPart(reader.attributes().value(QLatin1String("xsi:type")).toString());
                innerStart = reader.characterOffset();
            }
        } else if (token == QXmlStreamReader::Characters) {
            if (depth >= 2)
                current.text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            if (depth-- == 2) {
                current.innerXml = wrapped.mid(int(innerStart), int(qMax<qint64>(0, tokenStart - innerStart)));
                children.append(current);
            }
        }
    }
    return reader.hasError() ? QList<LiteralElement>() : children;
}

const LiteralElement* childNamed(const QList<LiteralElement>& children, const char* name)
{
    for (const LiteralElement& child : children) {
        if (child.name == QLatin1String(name))
            return &child;
    }
    return nullptr;
}

// What a task's LocalizedMethodFault says: its message, else the kind of fault.
QString faultMessage(const QString& faultXml)
{
    const QList<LiteralElement> parts = literalChildren(faultXml);
    if (const LiteralElement* message = childNamed(parts, "localizedMessage")) {
        if (!message->text.trimmed().isEmpty())
            return message->text.trimmed();
    }
    if (const LiteralElement* fault = childNamed(parts, "fault"))
        return fault->type.isEmpty() ? fault->text.trimmed() : fault->type;
    return faultXml.trimmed();
}

// One look at a task.
struct TaskView {
    QString state;
    QString progress;
    QString descriptionId;
    QString error;
    QString result;
};

TaskView readTask(const std::vector<ns2__ObjectContent*>& objects, const std::string& taskId,
                  QString (*text)(const xsd__anyType*), QString (*xml)(const xsd__anyType*))
{
    TaskView view;
    for (const ns2__ObjectContent* object : objects) {
        if (!object || (object->obj && object->obj->__item != taskId))
            continue;
        for (const ns2__DynamicProperty* property : object->propSet) {
            if (!property)
                continue;
            const std::string& name = property->name;
            if (name == "info") {
                // The whole TaskInfo: the result lives only here; the other members stand in
                // for the single properties when those are missing.
                const QList<LiteralElement> info = literalChildren(xml(property->val));
                if (const LiteralElement* result = childNamed(info, "result"))
                    view.result = result->innerXml;
                const LiteralElement* state = childNamed(info, "state");
                if (state && view.state.isEmpty())
                    view.state = state->text.trimmed();
                const LiteralElement* progress = childNamed(info, "progress");
                if (progress && view.progress.isEmpty())
                    view.progress = progress->text.trimmed();
                const LiteralElement* description = childNamed(info, "descriptionId");
                if (description && view.descriptionId.isEmpty())
                    view.descriptionId = description->text.trimmed();
                const LiteralElement* error = childNamed(info, "error");
                if (error && view.error.isEmpty())
                    view.error = faultMessage(error->innerXml);
            } else if (name == "info.state") {
                view.state = text(property->val).trimmed();
            } else if (name == "info.progress") {
                view.progress = text(property->val).trimmed();
            } else if (name == "info.descriptionId") {
                view.descriptionId = text(property->val).trimmed();
            } else if (name == "info.error") {
                view.error = faultMessage(xml(property->val));
            }
        }
    }
    return view;
}

} // namespace

int SoapVMwareApi::taskWaitLimitMs()
{
    const int limit = g_taskWaitLimitMs.load();
    return limit > 0 ? limit : CGlobal::scaledMs(TASK_WAIT_SECONDS * 1000);
}

void SoapVMwareApi::setTaskWaitLimitMs(int milliseconds)
{
    g_taskWaitLimitMs.store(milliseconds > 0 ? milliseconds : 0);
}

int SoapVMwareApi::runPatchInstall(const std::string& location, bool noSigCheck)
{
    vmwCommonDataRecord* record = mp_currentRecord;
    record->taskResultText.clear();
    // The location may carry credentials of the depot: it is logged masked, on one line.
    QString shownLocation = NapiLog::maskUrl(QString::fromStdString(location));
    for (QChar& c : shownLocation) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    VIM_DEBUG(QStringLiteral("Patch installation of %1 on %2, signature check %3")
                  .arg(shownLocation,
                       record->useHostAddress ? QString::fromStdString(record->hostAddress) : m_host,
                       noSigCheck ? QStringLiteral("off") : QStringLiteral("on")));
    if (location.empty()) {
        VIM_DEBUG(QStringLiteral("Patch installation refused: no bundle location given"));
        return PATCH_FAILED;
    }
    // The session of a former login serves; without one the installation opens its own.
    if (!m_loggedIn) {
        const int opened = openSession();
        if (opened != CE_SUCCESS)
            return opened;
    }

    ns2__ManagedObjectReference* patchManager = getHostPatchManagerObjRef();
    if (!patchManager) {
        endSessionAfterFailure(nullptr);
        return PATCH_NO_PATCH_MANAGER;
    }

    // The location travels only as the value of its element: the binding escapes it.
    std::string option = NO_SIG_CHECK_OPTION;
    ns2__HostPatchManagerPatchManagerOperationSpec operationSpec;
    operationSpec.cmdOption = &option;
    ns2__InstallHostPatchV2RequestType install;
    install._USCOREthis = patchManager;
    install.vibUrls.push_back(location);
    if (noSigCheck)
        install.spec_ = &operationSpec;
    _ns2__InstallHostPatchV2_USCORETaskResponse started;
    if (mp_binding->InstallHostPatchV2_USCORETask(&install, started) != SOAP_OK || !started.returnval) {
        logFailure(QStringLiteral("InstallHostPatchV2_Task"));
        endSessionAfterFailure(nullptr);
        return PATCH_FAILED;
    }
    VIM_DEBUG(QStringLiteral("Patch task %1 started").arg(QString::fromStdString(started.returnval->__item)));
    const int result = getTaskResults(started.returnval);
    if (result != CE_SUCCESS)
        endSessionAfterFailure(nullptr);
    return result;
}

ns2__ManagedObjectReference* SoapVMwareApi::getHostObj()
{
    const vmwCommonDataRecord* record = mp_currentRecord;
    ns2__ServiceContent* content = m_soapVariables.serviceContent;
    if (!content || !content->searchIndex) {
        VIM_DEBUG(QStringLiteral("FindByIp on %1: no search index known").arg(m_host));
        return nullptr;
    }
    std::string address = record->hostAddress;
    if (!record->useHostAddress) {
        // The host part of the client's URL, without the brackets of an IPv6 address.
        QString urlHost = m_host;
        if (urlHost.startsWith(QLatin1Char('[')) && urlHost.endsWith(QLatin1Char(']')))
            urlHost = urlHost.mid(1, urlHost.size() - 2);
        address = urlHost.toStdString();
    }
    if (address.empty()) {
        VIM_DEBUG(QStringLiteral("FindByIp on %1: no host address given").arg(m_host));
        return nullptr;
    }
    ns2__FindByIpRequestType find;
    find._USCOREthis = content->searchIndex;
    find.ip = address;
    find.vmSearch = false;
    _ns2__FindByIpResponse found;
    if (mp_binding->FindByIp(&find, found) != SOAP_OK) {
        logFailure(QStringLiteral("FindByIp"));
        return nullptr;
    }
    if (!found.returnval) {
        VIM_DEBUG(QStringLiteral("FindByIp on %1: no host has the address %2").arg(m_host, QString::fromStdString(address)));
        return nullptr;
    }
    return found.returnval;
}

ns2__ManagedObjectReference* SoapVMwareApi::getHostPatchManagerObjRef()
{
    ns2__ManagedObjectReference* host = getHostObj();
    if (!host)
        return nullptr;
    ns2__ServiceContent* content = m_soapVariables.serviceContent;

    // From a folder into its children, from a datacenter into its host folder (the hosts are
    // there, whatever the step's name says), from a compute resource to its hosts; the host's own
    // step leads to its virtual machines, which bring no HostSystem properties.
    std::string folderName = "FolderTraversalSpec";
    std::string datacenterName = "DataCenterVMTraversalSpec";
    std::string computeName = "ComputeResourceTraversalSpec";
    std::string hostName = "HostSystemTraversalSpec";
    bool no = false;
    bool yes = true;
    ns2__SelectionSpec toFolder;
    toFolder.name = &folderName;
    ns2__SelectionSpec toDatacenter;
    toDatacenter.name = &datacenterName;
    ns2__SelectionSpec toCompute;
    toCompute.name = &computeName;

    ns2__TraversalSpec folder;
    folder.name = &folderName;
    folder.type = "Folder";
    folder.path = "childEntity";
    folder.skip = &no;
    folder.selectSet = {&toFolder, &toDatacenter, &toCompute};
    ns2__TraversalSpec datacenter;
    datacenter.name = &datacenterName;
    datacenter.type = "Datacenter";
    datacenter.path = "hostFolder";
    datacenter.skip = &no;
    datacenter.selectSet = {&toFolder};
    ns2__TraversalSpec compute;
    compute.name = &computeName;
    compute.type = "ComputeResource";
    compute.path = "host";
    compute.skip = &no;
    ns2__TraversalSpec hostStep;
    hostStep.name = &hostName;
    hostStep.type = "HostSystem";
    hostStep.path = "vm";
    hostStep.skip = &yes;

    // From the root folder through the inventory, or from the host itself when the caller named
    // it; either way only the host that FindByIp found counts, never another of the vCenter.
    ns2__ObjectSpec objectSpec;
    objectSpec.obj = mp_currentRecord->useHostAddress ? host : content->rootFolder;
    objectSpec.skip = &no;
    objectSpec.selectSet = {&folder, &datacenter, &compute, &hostStep};
    ns2__PropertySpec propertySpec;
    propertySpec.type = "HostSystem";
    propertySpec.all = &no;
    propertySpec.pathSet = {"configManager"};
    ns2__PropertyFilterSpec filter;
    filter.propSet.push_back(&propertySpec);
    filter.objectSet.push_back(&objectSpec);
    filter.reportMissingObjectsInResults = &no;
    ns2__RetrievePropertiesRequestType retrieve;
    retrieve._USCOREthis = content->propertyCollector;
    retrieve.specSet.push_back(&filter);
    _ns2__RetrievePropertiesResponse properties;
    if (mp_binding->RetrieveProperties(&retrieve, properties) != SOAP_OK) {
        logFailure(QStringLiteral("RetrieveProperties of the host's configManager"));
        return nullptr;
    }

    const QString hostId = QString::fromStdString(host->__item);
    for (const ns2__ObjectContent* object : properties.returnval) {
        if (!object || !object->obj || object->obj->__item != host->__item)
            continue;
        for (const ns2__DynamicProperty* property : object->propSet) {
            if (!property || property->name != "configManager")
                continue;
            const QList<LiteralElement> managers = literalChildren(propertyXml(property->val));
            const LiteralElement* manager = childNamed(managers, "patchManager");
            const QString id = manager ? manager->text.trimmed() : QString();
            if (id.isEmpty())
                continue;
            auto* reference = soap_new_ns2__ManagedObjectReference(mp_binding->soap);
            if (!reference)
                return nullptr;
            reference->__item = id.toStdString();
            reference->type = "HostPatchManager";
            VIM_DEBUG(QStringLiteral("Patch manager of host %1 = %2").arg(hostId, id));
            return reference;
        }
    }
    VIM_DEBUG(QStringLiteral("No patch manager found for host %1").arg(hostId));
    return nullptr;
}

int SoapVMwareApi::getTaskResults(ns2__ManagedObjectReference* task)
{
    if (!task || !m_soapVariables.serviceContent)
        return PATCH_FAILED;
    const QString taskId = QString::fromStdString(task->__item);
    const int limitMs = taskWaitLimitMs();
    const QDeadlineTimer deadline(limitMs);
    int pauseMs = CGlobal::scaledMs(TASK_FIRST_POLL_MS);
    const int longestPauseMs = CGlobal::scaledMs(TASK_LONGEST_POLL_MS);

    bool no = false;
    ns2__ObjectSpec objectSpec;
    objectSpec.obj = task;
    objectSpec.skip = &no;
    ns2__PropertySpec propertySpec;
    propertySpec.type = "Task";
    propertySpec.all = &no;
    propertySpec.pathSet = {"info", "info.state", "info.descriptionId", "info.progress", "info.error"};
    ns2__PropertyFilterSpec filter;
    filter.propSet.push_back(&propertySpec);
    filter.objectSet.push_back(&objectSpec);
    filter.reportMissingObjectsInResults = &no;
    ns2__RetrievePropertiesRequestType retrieve;
    retrieve._USCOREthis = m_soapVariables.serviceContent->propertyCollector;
    retrieve.specSet.push_back(&filter);

    while (true) {
        _ns2__RetrievePropertiesResponse properties;
        if (mp_binding->RetrieveProperties(&retrieve, properties) != SOAP_OK) {
            logFailure(QStringLiteral("RetrieveProperties of task %1").arg(taskId));
            return PATCH_FAILED;
        }
        const TaskView view = readTask(properties.returnval, task->__item, &SoapVMwareApi::propertyText,
                                       &SoapVMwareApi::propertyXml);
        VIM_DEBUG(QStringLiteral("Task %1: state = %2, progress = %3, description = %4")
                      .arg(taskId, view.state, view.progress, view.descriptionId));
        if (view.state == QLatin1String("success")) {
            mp_currentRecord->taskResultText = view.result.toStdString();
            VIM_DEBUG(QStringLiteral("Task %1 succeeded").arg(taskId));
            return CE_SUCCESS;
        }
        if (view.state == QLatin1String("error")) {
            VIM_DEBUG(QStringLiteral("Task %1 failed: %2").arg(taskId, view.error));
            return PATCH_FAILED;
        }
        if (deadline.hasExpired()) {
            VIM_DEBUG(QStringLiteral("Task %1 did not end within its limit of %2 ms, last state %3")
                          .arg(taskId, QString::number(limitMs), view.state));
            return PATCH_FAILED;
        }
        // The worker's thread is held here as it is during a call: serving its events would let
        // the worker's own end run in the middle of the command. The cancel flag is seen within
        // one slice.
        const QDeadlineTimer pause(qMin<qint64>(pauseMs, deadline.remainingTime()));
        while (!pause.hasExpired() && !aborted())
            QThread::msleep(ulong(qBound<qint64>(1, pause.remainingTime(), CANCEL_POLL_MS)));
        if (aborted()) {
            VIM_DEBUG(QStringLiteral("Following task %1 cancelled").arg(taskId));
            return PATCH_FAILED;
        }
        pauseMs = qMin(pauseMs * 2, longestPauseMs);
    }
}
