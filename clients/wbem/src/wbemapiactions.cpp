// The action handlers of the WBEM client: one CIM operation (or a few) each, with what it
// answers written to the result buffer.
#include "wbemapi.h"

#include "cimtrace.h"
#include "napilog.h"

namespace {

const char* const kGatherStatistics = "GatherStatisticalData";
const char* const kObjectManager = "CIM_ObjectManager";
// The CIM status for a namespace the server does not have. EnumerateNamespaces_Namespace drops a
// candidate on this code alone.
constexpr int CIM_ERR_INVALID_NAMESPACE = 3;

} // namespace

// Turns a client call's success flag into an action result: 0 when done, otherwise one log entry
// and WBEM_CIM_FAILED. The entry is built from m_client.lastError(), so call this straight after
// the failed operation, before another client call. Callers either pass the call itself as the
// first argument or test it themselves and pass false.
int WBEMApi::operationResult(bool done, const char* operation)
{
    if (done)
        return 0;
    // All four texts go into one arg() call, which fills the placeholders together, so a "%1"
    // inside an error text is not taken for a placeholder.
    NAPI_LOG_ERROR(QStringLiteral("WBEM %1 in %2 on %3: %4")
                       .arg(QLatin1String(operation), m_options.nameSpace, m_host, m_client.lastError().toString()));
    return WBEM_CIM_FAILED;
}

// Builds the instance path an action works on from objectName. Returns true only when path is
// ready to use; otherwise the caller must return rc as it stands, which is 0 when there was
// nothing to select. With conditional set, a path without keys may pass through as a class path;
// without it, a missing key always leads to a selection.
bool WBEMApi::targetPath(bool conditional, CimObjectPath& path, int& rc)
{
    if (!path.parse(m_options.objectName)) {
        NAPI_LOG_ERROR(QStringLiteral("WBEM: \"%1\" is not an object path").arg(m_options.objectName));
        rc = WBEM_CIM_FAILED;
        return false;
    }
    Selection selection = Selection::Found;
    if (conditional)
        selection = ConditionalSelectInstance(path);
    else if (path.keyBindings().isEmpty())
        selection = SelectInstance(m_options.objectName, path);
    // Nothing to select ends the action without a result; a failed selection is a failure.
    rc = selection == Selection::Failed ? int(WBEM_CIM_FAILED) : 0;
    return selection == Selection::Found;
}

// Writes to the trace only and leaves the result buffer alone, so a summary does not disturb the
// XML. For example, 3, "instances" and "CIM_Fan" give "3 instances of CIM_Fan".
void WBEMApi::DisplaySummary(unsigned int resultCount, const QString& description, const QString& className)
{
    // The last two texts are filled in by one arg() call because className can be a whole query
    // (see ExecuteQuery), where a "%1" must stay as written.
    CimTrace::write(CimTrace::LEVEL1, QStringLiteral("%1 %2 of %3").arg(resultCount).arg(description, className),
                    CimTrace::COMPONENT_ACTIONS);
}

// Picks one instance of the class by its position, instanceNumber, in the list of names the server
// returns. path is written only when Found is returned.
WBEMApi::Selection WBEMApi::SelectInstance(const QString& className, CimObjectPath& path)
{
    QList<CimObjectPath> names;
    if (operationResult(m_client.enumerateInstanceNames(m_options.nameSpace, className, &names),
                        "EnumerateInstanceNames") != 0)
        return Selection::Failed;
    // Tested before the range check, so that a class without instances counts as nothing to do and
    // not as a wrong instance number.
    if (names.isEmpty())
        return Selection::None;
    // Positions count from 0: with 3 names, 0 to 2 are accepted and 3 is logged as a failure. The
    // at() below relies on this check.
    if (m_options.instanceNumber < 0 || m_options.instanceNumber >= names.size()) {
        NAPI_LOG_ERROR(QStringLiteral("WBEM: instance number %1 is past the %2 instances of %3")
                           .arg(m_options.instanceNumber).arg(names.size()).arg(className));
        return Selection::Failed;
    }
    path = names.at(m_options.instanceNumber);
    return Selection::Found;
}

// Selects only when the path has no keys and the session is interactive. In the other cases path
// stays as parsed, possibly naming just a class, which the CIM association operations accept as
// their source object.
WBEMApi::Selection WBEMApi::ConditionalSelectInstance(CimObjectPath& path)
{
    if (!path.keyBindings().isEmpty() || !m_options.interactive)
        return Selection::Found;
    return SelectInstance(m_options.objectName, path);
}

// Lists the instance names of one class. The log entry for a failure is already written by
// operationResult, so the code here only has to hold back the summary.
int WBEMApi::EnumerateInstanceNames()
{
    QList<CimObjectPath> names;
    const int rc = operationResult(
        m_client.enumerateInstanceNames(m_options.nameSpace, m_options.className, &names), "EnumerateInstanceNames");
    for (const CimObjectPath& name : qAsConst(names))
        CimXmlWriter::appendLocalObjectPathElement(m_options.resultBuffer, name);
    if (rc == 0 && m_options.summary)
        DisplaySummary(unsigned(names.size()), QStringLiteral("instance names"), m_options.className);
    return rc;
}

// Runs in two stages: first the class names below className, then the instance names of each class
// found. className itself is asked only if the server lists it among those names.
int WBEMApi::EnumerateAllInstanceNames()
{
    QStringList classes;
    int rc = operationResult(m_client.enumerateClassNames(m_options.nameSpace, m_options.className,
                                                          m_options.deepInheritance, &classes),
                             "EnumerateClassNames");
    unsigned total = 0;
    for (const QString& className : qAsConst(classes)) {
        QList<CimObjectPath> names;
        rc = operationResult(m_client.enumerateInstanceNames(m_options.nameSpace, className, &names),
                             "EnumerateInstanceNames");
        // The first class that fails ends the walk. Names of the classes before it are already in
        // the result buffer and stay there, so a nonzero result can come with partial output.
        if (rc != 0)
            return rc;
        for (const CimObjectPath& name : qAsConst(names))
            CimXmlWriter::appendLocalObjectPathElement(m_options.resultBuffer, name);
        // Added up over the classes, so that the one summary at the end covers the whole walk.
        total += unsigned(names.size());
    }
    if (rc == 0 && m_options.summary)
        DisplaySummary(total, QStringLiteral("instance names"), m_options.className);
    return rc;
}

// Besides writing the XML, this keeps the instances in m_instances, from which
// propertyDataDocument later builds the flattened property document.
int WBEMApi::EnumerateInstances()
{
    const Options& o = m_options;
    QList<CimInstance> instances;
    const int rc = operationResult(m_client.enumerateInstances(o.nameSpace, o.className, o.deepInheritance,
                                                               o.localOnly, o.includeQualifiers,
                                                               o.includeClassOrigin, o.propertyList, &instances),
                                   "EnumerateInstances");
    if (rc != 0)
        return rc;
    // Replaced only after success: a failed enumeration leaves the instances of the previous one
    // in place.
    m_instances = instances;
    for (const CimInstance& instance : qAsConst(m_instances))
        CimXmlWriter::appendInstanceElement(m_options.resultBuffer, instance, true, true, CimPropertyList::all());
    if (m_options.summary)
        DisplaySummary(unsigned(m_instances.size()), QStringLiteral("instances"), o.className);
    return 0;
}

int WBEMApi::EnumerateClassNames()
{
    QStringList names;
    const int rc = operationResult(m_client.enumerateClassNames(m_options.nameSpace, m_options.className,
                                                                m_options.deepInheritance, &names),
                                   "EnumerateClassNames");
    for (const QString& name : qAsConst(names))
        CimXmlWriter::appendClassNameElement(m_options.resultBuffer, name);
    if (rc == 0 && m_options.summary)
        DisplaySummary(unsigned(names.size()), QStringLiteral("class names"), m_options.className);
    return rc;
}

// Each class arrives as ready XML bytes and is handed to the writer in that form, without being
// parsed into an object here.
int WBEMApi::EnumerateClasses()
{
    const Options& o = m_options;
    QList<QByteArray> classes;
    const int rc = operationResult(m_client.enumerateClasses(o.nameSpace, o.className, o.deepInheritance, o.localOnly,
                                                             o.includeQualifiers, o.includeClassOrigin, &classes),
                                   "EnumerateClasses");
    for (const QByteArray& classXml : qAsConst(classes))
        CimXmlWriter::appendClassElement(m_options.resultBuffer, classXml);
    if (rc == 0 && m_options.summary)
        DisplaySummary(unsigned(classes.size()), QStringLiteral("classes"), o.className);
    return rc;
}

int WBEMApi::GetClass()
{
    const Options& o = m_options;
    QByteArray classXml;
    const int rc = operationResult(m_client.getClass(o.nameSpace, o.className, o.localOnly, o.includeQualifiers,
                                                     o.includeClassOrigin, o.propertyList, &classXml),
                                   "GetClass");
    if (rc == 0)
        CimXmlWriter::appendClassElement(m_options.resultBuffer, classXml);
    return rc;
}

// Works on an instance, so the path needs keys: when objectName has none, targetPath selects an
// instance by number whether or not the session is interactive.
int WBEMApi::GetInstance()
{
    CimObjectPath path;
    int rc = 0;
    // rc is already final here: 0 with an empty result when the class has no instances, an error
    // when the path or the selection failed.
    if (!targetPath(false, path, rc))
        return rc;
    const Options& o = m_options;
    CimInstance instance;
    rc = operationResult(m_client.getInstance(o.nameSpace, path, o.localOnly, o.includeQualifiers,
                                              o.includeClassOrigin, o.propertyList, &instance),
                         "GetInstance");
    // Without this test a failed call would write an element for the default-constructed instance.
    if (rc == 0)
        CimXmlWriter::appendInstanceElement(m_options.resultBuffer, instance, true, true, CimPropertyList::all());
    return rc;
}

// As in GetInstance, an objectName without keys is resolved through instanceNumber. A bare class
// name therefore deletes the instance at that position, and returns 0 without deleting when the
// class has no instances.
int WBEMApi::DeleteInstance()
{
    CimObjectPath path;
    int rc = 0;
    if (!targetPath(false, path, rc))
        return rc;
    return operationResult(m_client.deleteInstance(m_options.nameSpace, path), "DeleteInstance");
}

// Answers at once without contacting the server or touching the result buffer.
int WBEMApi::CreateInstance()
{
    return WBEM_NOT_SUPPORTED;
}

int WBEMApi::DeleteClass()
{
    return operationResult(m_client.deleteClass(m_options.nameSpace, m_options.className), "DeleteClass");
}

// Uses objectPath from the options as it is; unlike GetInstance, it neither parses objectName nor
// selects an instance.
int WBEMApi::GetProperty()
{
    CimValue value;
    const int rc = operationResult(
        m_client.getProperty(m_options.nameSpace, m_options.objectPath, m_options.propertyName, &value), "GetProperty");
    if (rc != 0)
        return rc;
    // This member is shared with InvokeMethod, so a later successful call of either replaces the
    // value.
    m_returnValue = value;
    CimXmlWriter::appendPropertyValueIParameter(m_options.resultBuffer, m_options.propertyName, value);
    return 0;
}

int WBEMApi::SetProperty()
{
    return operationResult(m_client.setProperty(m_options.nameSpace, m_options.objectPath, m_options.propertyName,
                                                m_options.propertyValue),
                           "SetProperty");
}

int WBEMApi::GetQualifier()
{
    QByteArray declaration;
    const int rc = operationResult(m_client.getQualifier(m_options.nameSpace, m_options.qualifierName, &declaration),
                                   "GetQualifier");
    if (rc == 0)
        CimXmlWriter::appendQualifierDeclElement(m_options.resultBuffer, declaration);
    return rc;
}

int WBEMApi::SetQualifier()
{
    return operationResult(m_client.setQualifier(m_options.nameSpace, m_options.qualifierDeclaration), "SetQualifier");
}

int WBEMApi::EnumerateQualifiers()
{
    QList<QByteArray> declarations;
    const int rc = operationResult(m_client.enumerateQualifiers(m_options.nameSpace, &declarations),
                                   "EnumerateQualifiers");
    for (const QByteArray& declaration : qAsConst(declarations))
        CimXmlWriter::appendQualifierDeclElement(m_options.resultBuffer, declaration);
    return rc;
}

int WBEMApi::DeleteQualifier()
{
    return operationResult(m_client.deleteQualifier(m_options.nameSpace, m_options.qualifierName), "DeleteQualifier");
}

// The common course of the four association actions: find the source path, run the operation,
// append the results, trace a summary. Result cannot be deduced from the arguments, so callers
// name it; it also decides which appendResult overload writes each entry. run receives the path
// and the list to fill and returns the client's success flag. It is called before this method
// returns, so the callers' lambdas may capture locals by reference.
template <typename Result, typename Operation>
int WBEMApi::associationAction(const char* operation, const char* description, Operation run)
{
    CimObjectPath path;
    int rc = 0;
    if (!targetPath(true, path, rc))
        return rc;
    QList<Result> results;
    rc = operationResult(run(path, &results), operation);
    for (const Result& result : qAsConst(results))
        appendResult(result);
    // The class name comes from the path because these actions are driven by objectName, and a
    // selection may have replaced the parsed path.
    if (rc == 0 && m_options.summary)
        DisplaySummary(unsigned(results.size()), QLatin1String(description), path.className());
    return rc;
}

// Chosen for Associators and References, whose results are whole objects.
void WBEMApi::appendResult(const CimObject& object)
{
    CimXmlWriter::appendObjectElement(m_options.resultBuffer, object, true, true, CimPropertyList::all());
}

// Chosen for AssociatorNames and ReferenceNames, whose results are paths only.
void WBEMApi::appendResult(const CimObjectPath& name)
{
    CimXmlWriter::appendLocalObjectPathElement(m_options.resultBuffer, name);
}

int WBEMApi::Associators()
{
    const Options& o = m_options;
    return associationAction<CimObject>(
        "Associators", "associators", [&](const CimObjectPath& path, QList<CimObject>* out) {
            return m_client.associators(o.nameSpace, path, o.assocClass, o.resultClass, o.role, o.resultRole,
                                        o.includeQualifiers, o.includeClassOrigin, o.propertyList, out);
        });
}

int WBEMApi::AssociatorNames()
{
    const Options& o = m_options;
    return associationAction<CimObjectPath>(
        "AssociatorNames", "associator names", [&](const CimObjectPath& path, QList<CimObjectPath>* out) {
            return m_client.associatorNames(o.nameSpace, path, o.assocClass, o.resultClass, o.role, o.resultRole, out);
        });
}

// Takes one class filter where Associators takes two: the results are the association objects
// themselves, so resultClass already filters the association.
int WBEMApi::References()
{
    const Options& o = m_options;
    return associationAction<CimObject>(
        "References", "references", [&](const CimObjectPath& path, QList<CimObject>* out) {
            return m_client.references(o.nameSpace, path, o.resultClass, o.role, o.includeQualifiers,
                                       o.includeClassOrigin, o.propertyList, out);
        });
}

int WBEMApi::ReferenceNames()
{
    const Options& o = m_options;
    return associationAction<CimObjectPath>(
        "ReferenceNames", "reference names", [&](const CimObjectPath& path, QList<CimObjectPath>* out) {
            return m_client.referenceNames(o.nameSpace, path, o.resultClass, o.role, out);
        });
}

// Calls the method on an instance found by position: it enumerates the class with the same options
// as EnumerateInstances and takes the entry at instanceId. The list stays local, so m_instances
// keeps what the last enumeration stored.
int WBEMApi::InvokeMethod()
{
    const Options& o = m_options;
    QList<CimInstance> instances;
    int rc = operationResult(m_client.enumerateInstances(o.nameSpace, o.className, o.deepInheritance, o.localOnly,
                                                         o.includeQualifiers, o.includeClassOrigin, o.propertyList,
                                                         &instances),
                             "EnumerateInstances");
    if (rc != 0)
        return rc;
    // Covers an empty list too, since 0 >= 0 holds. With 2 instances, ids 0 and 1 pass and 2 is
    // refused. The at() and the cast to int below depend on this check.
    if (o.instanceId >= unsigned(instances.size())) {
        NAPI_LOG_ERROR(QStringLiteral("WBEM %1: No class instances available (instance %2 of %3 of %4)")
                           .arg(o.methodName).arg(o.instanceId).arg(instances.size()).arg(o.className));
        return WBEM_CIM_FAILED;
    }
    CimValue returnValue;
    QList<CimParamValue> output;
    rc = operationResult(m_client.invokeMethod(o.nameSpace, instances.at(int(o.instanceId)).path(), o.methodName,
                                               o.inputParameters, &returnValue, &output),
                         "InvokeMethod");
    if (rc != 0)
        return rc;
    // Stored only after success, for methodOutputDocument to read later. Until then the results of
    // the previous call remain.
    m_returnValue = returnValue;
    m_outputParameters = output;
    // The return value goes before the output parameters, the order CIM-XML uses in a method
    // response.
    CimXmlWriter::appendReturnValueElement(m_options.resultBuffer, m_returnValue);
    for (const CimParamValue& parameter : qAsConst(m_outputParameters))
        CimXmlWriter::appendParamValueElement(m_options.resultBuffer, parameter);
    return 0;
}

// Results may belong to different classes, so the summary names the query instead of a class.
int WBEMApi::ExecuteQuery()
{
    QList<CimObject> objects;
    const int rc = operationResult(
        m_client.execQuery(m_options.nameSpace, m_options.queryLanguage, m_options.query, &objects), "ExecQuery");
    for (const CimObject& object : qAsConst(objects))
        CimXmlWriter::appendObjectElement(m_options.resultBuffer, object, true, true, CimPropertyList::all());
    if (rc == 0 && m_options.summary)
        DisplaySummary(unsigned(objects.size()), QStringLiteral("objects"), m_options.query);
    return rc;
}

// Finds the namespaces in one of two ways: from the instances of the class the caller named, or by
// walking down from the starting namespace and then probing each name found. The walk writes to
// the result buffer only at its end, so a failure on the way leaves no partial list.
int WBEMApi::EnumerateNamespaces_Namespace()
{
    // Copied because it serves as the root of the walk and again as the name in the summary.
    const QString interop = m_options.nameSpace;
    // The class the caller named lists the namespaces where the server offers one; without a
    // class name there is nothing to ask, and the walk below takes over as after a refusal.
    if (!m_options.className.isEmpty()) {
        QList<CimInstance> instances;
        if (m_client.enumerateInstances(interop, m_options.className, true, true, false, false,
                                        CimPropertyList::all(), &instances)) {
            m_instances = instances;
            for (const CimInstance& instance : qAsConst(m_instances)) {
                // Instances without a "name" property are left out of the XML but stay in
                // m_instances.
                if (instance.findProperty(QStringLiteral("name")) >= 0)
                    CimXmlWriter::appendInstanceElement(m_options.resultBuffer, instance, true, true,
                                                        CimPropertyList::all());
            }
            // An answer from the server settles the matter, even an empty one: the walk does not
            // start, and no summary is traced.
            return 0;
        }
        // Only a refusal by the CIM server leads on to the walk. Any other error, such as a lost
        // connection, would hit the walk as well, so it ends the action here.
        if (!m_client.lastError().isCimError())
            return operationResult(false, "EnumerateInstances");
    }
    // This overwrites the option itself, so code that reads className after the walk sees
    // "__namespace".
    m_options.className = QStringLiteral("__namespace");
    // The list is result and work queue in one: children are appended while the loop advances,
    // which gives a breadth-first walk. From "root", a child named "cimv2" is added as
    // "root/cimv2" and is asked for its own children in a later round.
    QStringList nameSpaces{interop};
    // An index is needed because the body appends to the list, which would invalidate the
    // iterators of a range-based loop.
    for (int i = 0; i < nameSpaces.size(); ++i) {
        QList<CimInstance> children;
        if (!m_client.enumerateInstances(nameSpaces.at(i), m_options.className, true, true, false, false,
                                         CimPropertyList::all(), &children))
            return operationResult(false, "EnumerateInstances");
        for (const CimInstance& child : qAsConst(children)) {
            const int index = child.findProperty(QStringLiteral("name"));
            if (index < 0)
                continue;
            const CimValue& name = child.properties().at(index).value;
            // Only a single, non-null string can form a path segment; other values are skipped
            // without ending the walk.
            if (name.type() != CIMTYPE_STRING || name.isArray() || name.isNull())
                continue;
            // Bounds the walk. Names are not compared with earlier ones, so a server that keeps
            // reporting children would otherwise extend it without end. The starting namespace
            // counts towards the limit.
            if (nameSpaces.size() >= MAX_NAMESPACES) {
                NAPI_LOG_ERROR(QStringLiteral("WBEM: more than %1 namespaces on %2").arg(MAX_NAMESPACES).arg(m_host));
                return WBEM_CIM_FAILED;
            }
            nameSpaces << nameSpaces.at(i) + QLatin1Char('/') + name.toString();
        }
    }
    QStringList kept;
    for (const QString& nameSpace : qAsConst(nameSpaces)) {
        // Reading a qualifier serves as a test of whether the namespace exists. The declaration is
        // not needed, hence the null output.
        if (m_client.getQualifier(nameSpace, QStringLiteral("Association"), nullptr)) {
            kept << nameSpace;
            continue;
        }
        const CimError& error = m_client.lastError();
        if (!error.isCimError())
            return operationResult(false, "GetQualifier");
        // Any other CIM error, such as the qualifier not being found, still comes from an existing
        // namespace, so the name is kept.
        if (error.code != CIM_ERR_INVALID_NAMESPACE)
            kept << nameSpace;
    }
    for (const QString& nameSpace : qAsConst(kept))
        CimXmlWriter::appendLocalNameSpacePathElement(m_options.resultBuffer, nameSpace);
    if (m_options.summary)
        DisplaySummary(unsigned(kept.size()), QStringLiteral("namespaces"), interop);
    return 0;
}

// Switches the gathering of statistics on or off by changing one property of the server's object
// manager, then reads it back. It works in the fixed interop namespace, not the one in the
// options. A completed switch is reported as WBEM_ACTION_DONE.
int WBEMApi::SetObjectManagerStatistics(bool gather)
{
    const QString interop = QLatin1String(CimClient::INTEROP_NAMESPACE);
    const QString property = QLatin1String(kGatherStatistics);
    // The same one-property list goes with the enumeration, the change and the read-back, so the
    // modification is confined to this property.
    const CimPropertyList list = CimPropertyList::of({property});
    QList<CimInstance> managers;
    if (!m_client.enumerateInstances(interop, QLatin1String(kObjectManager), true, false, false, false, list,
                                     &managers))
        return operationResult(false, "EnumerateInstances");
    // Exactly one manager is required: with none there is nothing to change, and with several it
    // would be unclear which one to switch.
    if (managers.size() != 1) {
        NAPI_LOG_ERROR(QStringLiteral("WBEM: %1 instances of %2 on %3, one expected")
                           .arg(managers.size()).arg(QLatin1String(kObjectManager), m_host));
        return WBEM_CIM_FAILED;
    }
    CimInstance changed = managers.first();
    if (!changed.setPropertyValue(property, CimValue::fromBoolean(gather))) {
        NAPI_LOG_ERROR(QStringLiteral("WBEM: the object manager on %1 has no %2").arg(m_host, property));
        return WBEM_CIM_FAILED;
    }
    if (!m_client.modifyInstance(interop, changed, false, list))
        return operationResult(false, "ModifyInstance");
    // A server can accept the modification and still keep the old value, so the outcome is judged
    // by a fresh read.
    CimInstance readBack;
    if (!m_client.getInstance(interop, changed.path(), false, false, false, list, &readBack))
        return operationResult(false, "GetInstance");
    const int index = readBack.findProperty(property);
    bool usable = false;
    // usable stays false when the property is missing, because && then skips the conversion. Both
    // a missing property and one without a Boolean value thus end in the error below, and neither
    // is mistaken for "off".
    const bool value = index >= 0 && readBack.properties().at(index).value.toBoolean(&usable);
    if (!usable) {
        NAPI_LOG_ERROR(QStringLiteral("WBEM: %1 of the object manager on %2 reads back without a Boolean value")
                           .arg(property, m_host));
        return WBEM_CIM_FAILED;
    }
    // The switch worked when it reads back as asked, whichever way it was turned.
    return value == gather ? WBEM_ACTION_DONE : WBEM_STATISTICS_NOT_SET;
}
