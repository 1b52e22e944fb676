// Command dispatch by name.
#include "commands/dispatch.h"

namespace talvine::commands {

bool dispatch(platform::Invocation&& call)
{
    // No command is served yet; the shell answers "Command {} not found".
    (void)call;
    return false;
}

} // namespace talvine::commands
