/*
 * Carries a path-based command from its request to its reply. iterate resolves the path, runs the
 * handler's iterateCallback, puts the thread back on the account and sends the result. A standard
 * exception on the way ends in iterate's outer catch, where classify picks the status and error
 * type. callbackWarning decides both the log line and whether the failure's text may appear in the
 * reply. The logging senders all end in send, the one place that touches the session.
 */
#include "session/commands/CommandHandler.h"

#include <exception>

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"

namespace tov_shared {

namespace {

const char* const NOT_OVERRIDDEN = "CommandHandler::iterateCallback not overriddden";

// One failure of iterate, as the reply gives it.
struct Failure {
    Rsp status;
    ErrorType type;
};

// The status and error type of an exception of the family; the others of
// the standard family are EXCEPTION with no error type.
Failure classify(const std::exception& e) {
    // The first matching test wins, so a class derived from another one in this chain has to be
    // tested before its base.
    if (dynamic_cast<const network_authentication_exception*>(&e))
        return {AUTH_REQUIRED, ERROR_TYPE_AUTH_REQUIRED};
    if (dynamic_cast<const file_already_exist_exception*>(&e))
        return {EXCEPTION, ERROR_TYPE_FILE_ALREADY_EXIST};
    if (dynamic_cast<const folder_already_exist_exception*>(&e))
        return {EXCEPTION, ERROR_TYPE_FOLDER_ALREADY_EXIST};
    if (dynamic_cast<const directory_not_empty_exception*>(&e))
        return {EXCEPTION, ERROR_TYPE_DIRECTORY_NOT_EMPTY};
    if (dynamic_cast<const file_system_locked_by_process_exception*>(&e))
        return {EXCEPTION, ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS};
    if (dynamic_cast<const io_exception*>(&e)) return {EXCEPTION, ERROR_TYPE_FILE_IO_ERROR};
    if (dynamic_cast<const general_file_exception*>(&e)) return {EXCEPTION, ERROR_TYPE_GENERAL_FILE_ERROR};
    if (dynamic_cast<const file_access_exception*>(&e)) return {EXCEPTION, ERROR_TYPE_ACCESS};
    if (dynamic_cast<const thumbnail_exception*>(&e)) return {EXCEPTION, ERROR_TYPE_THUMBNAIL_ERROR};
    if (dynamic_cast<const file_not_found_exception*>(&e))
        return {EXCEPTION, ERROR_TYPE_FILE_NOT_FOUND_ERROR};
    if (dynamic_cast<const revision_exception*>(&e)) return {EXCEPTION, ERROR_TYPE_REVISION_NOT_FOUND};
    if (dynamic_cast<const traversable_exception*>(&e))
        return {EXCEPTION, ERROR_TYPE_TRAVERSABLE_NOT_FOUND};
    // A failure that matches nothing above lands here, including the bare std::exception that
    // iterate throws in place of an unlisted one.
    return {EXCEPTION, ERROR_TYPE_NOT_SET};
}

// iterate compares this by address, so callbackWarning has to return this very pointer, not an
// equal text.
const char* const OTHER_FAILURE = "Error caught during command iteration: ";

// The WARNING line of a callback failure; null for the classes passed on
// without one. OTHER_FAILURE marks the failures whose text stays inside.
const char* callbackWarning(const std::exception& e) {
    if (dynamic_cast<const file_already_exist_exception*>(&e))
        return "File already exists error caught during command iteration: ";
    if (dynamic_cast<const folder_already_exist_exception*>(&e))
        return "Folder already exists error caught during command iteration: ";
    if (dynamic_cast<const directory_not_empty_exception*>(&e))
        return "Directory not empty error caught during command iteration: ";
    if (dynamic_cast<const file_system_locked_by_process_exception*>(&e))
        return "File system locked by other process error caught during command iteration: ";
    if (dynamic_cast<const file_not_found_exception*>(&e))
        return "File not found error caught during command iteration: ";
    if (dynamic_cast<const io_exception*>(&e)) return "File io error caught during command iteration: ";
    if (dynamic_cast<const general_file_exception*>(&e))
        return "General file error caught during command iteration: ";
    if (dynamic_cast<const file_access_exception*>(&e))
        return "File access error caught during command iteration: ";
    if (dynamic_cast<const traversable_exception*>(&e))
        return "Traversable error caught during command iteration: ";
    if (dynamic_cast<const revision_exception*>(&e)) return "Revision error caught during command iteration: ";
    // Null suppresses just the WARNING line: the failure is still rethrown with its own text and
    // reaches sendError.
    if (dynamic_cast<const network_authentication_exception*>(&e) ||
        dynamic_cast<const silent_network_authentication_exception*>(&e) ||
        dynamic_cast<const thumbnail_exception*>(&e))
        return nullptr;
    return OTHER_FAILURE;
}

// Null when the session, its settings or the user is missing, so callers check before use.
User* accountOf(Session* session) {
    DeviceSettings* const settings = session ? session->getDeviceSettings() : nullptr;
    return settings ? settings->getUser() : nullptr;
}

}  // namespace

void CommandHandler::send(const Response& response) {
    // Without a session the reply is dropped silently.
    if (session) session->sendResponse(response);
}

void CommandHandler::sendError(const Rsp& status, const std::string& message, const ErrorType& type) {
    ZLOG_INFO << "Command: " << command << ", Error: " << message;
    send(Response(status, command.getRequestID(), message, type));
}

void CommandHandler::sendResponse(const Response& response) {
    ZLOG_INFO << "Command: " << command << ", Response: " << response;
    send(response);
}

void CommandHandler::sendDirect(const Response& response) {
    ZLOG_INFO << command << ", " << response;
    send(response);
}

Response CommandHandler::iterateCallback() {
    return Response(EXCEPTION, command.getRequestID(), NOT_OVERRIDDEN);
}

User* CommandHandler::account() const { return accountOf(session); }

// A missing handler is an exception here, not a null result, so callers use the pointer unchecked;
// within iterate the throw becomes an error reply.
IResourceListener* CommandHandler::resources() const {
    DeviceSettings* const settings = session ? session->getDeviceSettings() : nullptr;
    IResourceListener* const handler = settings ? settings->getFileResourceHandler() : nullptr;
    if (!handler) throw illegal_state_exception("The device has no resource handler");
    return handler;
}

LightResourceInfo CommandHandler::getVirtualInfo(const std::string& path) {
    return resources()->getVirtualInfo(path, false, true);
}

// The inner try restores the identity and decides how much of a failure's text survives; the outer
// one turns the remaining exception into an error reply. A network_authentication_exception from
// the callback, for example, keeps its text and is answered with AUTH_REQUIRED.
void CommandHandler::iterate(const std::string& path) {
    try {
        // Cleared first, so a resolve that throws leaves no earlier location behind.
        resolved = TransferLocation();
        // A throw here bypasses the inner try: no identity switch, no WARNING line, and the reply
        // keeps the exception's own text.
        resolved = TransferLocation::resolve(*resources(), path, pathAccess());

        Response reply;
        User* const account = this->account();
        try {
            // A mounted share is mounted with the account's ids: it is worked
            // on as the account, as a local share is.
            reply = iterateCallback();
            // Runs before the reply is sent. If it throws, the callback's reply is discarded and
            // the command is answered with an error, although its work is done.
            if (account) account->impersonateChecked();
        } catch (const std::exception& e) {
            // Back to the account before anything else; a failed switch is
            // caught again by the next command's check, which refuses it.
            try {
                if (account) account->impersonateChecked();
            } catch (const std::exception& switchFailure) {
                ZLOG_WARNING << "Identity switch after a failed command: " << switchFailure.what();
            }
            const char* const warning = callbackWarning(e);
            if (warning) ZLOG_WARNING << warning << e.what();
            // Its text may name internal paths or library messages: the
            // reply carries only "std::exception".
            if (warning == OTHER_FAILURE) throw std::exception();
            // Rethrows the original object, so classify still sees its concrete type.
            throw;
        } catch (...) {
            try {
                if (account) account->impersonateChecked();
            } catch (...) {
            }
            // The outer catch takes std::exception only, so a foreign throw is replaced here;
            // classify then gives it EXCEPTION with ERROR_TYPE_NOT_SET.
            throw std::logic_error("Generic error");
        }
        sendResponse(reply);
    } catch (const std::exception& e) {
        const Failure failure = classify(e);
        sendError(failure.status, e.what(), failure.type);
    }
}

}  // namespace tov_shared
