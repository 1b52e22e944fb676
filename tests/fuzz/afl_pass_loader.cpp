// A GCC plugin that loads AFL++'s instrumentation pass (make fuzz). Debian's afl++ was built
// against one Debian revision of GCC 12.2.0, and its pass refuses every other revision, because
// the check it makes compares GCC's configure line, which names the revision. This loader is built
// against the running compiler's own plugin headers, so it makes that check against the compiler
// itself, and then tells the pass that it runs in the build it was made for. AFL_PASS is the
// pass, AFL_PASS_CONFIGURATION the configure line it was built against.
#include <gcc-plugin.h>
#include <plugin-version.h>

#include <dlfcn.h>

#include <cstdio>

int plugin_is_GPL_compatible;

int plugin_init(plugin_name_args* info, plugin_gcc_version* version)
{
    if (!plugin_default_version_check(version, &gcc_version)) {
        std::fprintf(stderr, "afl pass loader: built for another GCC than %s\n", version->basever);
        return 1;
    }
    void* pass = ::dlopen(AFL_PASS, RTLD_NOW | RTLD_GLOBAL);
    if (!pass) {
        std::fprintf(stderr, "afl pass loader: %s\n", ::dlerror());
        return 1;
    }
    using Init = int (*)(plugin_name_args*, plugin_gcc_version*);
    const auto init = reinterpret_cast<Init>(::dlsym(pass, "plugin_init"));
    if (!init) {
        std::fprintf(stderr, "afl pass loader: %s has no plugin_init\n", AFL_PASS);
        return 1;
    }
    plugin_gcc_version as_built = *version;
    as_built.configuration_arguments = AFL_PASS_CONFIGURATION;
    return init(info, &as_built);
}
