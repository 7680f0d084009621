// Base of the commands that answer at once and finish on a thread of their
// own: DELETE_RESOURCE, COPY_RESOURCE and MOVE_RESOURCE. execute stores a
// fresh progress record under the request id, answers OK with it and hands
// a heap copy of the handler to the session's background runner. The copy
// shares the session (and so its progress table), owns an account of its
// own and runs iterate; its sendResponse and sendError write nothing on the
// connection but complete the record, which MONITOR_UPDATE then reports.
#pragma once

#include <memory>
#include <string>

#include "session/commands/CommandHandler.h"
#include "shared/resource/MetaProgress.h"

namespace tov_shared {

class BackgroundCommand : public CommandHandler {
public:
    // completion names the work in the completion lines ("meta delete").
    BackgroundCommand(Session* session, const Command& command, const char* completion)
        : CommandHandler(session, command), completion(completion) {}
    BackgroundCommand(const BackgroundCommand&) = default;

    // The record completed as failed with the text and type.
    void sendError(const Rsp& status, const std::string& message, const ErrorType& type) override;
    // The record completed.
    void sendResponse(const Response& response) override;

protected:
    // execute's road once the params are logged. A failure before the reply
    // is answered EXCEPTION; a thread that cannot start after it marks the
    // record failed instead of answering twice.
    void start(ResponseKind kind);
    virtual std::unique_ptr<BackgroundCommand> clone() const = 0;
    // The thread's work: iterate on the command's path.
    virtual void backgroundProcess() = 0;
    // "CmdDeleteResource", for the log.
    virtual const char* className() const = 0;

    User* account() const override;
    PathAccess pathAccess() const override { return PathAccess::Write; }
    // The progress table the resource layer writes to (the thread's copy
    // only).
    IMonitoredRequestTable& progress() const;

private:
    void run();
    void complete(const std::string* error, const ErrorType* type);

    const char* completion;
    std::shared_ptr<Session> sessionShare;
    std::shared_ptr<User> ownAccount;
    std::shared_ptr<IMonitoredRequestTable> progressTable;
};

}  // namespace tov_shared
