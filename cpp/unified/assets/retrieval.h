#pragma once
// Bank retrieval with hysteresis: per frame the bank entry whose key lies
// nearest (Euclidean, each dimension scaled by `sd`, optionally after a
// centred projection), keeping the previous choice while its distance is at
// most the best distance divided by the factor.
#include <cstdint>
#include <optional>
#include <vector>

#include "unified/assets/tensor.h"

namespace orvane::unified {

// numpy's float64 sum of n contiguous values (add.reduce): pairwise blocks of
// eight above seven values, a plain running sum below.
double numpy_sum(const double* a, std::size_t n, std::ptrdiff_t stride = 1);

// The index kept for one frame: `best` is the lowest index among the smallest
// distances; `prev` stays while dist[prev] <= dist[best] / hyst.
std::int64_t hysteresis_choice(const double* dist, std::size_t n, std::optional<std::int64_t> prev, double hyst);

class Retrieval {
public:
    // bank_key N x k; proj k x p and mu k (both or neither); sd broadcast along
    // the last axis of the compared space.  ValueError / TypeError on shapes.
    Retrieval(const Tensor<double>& bank_key, const std::optional<Tensor<double>>& proj,
              const std::optional<Tensor<double>>& mu, const Tensor<double>& sd, double hyst);

    // keys T x k (C order).  Returns T indices; prev carries over.  Shape
    // errors are raised before prev changes.
    std::vector<std::int64_t> operator()(const double* keys, std::size_t T, std::size_t k);

    // The distance matrix T x N that a call would use (no state change).
    std::vector<double> distances(const double* keys, std::size_t T, std::size_t k) const;

    const Tensor<double>& Kb() const { return Kb_; }
    bool projected() const { return proj_.has_value(); }
    double hyst() const { return hyst_; }
    std::optional<std::int64_t> prev;

private:
    std::vector<double> project(const double* keys, std::size_t T, std::size_t k) const;

    Tensor<double> Kb_;  // N x D
    std::optional<Tensor<double>> proj_, mu_;
    std::vector<double> sd_;  // D values (broadcast)
    std::size_t D_ = 0, k_ = 0;
    double hyst_;
};

}  // namespace orvane::unified
