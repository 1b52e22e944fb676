// The read-aloud fixture.
#include "reader.h"

#include "auth/auth.h"
#include "platform/events.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "support/tone.h"
#include "tts/codec/wav.h"
#include "tts/reading/session.h"

namespace talvine::test {

std::string tone_body(double seconds, double hz)
{
    const auto wav = tts::local::samples_to_wav(sine(hz, tone_rate, 1, seconds), tone_rate);
    return std::string(wav.begin(), wav.end());
}

std::string state_line(const nlohmann::ordered_json& payload)
{
    // For the state Playing with index 1, total 3 and text "Two." this gives "Playing 1/3 Two.".
    // An empty text still leaves the separating space, which is why the tests expect "Idle 0/0 "
    // with a blank at the end. at() throws when a field is missing.
    return util::str_cat(payload.at("state").get<std::string>(), " ", payload.at("sentence_index").get<std::size_t>(),
                         "/", payload.at("sentence_total").get<std::size_t>(), " ",
                         payload.at("current_text").get<std::string>());
}

void ReaderTest::SetUp()
{
    server = test::start_speech_endpoint();
    ASSERT_NE(server, nullptr);
    // Set before a task can start, so that sentences are requested from the loopback endpoint.
    // TearDown has to take it back, since it would outlive this fixture.
    auth::override_cloud_base(server->base());
}

void ReaderTest::TearDown()
{
    // Empty when the test never called start_task. The result of the send is dropped because the
    // task may already have ended.
    if (m_commands) {
        (void)m_commands->send(tts::cmd::Stop{});
        // The sender goes before the join, so that the task finds its channel closed; joining
        // first would wait on a task whose channel is still open.
        m_commands.reset();
    }
    if (m_task.joinable())
        m_task.join();
    player.reset();
    auth::override_cloud_base(std::nullopt);
}

void ReaderTest::start_task(std::optional<std::string> bearer, tts::OnDeviceEngineSource on_device)
{
    auto created = tts::playback::AudioPlayer::create(memory.app->audio_output, util::system_clock());
    ASSERT_OK(created);
    player = *created;
    auto [sender, receiver] = util::channel<tts::Cmd>();
    m_commands.emplace(std::move(sender));
    auto provider = std::make_shared<const tts::BearerProvider>([bearer] { return bearer; });
    m_task = std::jthread([app = memory.app, player = *player, provider, receiver = std::move(receiver),
                           on_device = std::move(on_device)]() mutable {
        tts::run(app, std::move(player), std::move(provider), std::move(receiver), std::move(on_device));
    });
}

void ReaderTest::send(tts::Cmd command)
{
    ASSERT_TRUE(m_commands);
    ASSERT_OK(m_commands->send(std::move(command)));
}

void ReaderTest::answer_all(const std::string& text, double seconds, bool hold)
{
    // Split by the function the readings are split by, so that the routes carry the same sentence
    // texts.
    for (const auto& sentence : tts::split_sentences(text))
        server->route(sentence, {test::Reply{.body = tone_body(seconds), .hold = hold}});
}

void ReaderTest::read_aloud(const std::vector<std::pair<std::string, test::Reply>>& sentences)
{
    std::string text;
    for (const auto& [sentence, reply] : sentences) {
        server->route(sentence, {reply});
        // The space after each sentence lets the splitter end a piece there: "One." and "Two."
        // become "One. Two. ".
        text += sentence + " ";
    }
    start_task();
    send(tts::cmd::Speak{text});
}

std::vector<std::string> ReaderTest::states() const
{
    std::vector<std::string> lines;
    for (const auto& event : memory.shell->emitted()) {
        if (event.event == platform::events::tts_state)
            lines.push_back(state_line(event.payload));
    }
    return lines;
}

bool ReaderTest::wait_for_state(const std::string& state, std::chrono::milliseconds limit) const
{
    return eventually(
        [&] {
            const auto seen = states();
            // The whole history is searched, so a state already passed counts. For one that
            // repeats, such as the closing "Idle 0/0 ", wait for a count instead.
            return std::find(seen.begin(), seen.end(), state) != seen.end();
        },
        limit);
}

bool ReaderTest::wait_for_states(std::size_t count, std::chrono::milliseconds limit) const
{
    return eventually([&] { return states().size() >= count; }, limit);
}

std::shared_ptr<platform::memory::MemoryAudioSink> ReaderTest::sink() const
{
    const auto sinks = memory.audio_output->sinks();
    // Null until the audio thread has opened a sink, so appended() reads 0 before then.
    return sinks.empty() ? nullptr : sinks.front();
}

std::size_t ReaderTest::appended() const
{
    const auto opened = sink();
    return opened ? opened->appended().size() : 0;
}

} // namespace talvine::test
