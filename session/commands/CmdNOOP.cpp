/*
 * Answers directly, without iterate, since the command names no path.
 */
#include "session/commands/CmdNOOP.h"

namespace tov_shared {

void CmdNOOP::execute() { sendDirect(Response(OK, command.getRequestID())); }

}  // namespace tov_shared
