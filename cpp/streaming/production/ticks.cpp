/*
 * Cuts a float utterance buffer into ticks of spt samples, deciding how many may go out per call,
 * which one closes the utterance and how much silence pads the tail. It also converts samples
 * between int16 and float and smooths push render times.
 */
#include "streaming/production/ticks.h"

#include <algorithm>
#include <limits>

namespace orvane::streaming {

int64_t whole_ticks(int64_t size, int64_t spt) { return spt > 0 ? size / spt : 0; }

int64_t ready_total(int64_t size, int64_t spt) {
    // With spt 640 and size 3000, 4 whole ticks less 3 held back leaves 1.
    return std::max<int64_t>(whole_ticks(size, spt) - kLookbackTicks, 0);
}

int64_t n_to_emit(bool pulls, bool eos_padding, std::optional<int64_t> tail_total, int64_t size,
                  int64_t spt, int64_t ticks_emitted, int64_t ticks_available) {
    if (pulls) {
        // Pulled ticks are capped by what the engine has ready, and never go below zero.
        if (!eos_padding) return std::min(ticks_available, std::max<int64_t>(ready_total(size, spt) - ticks_emitted, 0));
        if (tail_total) return std::min(ticks_available, std::max<int64_t>(*tail_total - ticks_emitted, 0));
        return ticks_available;
    }
    if (!eos_padding) return ready_total(size, spt) - ticks_emitted;
    if (!tail_total) throw MissingTailTotal();
    return *tail_total - ticks_emitted;
}

bool last_tick_flag(bool pulls, bool mark_last, bool eos_padding, int64_t k, int64_t n,
                    int64_t tick_idx, std::optional<int64_t> tail_total) {
    if (!mark_last || !eos_padding) return false;
    // When pulled, the last tick of this call closes the utterance.
    if (pulls) return k == n - 1;
    return tail_total && tick_idx == *tail_total - 1;
}

void tick_audio(const float* buf, int64_t size, int64_t tick_idx, int64_t spt, float full_scale,
                int16_t* out) {
    // A tick that lies wholly outside the buffer (its start not even
    // representable included) carries silence.
    int64_t start = 0;
    // An overflowing start or one past the end yields silence; with spt 640, size 1000 and tick 1,
    // samples 640 to 999 are taken, then zeros.
    const bool outside = __builtin_mul_overflow(tick_idx, spt, &start) || start >= size;
    for (int64_t i = 0; i < spt; ++i) {
        float v = 0.0f;
        if (!outside && start + i >= 0 && start + i < size) v = buf[start + i];
        v = std::clamp(v, -1.0f, 1.0f);  // a NaN stays NaN and is caught below
        v = v * full_scale;
        // v == v is false only for NaN, which is written as 0.
        out[i] = (v == v) ? static_cast<int16_t>(v) : int16_t{0};
    }
}

void i16_to_f32(const int16_t* in, int64_t n, float full_scale, float* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) / full_scale;
}

void f32_to_i16(const float* in, int64_t n, float full_scale, int16_t* out) {
    constexpr float lo = std::numeric_limits<int16_t>::min(), hi = std::numeric_limits<int16_t>::max();
    for (int64_t i = 0; i < n; ++i) {
        const float v = in[i] * full_scale;
        out[i] = (v == v) ? static_cast<int16_t>(std::clamp(v, lo, hi)) : int16_t{0};
    }
}

// With size 40000 and pushed 10000, 30000 new samples exceed 25600, so the push is sliced.
bool needs_slice(int64_t size, int64_t pushed) { return size - pushed > kO2FeedSliceSamples; }

bool idle_allowed(int64_t size, int64_t spt, int64_t ticks_emitted, int64_t held) {
    return held <= 0 && whole_ticks(size, spt) <= ticks_emitted;
}

TailPlan plan_tail(int64_t size, int64_t spt, int64_t ticks_emitted, bool native, bool v2) {
    TailPlan p;
    // A partial tick counts: size 1000 with spt 640 gives 2; with 2 emitted and pad 8, target_len
    // is 10 x 640 = 6400.
    p.total_audio_ticks = whole_ticks(size, spt) + ((spt > 0 && size % spt) ? 1 : 0);
    p.remaining = std::max<int64_t>(p.total_audio_ticks - ticks_emitted, 0);
    p.pad = native ? kStreamFlushPadTicks : kLookbackTicks;
    // Version-2 engines get at least 16 silent ticks.
    if (v2) p.pad = std::max<int64_t>(p.pad, kV2FlushPadTicks);
    p.target_len = (ticks_emitted + p.remaining + p.pad) * spt;
    return p;
}

void PushTiming::record(double dur) {
    if (!r0) {
        r0 = dur;
    } else if (!steady) {
        steady = dur;
    } else {
        // A moving average weighting the new push by 0.3: steady 0.4 and dur 0.6 give 0.46.
        steady = 0.7 * *steady + 0.3 * dur;
    }
}

}  // namespace orvane::streaming
