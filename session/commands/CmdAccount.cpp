/*
 * Runs five short commands through one helper, answer, which turns the work's result or its
 * standard exception into a single reply. Each execute passes two lambdas: one reads the params,
 * logs and does the job, the other sends. The password and credential commands send with
 * sendDirect and the search commands with send, and the log form goes with that choice. A password
 * that does not match is still an OK reply, carrying false; EXCEPTION is left for work that
 * throws.
 */
#include "session/commands/CmdAccount.h"

#include <exception>
#include <functional>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"

namespace tov_shared {

namespace {

// Logged in place of the params of the two password commands, which carry passwords.
const char* const MASK = "xxxxxxx";

// Throws instead of returning null, so it belongs inside the work, where answer turns the throw
// into a reply.
DeviceSettings& settingsOf(Session* session) {
    DeviceSettings* const settings = session ? session->getDeviceSettings() : nullptr;
    if (!settings) throw illegal_state_exception("The session has no device");
    return *settings;
}

// Runs one command answered at once: the work builds the reply; a standard
// exception becomes EXCEPTION with its text and no error type. The search
// commands log "Command: " and ", Response: " (or ", Error: " and the text)
// before the log forms, as sendResponse and sendError do; the others are
// direct replies, which their sender logs.
enum class LogForm { Direct, Search };

void answer(LogForm form, const Command& command, const std::function<Response()>& work,
            const std::function<void(const Response&)>& send) {
    Response reply;
    try {
        reply = work();
        if (form == LogForm::Search) ZLOG_INFO << "Command: " << command << ", Response: " << reply;
    } catch (const std::exception& e) {
        if (form == LogForm::Search) ZLOG_INFO << "Command: " << command << ", Error: " << e.what();
        reply = Response(EXCEPTION, command.getRequestID(), e.what());
    }
    // Outside the try, so a failure while sending reaches the caller and does not produce a second
    // reply.
    send(reply);
}

}  // namespace

void CmdGetAuthenticate::execute() {
    answer(LogForm::Direct, command, [this] {
        const GetAuthenticateParams params = command.getAuthenticateParams();
        ZLOG_INFO << "getAuthenticate() params=" << MASK;
        const bool matched = settingsOf(session).authenticate(params.getPassword());
        return Response(OK, command.getRequestID(), matched, RESPONSE_AUTHENTICATE);
    }, [this](const Response& r) { sendDirect(r); });
}

void CmdSetPassword::execute() {
    answer(LogForm::Direct, command, [this] {
        const SetPasswordParams params = command.getPasswordParams();
        ZLOG_INFO << "setPassword() params=" << MASK;
        const bool changed = settingsOf(session).setPassword(params.getCurrentPassword(), params.getNewPassword());
        return Response(OK, command.getRequestID(), changed, RESPONSE_PASSWORD);
    }, [this](const Response& r) { sendDirect(r); });
}

void CmdGetResourceAuthorize::execute() {
    answer(LogForm::Direct, command, [this] {
        const GetResourceAuthorizeParams params = command.getResourceAuthorizeParams();
        ZLOG_INFO << "getResourceAuthorize() params=" << params;
        const bool stored = resources()->authorizeResource(params);
        return Response(OK, command.getRequestID(), stored, RESPONSE_AUTHENTICATE);
    }, [this](const Response& r) { sendDirect(r); });
}

void CmdSearchStart::execute() {
    answer(LogForm::Search, command, [this] {
        const SearchStartParams params = command.getSearchStartParams();
        ZLOG_INFO << "searchStart() params=" << params;
        resources()->startSearch(params);
        // Nothing startSearch may return is used: true says that it did not throw, and the search
        // is then followed by its id through CmdSearchUpdate.
        return Response(OK, command.getRequestID(), true, RESPONSE_SEARCH_START);
    }, [this](const Response& r) { send(r); });
}

void CmdSearchUpdate::execute() {
    answer(LogForm::Search, command, [this] {
        const SearchUpdateParams params = command.getSearchUpdateParams();
        ZLOG_INFO << "searchUpdateParams() params=" << params;
        // One call serves both polling and stopping: the abort flag goes along with the search id,
        // and the reply has the same form either way.
        const SearchUpdateResponse result = resources()->updateSearch(params.getSearchID(), params.isAbort());
        return Response(OK, command.getRequestID(), result);
    }, [this](const Response& r) { send(r); });
}

}  // namespace tov_shared
