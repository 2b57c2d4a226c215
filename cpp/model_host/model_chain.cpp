/*
 * Stores the chain's canon latent only when it holds exactly LATENT_VALUES floats; for any other
 * size it throws and keeps the previous canon.
 */
#include "model_host/model_chain.h"

#include <stdexcept>

namespace orvane::model_host {

void ModelChain::set_canon(std::vector<float> canon) {
    if (canon.size() != LATENT_VALUES)
        throw std::invalid_argument("cannot reshape canon latent of " + std::to_string(canon.size()) +
                                    " values into shape (16, 4680)");
    canon_ = std::move(canon);
}

}  // namespace orvane::model_host
