// The PulseAudio test server of the read-aloud tests, built into this executable too, so the
// microphone tests run against the same harness instead of a second one.
#include "../../tts/pulse_server.cpp"
