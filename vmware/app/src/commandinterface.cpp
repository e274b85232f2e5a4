#include "commandinterface.h"

#include <QMetaObject>
#include <QSharedPointer>

#include "commanddata.h"
#include "commandexecutor.h"
#include "commandexecutorfactory.h"
#include "dyvjyradapter_esxi.h"
#include "global.h"
#include "log.h"
#include "setcommandexecutor.h"

namespace {
const QString kCommandClass = QStringLiteral("CCommandData");
const QString kStatusMember = QStringLiteral("command_status");
const QString kRequestMember = QStringLiteral("command_request");
const QString kResponseMember = QStringLiteral("command_response");
const QString kReturnCode = QStringLiteral("returncode");
const QString kResponse = QStringLiteral("response");

HIntentList rowsInStatus(const char* status, bool& ok)
{
    const QString condition = QStringLiteral("%1 = {%2}").arg(kStatusMember, QLatin1String(status));
    return CHIntent::find(kCommandClass, ok, condition, 0, 9999, RecordMembers::kId, true);
}

QString rowId(const HSharedPtr& row)
{
    bool ok = false;
    return QString::number(row->gll(RecordMembers::kId, ok));
}

// Empties the password values of a set command's request; true when it changed any. Done when
// the row is completed: by then the command has stored whatever it keeps in the endpoint
// records, and a password left in the row would outlive every later change of it, readable by
// anyone who holds the database and the built-in key. The user names stay: an endpoint record
// keeps its user the same way, and without them a completed row no longer shows which account
// was tried.
bool blankPasswords(const HSharedPtr& command)
{
    if (command.isNull())
        return false;
    bool ok = false;
    if (command->gi(QStringLiteral("command_index"), ok) != CCommandExecutorFactory::COMMAND_SET || !ok)
        return false;
    const HSharedPtr parameters = command->gh(QStringLiteral("parameters"), ok);
    if (parameters.isNull())
        return false;
    // A list of one may arrive as a single object.
    parameters->changeBasicToList(QStringLiteral("parameter"));
    bool blanked = false;
    for (const HSharedPtr& parameter : parameters->ghl(QStringLiteral("parameter"), ok)) {
        if (parameter.isNull())
            continue;
        bool isIndex = false;
        const int index = parameter->gi(QStringLiteral("parameter_index"), isIndex);
        if (!isIndex
            || (index != CSetCommandExecutor::PARAM_APPLIANCE_PASSWORD && index != CSetCommandExecutor::PARAM_VCENTER_PASSWORD))
            continue;
        bool present = false;
        if (parameter->gs(QStringLiteral("parameter_value"), present).isEmpty() && present)
            continue;
        parameter->amm(QStringLiteral("parameter_value"), QString());
        blanked = true;
    }
    return blanked;
}

// The row's request parsed, with its password values emptied when it is a set command.
void blankStoredPasswords(const HSharedPtr& row)
{
    bool present = false;
    bool parsed = false;
    const HSharedPtr command = CHIntent::toHIntentFromJson(row->gs(kRequestMember, present), parsed);
    if (parsed && blankPasswords(command))
        row->amm(kRequestMember, command->toJsonFromHIntent());
}
} // namespace

CCommandInterface::CCommandInterface()
    : CThreadedComponent(QStringLiteral("CommandInterface"))
{
}

CCommandInterface::~CCommandInterface() = default;

int CCommandInterface::initialize()
{
    bool ok = false;
    const HIntentList interrupted = rowsInStatus(CCommandData::STATUS_INPROGRESS, ok);
    if (!ok) {
        KYT_LOG_ERROR(QStringLiteral("Command Interface: the command table could not be read"));
        return 1;
    }
    // A stop or deregister that was cut short must not run again behind the operator's back;
    // the front end that waits for the row learns what happened instead.
    HSharedPtr answer(new CHIntent());
    answer->amm(kReturnCode, 1);
    answer->amm(kResponse, QString::fromLatin1(CCommandData::INTERRUPTED_TEXT));
    const QString answerText = answer->toJsonFromHIntent();
    for (const HSharedPtr& row : interrupted) {
        row->amm(kStatusMember, QString::fromLatin1(CCommandData::STATUS_COMPLETED));
        row->amm(kResponseMember, answerText);
        blankStoredPasswords(row);
        if (row->update(true) == 0)
            KYT_LOG_ERROR(QStringLiteral("Command row %1 left in progress could not be completed").arg(rowId(row)));
        else
            KYT_LOG_WARN(QStringLiteral("Command row %1 was left in progress by an earlier run; completed as interrupted")
                             .arg(rowId(row)));
    }
    return 0;
}

// ---- queue ----

void CCommandInterface::slotPollDBForCommandsCI()
{
    // Every pending row is served now, oldest first, each looked up again after the one before
    // has been answered (the front end may add rows meanwhile). A stop or deregister that waits
    // for the node manager holds the queue; the rows behind it stay pending.
    for (int served = 0; served < kRowsPerPoll; ++served) {
        if (!m_pendingRows.isEmpty() || !takeOldestPendingRow())
            return;
    }
    // A long queue lets the thread's other events in before it goes on.
    QMetaObject::invokeMethod(this, &CCommandInterface::slotPollDBForCommandsCI, Qt::QueuedConnection);
}

bool CCommandInterface::takeOldestPendingRow()
{
    bool ok = false;
    const HIntentList rows = rowsInStatus(CCommandData::STATUS_PENDING, ok);
    if (!ok) {
        if (!m_pollFailing)
            KYT_LOG_ERROR(QStringLiteral("Command Interface: pending commands could not be read"));
        m_pollFailing = true;
        return false;
    }
    m_pollFailing = false;
    if (rows.isEmpty())
        return false;

    const HSharedPtr row = rows.first();
    bool present = false;
    const QString request = row->gs(kRequestMember, present);
    bool parsed = false;
    const HSharedPtr command = CHIntent::toHIntentFromJson(request, parsed);

    if (m_takeObserver)
        m_takeObserver(row->gll(RecordMembers::kId, present));
    // Taken only while it is still pending, in one statement: a front end whose service ended
    // may have withdrawn the row since it was read (a start that waits on a busy database widens
    // that moment), and a withdrawn command must never run.
    bool taken = false;
    QString failure;
    if (!CCommandData::moveIfPending(row->gll(RecordMembers::kId, present), CCommandData::STATUS_INPROGRESS, nullptr,
                                     taken, failure)) {
        // Not taken: the row stays pending and is tried again on a later tick.
        KYT_LOG_ERROR(QStringLiteral("Command row %1 could not be marked in progress: %2").arg(rowId(row), failure));
        return false;
    }
    if (!taken) {
        KYT_LOG_INFO(QStringLiteral("Command row %1 was no longer pending when it was to be taken (withdrawn by its "
                                    "front end); it is not run")
                         .arg(rowId(row)));
        // The next pending row, if any, is looked up again.
        return true;
    }
    row->amm(kStatusMember, QString::fromLatin1(CCommandData::STATUS_INPROGRESS));
    m_pendingRows = HIntentList{row};
    if (!parsed || command.isNull()) {
        mp_currentCommand.clear();
        answerFailure(QStringLiteral("Command request is not valid JSON"));
        return true;
    }
    mp_currentCommand = command;
    // Within the same call, on this thread.
    slotExecuteCommand();
    return true;
}

void CCommandInterface::slotExecuteCommand()
{
    if (mp_currentCommand.isNull() || m_pendingRows.isEmpty())
        return;
    bool ok = false;
    m_currentCommandIndex = mp_currentCommand->gi(QStringLiteral("command_index"), ok);
    KYT_LOG_INFO(QStringLiteral("Execute the command with index %1").arg(m_currentCommandIndex));
    if (!ok) {
        answerFailure(QStringLiteral("Command request has no integer \"command_index\""));
        return;
    }
    switch (m_currentCommandIndex) {
    case CCommandExecutorFactory::COMMAND_SET: setCommandExecute(); break;
    case CCommandExecutorFactory::COMMAND_STOP: stopCommandExecute(); break;
    case CCommandExecutorFactory::COMMAND_DEREGISTER: deregisterCommandExecute(); break;
    case CCommandExecutorFactory::COMMAND_STATUS: statusCommandExecute(); break;
    default:
        KYT_LOG_INFO(QStringLiteral("Command not supported"));
        slotCommandResponse(HSharedPtr());
        break;
    }
}

void CCommandInterface::slotCommandResponse(HSharedPtr response)
{
    if (m_pendingRows.isEmpty()) {
        KYT_LOG_WARN(QStringLiteral("Command Interface: an answer arrived while no command row is handled; ignored"));
        return;
    }
    const HSharedPtr row = m_pendingRows.first();
    row->amm(kStatusMember, QString::fromLatin1(CCommandData::STATUS_COMPLETED));
    row->amm(kResponseMember, response.isNull() ? QString() : response->toJsonFromHIntent());
    // Completed, the row keeps its request and answer but no password; in the same update, so
    // no completed row ever holds one.
    if (blankPasswords(mp_currentCommand))
        row->amm(kRequestMember, mp_currentCommand->toJsonFromHIntent());
    if (row->update(true) == 0)
        KYT_LOG_ERROR(QStringLiteral("The answer to command row %1 could not be stored").arg(rowId(row)));
    m_pendingRows.clear();
}

// ---- the four commands ----

void CCommandInterface::setCommandExecute()
{
    executeSynchronously();
}

void CCommandInterface::statusCommandExecute()
{
    executeSynchronously();
}

void CCommandInterface::stopCommandExecute()
{
    // Stopping while the update engine runs would leave its deployment unsupervised.
    const long long enginePid = CDYVJYRAdapter_Esxi::pid.load();
    if (enginePid > 0 && CGlobal::isProcessRunning(enginePid)) {
        const QString message =
            QStringLiteral("Service cannot be stopped as the update engine is running (process %1).").arg(enginePid);
        answerStopRefused(message);
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Signalling to set service state as stopped"));
    m_awaitingNodeManager = true;
    emit signalSetStopService();
}

void CCommandInterface::deregisterCommandExecute()
{
    m_awaitingNodeManager = true;
    emit signalDeregisterProvider();
}

void CCommandInterface::slotSetStopServiceFailed(QString message)
{
    if (!awaitsNodeManager(CCommandExecutorFactory::COMMAND_STOP, "slotSetStopServiceFailed"))
        return;
    m_awaitingNodeManager = false;
    answerStopRefused(message);
    // The rows that waited behind the stop are served now, not at the next tick.
    QMetaObject::invokeMethod(this, &CCommandInterface::slotPollDBForCommandsCI, Qt::QueuedConnection);
}

void CCommandInterface::slotSetStopServiceCompleted()
{
    if (!awaitsNodeManager(CCommandExecutorFactory::COMMAND_STOP, "slotSetStopServiceCompleted"))
        return;
    KYT_LOG_INFO(QStringLiteral("Command executor factory create"));
    completeAndQuit(QStringLiteral("set stop service completed, Signalling to exit the the service"));
}

void CCommandInterface::slotDeregisterProviderCompleted()
{
    if (!awaitsNodeManager(CCommandExecutorFactory::COMMAND_DEREGISTER, "slotDeregisterProviderCompleted"))
        return;
    completeAndQuit(QStringLiteral("Deregister completed, Signalling to exit the the service"));
}

// ---- helpers ----

void CCommandInterface::executeSynchronously()
{
    const HIntentList parameters = parameterList();
    CCommandExecutorFactory factory(commandContext());
    KYT_LOG_INFO(QStringLiteral("Command executor factory create"));
    HSharedPtr response(new CHIntent());
    QSharedPointer<CCommandExecutor> executor;
    const int code = factory.create(m_currentCommandIndex, parameters, executor, false) ? executor->execute(response) : 1;
    if (code == CCommandExecutor::RESULT_CUT_BY_STOP) {
        // The row stays in progress and held here, so that nothing more is taken while the
        // service ends; its front end learns that the command was interrupted.
        KYT_LOG_WARN(QStringLiteral("Command row %1 is left in progress: the service's stop cut it before it had an "
                                    "answer")
                         .arg(rowId(m_pendingRows.first())));
        return;
    }
    response->amm(kReturnCode, code);
    slotCommandResponse(response);
}

void CCommandInterface::completeAndQuit(const QString& record)
{
    m_awaitingNodeManager = false;
    const HIntentList parameters = parameterList();
    CCommandExecutorFactory factory(commandContext());
    HSharedPtr response(new CHIntent());
    QSharedPointer<CCommandExecutor> executor;
    if (factory.create(m_currentCommandIndex, parameters, executor, false)) {
        executor->execute(response);
        response->amm(kReturnCode, 0);
    }
    slotCommandResponse(response);
    KYT_LOG_INFO(record);
    emit signalQuitEventLoop();
}

void CCommandInterface::setTakeObserverForTest(std::function<void(qlonglong)> observer)
{
    m_takeObserver = std::move(observer);
}

void CCommandInterface::setCommandContext(const CCommandContext& context)
{
    m_commandContext = context;
}

CCommandContext CCommandInterface::commandContext() const
{
    return m_commandContext.nodeManager ? m_commandContext : CCommandContext::ofService();
}

HIntentList CCommandInterface::parameterList() const
{
    if (mp_currentCommand.isNull())
        return HIntentList();
    bool ok = false;
    const HSharedPtr parameters = mp_currentCommand->gh(QStringLiteral("parameters"), ok);
    if (parameters.isNull())
        return HIntentList();
    // A list of one may arrive as a single object.
    parameters->changeBasicToList(QStringLiteral("parameter"));
    return parameters->ghl(QStringLiteral("parameter"), ok);
}

void CCommandInterface::answerFailure(const QString& text)
{
    KYT_LOG_ERROR(QStringLiteral("Command row %1: %2").arg(rowId(m_pendingRows.first()), text));
    HSharedPtr response(new CHIntent());
    response->amm(kReturnCode, 1);
    response->amm(kResponse, text);
    slotCommandResponse(response);
}

void CCommandInterface::answerStopRefused(const QString& message)
{
    KYT_LOG_INFO(message);
    HSharedPtr response(new CHIntent());
    response->amm(kResponse, message);
    response->amm(kReturnCode, RETURNCODE_STOP_REFUSED);
    slotCommandResponse(response);
}

bool CCommandInterface::awaitsNodeManager(int commandIndex, const char* slotName) const
{
    if (m_awaitingNodeManager && !m_pendingRows.isEmpty() && m_currentCommandIndex == commandIndex)
        return true;
    KYT_LOG_WARN(QStringLiteral("Command Interface: %1 arrived while no such command waits; ignored")
                     .arg(QLatin1String(slotName)));
    return false;
}
