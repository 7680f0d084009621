// The commands that answer at once without resolving a path: the device
// password check and change, network credentials, and the search start and
// update. Each builds its reply itself; a standard exception becomes status
// EXCEPTION with its text. Passwords never reach the log.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdGetAuthenticate : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

class CmdSetPassword : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

class CmdGetResourceAuthorize : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

class CmdSearchStart : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

class CmdSearchUpdate : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

}  // namespace tov_shared
