// The real core on the memory platform, its pages served to a browser by the web backend, for the
// page tests and the page benchmark. The test drives it through standard input, one JSON object a
// line, and reads one answer line per request on standard output:
//   {"op":"copy","text":...}          another application copies a text
//   {"op":"emit","event":...,"payload":...}   the core broadcasts an event
//   {"op":"show"}                     the main window is shown (window:shown)
//   {"op":"seed","count":N}           N text clips are stored directly
//   {"op":"pasteboard"}               how many writes the pasteboard has seen
// End of input ends the program with status 0.
//
//   talvine_web_host --data DIR --url-file FILE [--model-host URL]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "extensions/registry.h"
#include "panel/main_panel.h"
#include "platform/memory/platform.h"
#include "platform/web/web_shell.h"
#include "util/log.h"

namespace {

using namespace talvine;
using Json = nlohmann::json;

struct Options {
    std::filesystem::path data;
    std::filesystem::path url_file;
    std::optional<std::string> model_host;
};

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--data")
            options.data = argv[i + 1];
        else if (flag == "--url-file")
            options.url_file = argv[i + 1];
        else if (flag == "--model-host")
            options.model_host = argv[i + 1];
        else
            return std::nullopt;
    }
    if (argc % 2 == 0 || options.data.empty() || options.url_file.empty())
        return std::nullopt;
    return options;
}

void answer(const Json& reply)
{
    std::cout << reply.dump() << std::endl;
}

Json seed(const platform::AppHandle& app, int count)
{
    auto state = app->shell->state().get<AppState>();
    if (!state)
        return {{"error", "no state"}};
    for (int i = 0; i < count; ++i) {
        auto stored = state->store->insert_clip(util::str_cat("seeded clip number ", i, " about the quick brown fox"),
                                                std::nullopt, std::nullopt);
        if (!stored)
            return {{"error", stored.error().text()}};
    }
    return {{"ok", count}};
}

void serve_requests(const platform::memory::MemoryPlatform& memory, platform::web::WebShell& shell,
                    const Options& options)
{
    if (!shell.wait_until_running(std::chrono::seconds(60))) {
        std::cerr << "[web] the core never started\n";
        shell.exit(1);
        return;
    }
    {
        std::ofstream out(options.url_file, std::ios::trunc);
        std::filesystem::permissions(options.url_file,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        out << shell.entry_url("index.html") << "\n" << shell.entry_url("overlay.html") << "\n";
    }
    answer({{"ready", true}});
    std::string line;
    while (std::getline(std::cin, line)) {
        const Json request = Json::parse(line, nullptr, false);
        const std::string op = request.is_object() ? request.value("op", "") : "";
        if (op == "copy") {
            memory.pasteboard->copy_from_other_app(request.value("text", ""));
            answer({{"ok", op}});
        } else if (op == "emit") {
            const auto sent =
                shell.emit(request.value("event", ""), nlohmann::ordered_json(request.value("payload", Json())));
            answer(sent ? Json{{"ok", op}} : Json{{"error", sent.error().message}});
        } else if (op == "show") {
            shell.run_on_main([app = memory.app] { panel::show_main_window(app); });
            answer({{"ok", op}});
        } else if (op == "pasteboard") {
            answer({{"ok", op}, {"writes", memory.pasteboard->writes().size()}});
        } else if (op == "seed") {
            answer(seed(memory.app, request.value("count", 0)));
        } else {
            answer({{"error", "unknown op"}});
        }
    }
    shell.exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: talvine_web_host --data DIR --url-file FILE [--model-host URL]\n";
        return 2;
    }
    if (options->model_host)
        extensions::set_model_sources_for_testing({*options->model_host, *options->model_host});
    std::shared_ptr<platform::web::WebShell> shell;
    auto memory = platform::memory::make_memory_platform({
        .data_dir = options->data,
        .make_shell =
            [&shell](std::shared_ptr<platform::memory::Journal> journal, std::filesystem::path dir,
                     std::shared_ptr<platform::Updater> updater) {
                shell =
                    std::make_shared<platform::web::WebShell>(std::move(journal), std::move(dir), std::move(updater));
                return shell;
            },
    });
    std::thread requests([&] { serve_requests(memory, *shell, *options); });
    requests.detach();
    const int status = run(memory.app);
    // Workers end with the process: static destructors must not run under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
