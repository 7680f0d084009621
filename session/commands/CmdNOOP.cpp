#include "session/commands/CmdNOOP.h"

namespace tov_shared {

void CmdNOOP::execute() { sendResponse(Response(OK, command.getRequestID())); }

}  // namespace tov_shared
