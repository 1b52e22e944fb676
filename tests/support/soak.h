// The soak: simulated days of use on the memory platform with a hand-driven clock, shared by the
// soak test and the soak benchmark. Every 5 s another application copies a new text, which the
// clipboard monitor stores and the embedding worker embeds; every 10 minutes a dictation is
// finished, stored, embedded and pasted, and a text is read aloud through the loopback speech
// endpoint; every hour a semantic search and an update check against a loopback update server;
// the purge thread runs as it does in the program. The store is a real SQLCipher file in a temp
// folder and the embedding model the tiny test model. The read-aloud task alone runs on the real
// clock, into an output that plays at once, as its playback is paced in real time. Runs once per
// process: the embedding worker keeps the first store it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace talvine::test {

// What a process holds at the end of a simulated day, once its work has settled.
struct DayMeasure {
    int day = 0;
    // glibc's bytes in use: mallinfo2's uordblks plus hblkhd (the chunks it maps on their own).
    std::uint64_t heap_bytes = 0;
    std::size_t descriptors = 0;
    std::size_t clips = 0;
    std::size_t dictations = 0;
};

struct SoakOptions {
    int days = 7;
    // Told each day's measure as soon as it is taken.
    std::function<void(const DayMeasure&)> on_day = {};
};

struct SoakResult {
    std::vector<DayMeasure> days;
    std::size_t clips_stored = 0;
    std::size_t dictations_stored = 0;
    std::size_t readings = 0;
    std::size_t searches = 0;
    std::size_t update_checks = 0;
    // Rows read back at the end whose text is not what was stored, rows missing, rows without
    // their vector, and everything else that went wrong on the way.
    std::vector<std::string> failures;
};

// Runs the soak; fails only when it cannot be set up or cannot go on.
[[nodiscard]] std::expected<SoakResult, std::string> run_soak(const SoakOptions& options);

// The growth between the end of day 1 and the end of the last day.
[[nodiscard]] double heap_growth_mb(const SoakResult& result);
[[nodiscard]] long descriptor_growth(const SoakResult& result);

} // namespace talvine::test
