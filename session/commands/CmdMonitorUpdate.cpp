/*
 * Looks up one monitored request in the session and replies directly. The inner handler translates
 * a recorded failure into its error type; the outer one gives an unknown id a plain EXCEPTION
 * reply.
 */
#include "session/commands/CmdMonitorUpdate.h"

#include <exception>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "session/Session.h"

namespace tov_shared {

namespace {

const char* const NOT_FOUND = "Monitored request ID not found";

}  // namespace

void CmdMonitorUpdate::execute() {
    const GetMonitorUpdateParams params = command.getMonitorUpdateParams();
    ZLOG_INFO << "GetMonitorUpdate() params=" << params;
    Response reply;
    try {
        try {
            GetMonitoredResponse record(params.getRequestID());
            // The record goes in with just the requested id and get fills it; a missing session is
            // answered like an unknown id.
            if (!session || !session->getMonitoredRequests().get(record))
                throw invalid_argument_exception(NOT_FOUND);
            // The failure travels by its type's name; the reply carries the
            // type's own message, not the text of what caused it.
            if (!record.getError().empty()) throw monitor_exception(record.getErrorType().getName());
            reply = Response(OK, command.getRequestID(), record, RESPONSE_MONITOR_UPDATE);
        } catch (const monitor_exception& e) {
            // what() is the type name thrown above and serves as a lookup key, so it must stay a
            // bare name.
            const ErrorType type = ErrorType::fromString(e.what());
            reply = Response(EXCEPTION, command.getRequestID(), type.getMessage(), type);
        }
    } catch (const std::exception& e) {
        reply = Response(EXCEPTION, command.getRequestID(), e.what());
    }
    sendDirect(reply);
}

}  // namespace tov_shared
