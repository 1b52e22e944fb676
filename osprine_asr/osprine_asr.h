// osprine_asr, the on-device speech recognition engine: 16 kHz mono samples to text with a
// streaming transducer. The stages each have their header (features, model, stream and decoding,
// vocabulary); this one is what the application includes. The loaded parts are built once and
// shared read-only (NemotronHandle); each utterance runs on a Nemotron stream of its own.
#pragma once

#include "osprine_asr/audio.h"
#include "osprine_asr/error.h"
#include "osprine_asr/execution.h"
#include "osprine_asr/model_nemotron.h"
#include "osprine_asr/nemotron.h"
#include "osprine_asr/vocab.h"
