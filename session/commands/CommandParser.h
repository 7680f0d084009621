// The dispatcher: builds the handler of a command's code and runs it on the
// session's control-handler thread. A command gets its handler from one
// table (CommandParser.cpp): a new command is one handler class and one
// entry there. Codes without an entry answer INVALID_COMMAND "Unknown
// command"; the editing codes (10 to 15) first pass checkWritable.
#pragma once

#include <memory>

#include "shared/lightAPI/Command.h"

namespace tov_shared {

class CommandHandler;
class Session;

// Times and dispatches one command; a handler's escaping exception passes
// on (and ends the session).
void processCommand(Session* session, const Command& command);
void dispatchCommand(Session* session, const Command& command);
// True when editing is allowed; otherwise replies EXCEPTION "Invalid
// command for read-only environment" and returns false.
bool checkWritable(Session* session, const Command& command);

// The handler for the command's code, or null when the code has none.
std::unique_ptr<CommandHandler> parseCommand(Session* session, const Command& command);
// Whether the code is one of the editing commands.
bool isEditingCode(int32_t code);

}  // namespace tov_shared
