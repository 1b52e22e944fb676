// The single entry for the commands that pages invoke.
#pragma once

#include "platform/shell.h"

namespace talvine::commands {

// Serves a command it knows and answers through the invocation's responder; answers false for
// any other name, which the shell rejects as not found.
bool dispatch(platform::Invocation&& call);

} // namespace talvine::commands
