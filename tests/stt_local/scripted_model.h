// The scripted transducer of tests/osprine/make_transducer.py as an on-device provider's download,
// served from a loopback host.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extensions/manifest.h"
#include "osprine/transducer_fixture.h"
#include "support/http_server.h"

namespace talvine::test {

// One 560 ms chunk at 16 kHz, as the microphone gives it at 48 kHz.
inline constexpr std::size_t chunk_frames = 3 * 8960;

inline const std::vector<std::string> model_files = {"encoder.onnx", "decoder_joint.onnx", "tokenizer.model"};

// A server with the scripted model's files under /stt-en/.
inline std::unique_ptr<HttpServer> serve_scripted_model()
{
    auto models = HttpServer::start();
    if (!models) {
        ADD_FAILURE() << "the model host did not start";
        return models;
    }
    for (const std::string& file : model_files)
        models->route("/stt-en/" + file, {Reply{.body = file_bytes(fixture("scripted") / file)}});
    return models;
}

inline extensions::manifest::ProviderDef scripted_provider(const HttpServer& models)
{
    return extensions::manifest::ProviderDef{.capability = "stt",
                                             .id = "stt-local-en",
                                             .runtime = "asr-transducer",
                                             .privacy = extensions::manifest::Privacy::Local,
                                             .download =
                                                 extensions::manifest::DownloadSpec{.source = "url",
                                                                                    .dir = "stt-en",
                                                                                    .base_url = models.url("/stt-en"),
                                                                                    .files = model_files}};
}

} // namespace talvine::test
