#pragma once
// Tick arithmetic of the frame producer: how a float utterance buffer is cut
// into ticks, how many ticks may go out now, which tick closes the utterance,
// how the tail is padded, and the render-time estimate of chunked engines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace orvane::streaming {

inline constexpr int kSampleRateHz = 16000;
inline constexpr int kLookbackTicks = 3;
inline constexpr int kStreamFlushPadTicks = 8;
inline constexpr int kV2FlushPadTicks = 16;
inline constexpr int64_t kO2FeedSliceSamples = 25600;

// Whole ticks in a buffer of `size` samples.
int64_t whole_ticks(int64_t size, int64_t spt);

// Ticks that may go out while the utterance goes on: the last kLookbackTicks
// whole ticks are held back for the audio that follows them.
int64_t ready_total(int64_t size, int64_t spt);

// Raised where a caller asks for the tail of a resized stream without saying
// how long the utterance is: a programming error, not a runtime condition.
struct MissingTailTotal : std::logic_error {
    MissingTailTotal() : std::logic_error("a resized tail needs tail_total") {}
};

// Ticks to emit in one call. `pulls`: the pictures are pulled from the engine
// (native-size and version-2 streams), so no more than the `ticks_available`
// it has ready; otherwise each tick is composed from the buffer on demand.
int64_t n_to_emit(bool pulls, bool eos_padding, std::optional<int64_t> tail_total, int64_t size,
                  int64_t spt, int64_t ticks_emitted, int64_t ticks_available);

// Whether the k-th tick of a call (tick index `tick_idx`) closes the utterance:
// pulled, the last of the call; composed, the utterance's last tick.
bool last_tick_flag(bool pulls, bool mark_last, bool eos_padding, int64_t k, int64_t n,
                    int64_t tick_idx, std::optional<int64_t> tail_total);

// The audio of tick `tick_idx`: the buffer's samples of that tick, zero-filled
// to `spt`, clipped to [-1, 1], scaled by `full_scale` and truncated to int16.
void tick_audio(const float* buf, int64_t size, int64_t tick_idx, int64_t spt, float full_scale,
                int16_t* out);

// int16 samples appended to a float buffer, each divided by `full_scale`.
void i16_to_f32(const int16_t* in, int64_t n, float full_scale, float* out);

// float samples times `full_scale`, truncated toward zero (no clipping; the
// range limits only keep an out-of-range value from being undefined).
void f32_to_i16(const float* in, int64_t n, float full_scale, int16_t* out);

// A chunked engine gets at most kO2FeedSliceSamples new samples per push.
bool needs_slice(int64_t size, int64_t pushed);

// Native-size streams without a clock send an idle frame only when every
// whole tick of the buffer has gone out (always so between utterances) and
// none of the frames made before it is still `held` on its way to the
// output queue, which the idle frame would overtake.
bool idle_allowed(int64_t size, int64_t spt, int64_t ticks_emitted, int64_t held = 0);

struct TailPlan {
    int64_t total_audio_ticks = 0;  // a last partial tick counts
    int64_t remaining = 0;          // ticks not yet emitted, at least 0
    int64_t pad = 0;                // silent ticks appended behind the audio
    int64_t target_len = 0;         // samples the padded buffer holds at least
};
TailPlan plan_tail(int64_t size, int64_t spt, int64_t ticks_emitted, bool native, bool v2);

// Render time of the pushes after which a chunked engine had new pictures:
// the first of an utterance, then a moving estimate of the later ones.
struct PushTiming {
    std::optional<double> r0;
    std::optional<double> steady;
    void record(double dur);
};

}  // namespace orvane::streaming
