// The web backend, for tests only: the memory shell, with the pages and the page bridge served to
// a browser over 127.0.0.1. Every request must carry the per-run token (a cookie set by the entry
// address), name this server as its Host and, where a browser sends one, as its Origin. Never
// part of the release program.
#pragma once

#include <memory>
#include <string>

#include "platform/memory/shell.h"

namespace talvine::platform::web {

class WebShell final : public memory::MemoryShell {
public:
    WebShell(std::shared_ptr<memory::Journal> journal, std::filesystem::path data_dir,
             std::shared_ptr<Updater> updater);
    ~WebShell() override;

    // Starts the page server on a free port of 127.0.0.1, then runs as the memory shell does; the
    // server stops when the loop ends.
    [[nodiscard]] std::expected<int, ShellError> run(AppSpec startup, const AppHandle& app) override;
    // Records the event as the memory shell does and hands it to every subscribed page.
    [[nodiscard]] std::expected<void, ShellError> emit(std::string_view event,
                                                       const nlohmann::ordered_json& payload) override;

    // The address that sets the token and opens a page ("index.html", "overlay.html"); empty until
    // run() has started the server.
    [[nodiscard]] std::string entry_url(std::string_view page) const;

    struct Server;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<Server> m_server;
};

} // namespace talvine::platform::web
