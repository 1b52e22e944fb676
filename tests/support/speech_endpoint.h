// The cloud speech endpoint, scripted on the test HTTP server by sentence. A reading asks for its
// first sentences at once, so requests are keyed by their "input", not their order of arrival:
// route(sentence, ...) scripts a sentence's reply, release(sentence) lets a held one go.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace talvine::test {

// One request as received: what to say, and in which voice.
struct SpeechRequest {
    std::string input;
    std::string voice;

    friend bool operator==(const SpeechRequest&, const SpeechRequest&) = default;
};

// The request's "input", empty when the body has none.
[[nodiscard]] std::string speech_input(const Received& request);

// Listens on a free port of 127.0.0.1, keyed by input; nullptr when that fails.
[[nodiscard]] std::unique_ptr<HttpServer> start_speech_endpoint();

// The speech requests received so far, in order of arrival.
[[nodiscard]] std::vector<SpeechRequest> speech_requests(const HttpServer& server);

} // namespace talvine::test
