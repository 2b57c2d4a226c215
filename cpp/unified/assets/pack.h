#pragma once
// The asset pack's settings and arrays: host.json read and checked (the trunk
// rule first of all), the typed copies of host.npz members, the stitching
// layers and the graph paths.  The ONNX sessions, the archive reader and the
// blink-model parameters live with the bindings; they call the steps below in
// the pack's loading order.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "unified/assets/settings_json.h"
#include "unified/assets/tensor.h"

namespace orvane::unified {

// Reads and parses a JSON file; FileError when it cannot be read, ValueError
// when it is not JSON.
Json read_json_file(const std::string& path);

// os.path.join for two parts: an absolute `name` is used unchanged.
std::string path_join(const std::string& root, const std::string& name);

// The pack directory joined with the file name that j["graphs"] gives for
// `role`; KeyError("graphs") / KeyError(role) when absent.
std::string graph_path(const std::string& root, const Json& j, const std::string& role);

// The trunk rule of host.json: ValueError "shared set: trunk crop R ... is not
// exact at host R ..." when the trunk was made for another R.
void check_trunk(const Json& j);

// Looks up an archive member by name; throws KeyError(name) when absent.
using MemberLookup = std::function<ArrayView(const std::string&)>;

// Looks up a required key; KeyError(key) when absent.
const Json& require(const Json& obj, const std::string& key);

struct PackData {
    std::string root;
    Json j;
    long long R = 0, F = 0, W_TOK = 0;
    Tensor<std::int64_t> det_dims, DRV, EYE4, DRIVEN, RKEY, EYE_DIMS;
    Tensor<double> base69, W, P, d, c;
    Tensor<float> pca_mu, pca_V;
    std::vector<std::pair<Tensor<float>, Tensor<float>>> stw;  // (weight, bias) per layer
    Tensor<std::int64_t> flow_dims;
    long long flow_D = 0;
    std::string motion_path, lite_path;

    // host.json parsed and the trunk rule checked (loading steps 1-3).
    static std::shared_ptr<PackData> open(const std::string& root);
    // Settings integers, typed copies and stitching layers (steps 5-10).
    void load_arrays(const MemberLookup& member);
    // Flow columns and their noise width (steps 14 and 16).
    void load_flow(const MemberLookup& member);
    // Whether the pack has a flow graph: flow columns listed.
    bool has_flow() const { return !flow_dims.shape.empty() && flow_dims.shape[0] > 0; }
    // The renderer's two graph paths, located but not opened (step 17).
    void locate_renderer_graphs();
    std::string graph(const std::string& role) const { return graph_path(root, j, role); }
};

}  // namespace orvane::unified
