// Cloud synthesis: the speech request to the cloud service and the reading of its answer.
#include "tts/synthesis/synth.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "util/http.h"
#include "util/log.h"
#include "util/utf8.h"

namespace talvine::tts::cloud {

namespace {

constexpr std::string_view speech_path = "/v1/audio/speech";
constexpr std::size_t kept_error_chars = 200;
// One sentence's MP3 is far smaller; an answer past this is refused before it is decoded.
constexpr std::size_t max_answer_bytes = 16 * 1024 * 1024;

std::string_view kind_name(util::http::HttpError::Kind kind)
{
    using Kind = util::http::HttpError::Kind;
    // clang-format off
    switch (kind) {
    case Kind::Connect: return "Connect";
    case Kind::Timeout: return "Timeout";
    case Kind::Tls: return "Tls";
    case Kind::Aborted: return "Aborted";
    case Kind::Protocol: return "Protocol";
    case Kind::TooLarge: return "TooLarge";
    case Kind::Other: return "Other";
    }
    // clang-format on
    return "Other";
}

std::string describe(const util::http::HttpError& error)
{
    return util::str_cat(kind_name(error.kind), ": ", error.message);
}

// Compact, members in this order; text that is not UTF-8 is repaired rather than refused.
std::string speech_body(std::string_view text, std::string_view voice_id)
{
    nlohmann::ordered_json body;
    body["input"] = std::string(text);
    body["voice"] = std::string(voice_id);
    body["response_format"] = "mp3";
    body["speed"] = 1.0;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string status_text(long status)
{
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return util::str_cat(status, " ", std::string_view(reason.data(), reason.size()));
}

} // namespace

std::expected<Audio, std::string> synth(const platform::Platform& os, std::string_view text, std::string_view bearer,
                                        std::string_view voice_id, auth::BearerCache& cache)
{
    util::http::Request request;
    request.method = "POST";
    request.url = auth::cloud_base() + std::string(speech_path);
    // The token must not travel in the clear; plain http is for loopback test servers only.
    if (!util::http::is_https_or_loopback(request.url))
        return std::unexpected(util::str_cat("network: refusing to send the bearer over plain http"));
    request.headers = {{"Authorization", util::str_cat("Bearer ", bearer)}, {"Content-Type", "application/json"}};
    request.body = speech_body(text, voice_id);
    request.reach = util::http::Reach::Cloud;

    request.max_body_bytes = max_answer_bytes;

    // A failure after the status arrived is a failure of reading the body, not of the network.
    std::optional<long> answered;
    request.on_response = [&answered](long status, const auto&, const auto&) {
        answered = status;
        return true;
    };

    auto response = util::http::perform(request);
    const long status = response ? response->status : answered.value_or(0);
    if (!response && !answered)
        return std::unexpected(util::str_cat("network: ", describe(response.error())));
    if (status >= 200 && status <= 299) {
        if (!response && response.error().kind == util::http::HttpError::Kind::TooLarge)
            return std::unexpected(
                util::str_cat("read body: the answer is larger than ", max_answer_bytes >> 20, " MiB"));
        if (!response)
            return std::unexpected(util::str_cat("read body: ", describe(response.error())));
        return Audio(response->body.begin(), response->body.end());
    }

    if (status == 401)
        auth::invalidate_token(os, cache);
    const std::string body = response ? util::utf8::lossy(response->body) : std::string();
    return std::unexpected(
        util::str_cat("worker ", status_text(status), ": ", util::utf8::truncate_chars(body, kept_error_chars)));
}

} // namespace talvine::tts::cloud
