#pragma once
// Detail motion of the face, one motion token (C frames) at a time.  The det
// graph sees a right-aligned window of the last W tokens' audio features and
// of the sampler's own normalised outputs for the tokens before them, so every
// earlier output sits one slot after its own token.  Optional flow columns
// come from a second graph driven by the det graph's hidden output and a
// flow-noise vector (seeded, or replayed from a recording).
//
// The graphs run in the caller's inference runtime (DetGraphs); this class
// owns the windows, the noise and the arithmetic around them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "unified/constants.h"
#include "unified/assets/random_source.h"
#include "unified/assets/size_limits.h"

namespace orvane::unified {

inline constexpr std::size_t kFrameFeatures = 3 * 768;   // feature values per frame
inline constexpr std::size_t kTokenFeatures = std::size_t(C) * kFrameFeatures;

// What the sampler reads of the pack at every step (the pack may be changed
// between steps, so nothing here is cached).
struct DetSettings {
    std::int64_t W = 0;  // tokens in the window
    std::int64_t F = 0;  // values per row
    std::vector<std::int64_t> det_dims, flow_dims;
    std::int64_t flow_D = 0;
    bool has_flow = false;
};

// The det graph's inputs, C-ordered: feat 1 x W*C x 3 x 768, hist 1 x W x C*F,
// valid and tokv 1 x W (0 or 1).
struct DetInputs {
    std::int64_t W = 0, F = 0;
    std::vector<float> feat, hist;
    std::vector<std::uint8_t> valid, tokv;
};

class DetGraphs {
public:
    virtual ~DetGraphs() = default;
    virtual DetSettings settings() = 0;
    // Runs "det" and keeps its hidden output for run_flow; `xo` receives the
    // first element of the first output as C x nd float32 values.
    virtual void run_det(const DetInputs& in, std::size_t nd, std::vector<float>& xo) = 0;
    // Runs "det_flow" on the kept hidden output and `x0` (flow_D values);
    // `rows` receives its first C rows of nf values.
    virtual void run_flow(const float* x0, std::size_t flow_D, std::size_t nf, std::vector<float>& rows) = 0;
};

// Recorded flow-noise vectors, consumed from the front.  take() throws
// IndexError when none is left.
class FlowTape {
public:
    virtual ~FlowTape() = default;
    virtual void take(float* out, std::size_t n) = 0;
};

// A per-column statistic as stored.  `wide`: float32 arithmetic with it is
// promoted to float64 (numpy's rule for the stored element type).
struct ColumnStat {
    std::vector<double> v;  // F values, or one broadcast over all columns
    bool wide = false;
};

// De-standardised rows: C x F values, float64 when `wide`, else float32
// values held exactly in doubles.
struct DetRows {
    std::size_t F = 0;
    bool wide = false;
    std::vector<double> v;
};

class DetailMotion {
public:
    // `rec` may be null: the flow noise then comes from `rng`.
    DetailMotion(ColumnStat mu, ColumnStat sd, std::unique_ptr<RandomSource> rng, std::unique_ptr<FlowTape> rec);

    // One token: `feat4` holds kTokenFeatures float32 values.
    DetRows step(DetGraphs& g, const float* feat4);

    // The next flow-noise vector of n values: the front of the recording, or
    // one float64 standard-normal draw of size n rounded to float32.
    void x0(float* out, std::size_t n);

    const std::deque<std::vector<float>>& feats() const { return feats_; }
    const std::deque<std::vector<float>>& hist() const { return hist_; }
    bool recorded() const { return rec_ != nullptr; }
    RandomSource& rng() { return *rng_; }

    // The window inputs for the current `feats_` and `hist_` (steps 2 to 6).
    void build_inputs(std::int64_t W, std::int64_t F, DetInputs& in) const;

private:
    ColumnStat mu_, sd_;
    std::unique_ptr<RandomSource> rng_;
    std::unique_ptr<FlowTape> rec_;
    std::deque<std::vector<float>> feats_, hist_;
    DetInputs in_;
    std::vector<float> xo_, flow_, x0_;
    std::vector<double> draw_;
};

// ValueError for a window, row width, column list or flow-noise width beyond
// what any detail model has (nothing is allocated for them before this).
void check_det_sizes(const DetSettings& s);

// ValueError when a statistic holds neither F values nor one.
void check_stat(const ColumnStat& s, std::size_t F);

// The pack's arrays against its settings, for refusing a pack at the start of
// a stream rather than at its first token: statistics of F values (or one),
// det and flow columns within the F of a row (IndexError otherwise).
void check_det_arrays(const DetSettings& s, const ColumnStat& mu, const ColumnStat& sd);

// The inputs of the det graph (and of the flow graph when the pack has one)
// that the settings size, for settings that passed check_det_sizes: for
// comparing with what the graph files declare.
std::vector<GraphInput> det_graph_inputs(const DetSettings& s);

// A column index as numpy reads it (negative counts from the end); IndexError
// outside [-F, F).
std::size_t column_index(std::int64_t i, std::int64_t F);

}  // namespace orvane::unified
