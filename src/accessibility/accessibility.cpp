// Opening the accessibility settings through the OS layer.
#include "accessibility/accessibility.h"

namespace talvine::accessibility {

void open_settings(const platform::AppHandle& app)
{
    if (app->accessibility)
        app->accessibility->open_settings();
}

} // namespace talvine::accessibility
