/*
 * Splits a long command into an immediate reply and a job for the background runner. start works
 * on the connection's handler: it stores the record, replies, then equips a clone with everything
 * that must outlast the handler. run works on that clone, and sendResponse and sendError both end
 * in complete, which closes the record in the session's table. Account, progress table and session
 * share are set on the clone alone, so account and progress behave differently on the two objects.
 */
#include "session/commands/BackgroundCommand.h"

#include <exception>

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "device/DeviceSettings.h"
#include "revision/RevisionManager.h"
#include "session/BackgroundRunner.h"
#include "session/Session.h"

namespace tov_shared {

void BackgroundCommand::start(ResponseKind kind) {
    bool answered = false;
    try {
        if (!session) throw illegal_state_exception("No session for the background command");
        const GetMonitoredResponse fresh(command.getRequestID());
        // Stored before the reply goes out, so a client that polls straight after it finds a
        // record.
        session->getMonitoredRequests().put(fresh);
        // Answered at once as a direct reply; sendResponse and sendError
        // are this class's completions.
        sendDirect(Response(OK, command.getRequestID(), fresh, kind));
        answered = true;

        std::unique_ptr<BackgroundCommand> copy = clone();
        // The clone copies the raw session pointer; this share keeps that pointer valid until the
        // job is gone.
        copy->sessionShare = session->shared_from_this();
        DeviceSettings* const settings = session->getDeviceSettings();
        User* const user = settings ? settings->getUser() : nullptr;
        if (user) copy->ownAccount = user->copy();
        const std::shared_ptr<BackgroundRunner>& runner = session->getBackgroundRunner();
        copy->progressTable = runner->progressTable(session->getMonitoredRequests());
        // A lambda holding a unique_ptr could not be copied; the shared_ptr keeps the job
        // copyable.
        const std::shared_ptr<BackgroundCommand> job(std::move(copy));
        runner->launch([job] { job->run(); });
    } catch (const std::exception& e) {
        if (!answered) {
            sendDirect(Response(EXCEPTION, command.getRequestID(), e.what()));
            return;
        }
        ZLOG_WARNING << className() << " background process could not start: " << e.what();
        const std::string text = e.what();
        complete(&text, &ERROR_TYPE_GENERAL_FILE_ERROR);
    }
}

void BackgroundCommand::run() {
    try {
        if (ownAccount) ownAccount->impersonateChecked();
    } catch (const std::exception& e) {
        // The work is skipped when impersonation fails, and the record ends as failed with an
        // access error.
        sendError(EXCEPTION, e.what(), ERROR_TYPE_ACCESS);
        return;
    }
    try {
        backgroundProcess();
    } catch (...) {
        ZLOG_WARNING << className() << " background process terminated unexpectedly.";
    }
}

User* BackgroundCommand::account() const { return ownAccount ? ownAccount.get() : CommandHandler::account(); }

IMonitoredRequestTable& BackgroundCommand::progress() const {
    if (!progressTable) throw illegal_state_exception("No progress table outside the background thread");
    return *progressTable;
}

void BackgroundCommand::sendResponse(const Response&) { complete(nullptr, nullptr); }

void BackgroundCommand::sendError(const Rsp&, const std::string& message, const ErrorType& type) {
    complete(&message, &type);
}

void BackgroundCommand::complete(const std::string* error, const ErrorType* type) {
    MonitoredRequestTable& table = session->getMonitoredRequests();
    GetMonitoredResponse record(command.getRequestID());
    // Read back first, so the progress stored by the work stays in the record when it is marked
    // complete.
    table.get(record);
    if (error) record.setError(*error, *type);
    record.setComplete(true);
    table.put(record);
    ZLOG_INFO << "Completing " << (error ? "failed " : "") << completion
              << " command: request ID=" << command.getRequestID() << ", " << record;
    try {
        // The record is already stored by now, so an index that cannot be written costs a log line
        // and not the command's result.
        RevisionManager::getInstance()->saveIndex(account());
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Revision index not written after request " << command.getRequestID() << ": " << e.what();
    }
}

}  // namespace tov_shared
