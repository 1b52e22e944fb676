/*
 * Reduces each request to one string field of its JSON body, using the same lookup to key the
 * server's replies and to list afterwards what was asked for.
 */
#include "support/speech_endpoint.h"

#include <nlohmann/json.hpp>

namespace talvine::test {

namespace {

std::string member(const Received& request, const char* key)
{
    // With exceptions off, malformed JSON parses to a discarded value, which is no object, so it
    // too ends as an empty string.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                           : std::string();
}

} // namespace

std::string speech_input(const Received& request)
{
    return member(request, "input");
}

std::unique_ptr<HttpServer> start_speech_endpoint()
{
    return HttpServer::start(speech_input);
}

std::vector<SpeechRequest> speech_requests(const HttpServer& server)
{
    std::vector<SpeechRequest> seen;
    for (const Received& request : server.requests())
        seen.push_back({member(request, "input"), member(request, "voice")});
    return seen;
}

} // namespace talvine::test
