/*
 * Loads host.json and host.npz members into a PackData in stages. open parses host.json and checks
 * the trunk rule, load_arrays reads the settings integers and typed array copies, load_flow reads
 * the flow columns, and locate_renderer_graphs resolves graph file paths. The parsed j is kept
 * after open because the later stages read their settings from it, so they depend on open having
 * run first. The helpers give JSON lookups Python's KeyError and TypeError messages.
 */
#include "unified/assets/pack.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/json_bounded.h"
#include "unified/errors.h"
#include "unified/assets/trunk.h"

namespace orvane::unified {

Json read_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Uses errno when the failed open set it, and falls back to ENOENT otherwise.
    if (!in) throw FileError(errno ? errno : ENOENT, path);
    std::stringstream ss;
    ss << in.rdbuf();
    // A stream error during the read is reported with errno, or EIO when errno is zero.
    if (in.bad()) throw FileError(errno ? errno : EIO, path);
    try {
        return parse_json_bounded<Json>(ss.str());
    } catch (const nlohmann::json::parse_error& e) {
        // A JSON syntax error and the depth limit both come out as ValueError naming the file.
        throw ValueError(path + ": not JSON: " + e.what());
    } catch (const JsonTooDeep& e) {
        throw ValueError(path + ": not JSON: " + e.what());
    }
}

std::string path_join(const std::string& root, const std::string& name) {
    // An absolute name is used unchanged: ("pack", "/g.onnx") gives "/g.onnx", ("pack", "g.onnx")
    // gives "pack/g.onnx", and ("pack/", "g.onnx") gives "pack/g.onnx" with no doubled slash.
    if (!name.empty() && name[0] == '/') return name;
    if (root.empty() || root.back() == '/') return root + name;
    return root + "/" + name;
}

const Json& require(const Json& obj, const std::string& key) {
    // A non-object gives a TypeError naming its actual type before any key is searched for.
    if (!obj.is_object())
        throw TypeError(std::string("expected a JSON object holding '") + key + "', got " +
                        pyrules::type_name(obj.type()));
    auto it = obj.find(key);
    if (it == obj.end()) throw KeyError(key);
    return *it;
}

std::string graph_path(const std::string& root, const Json& j, const std::string& role) {
    const Json& name = require(require(j, "graphs"), role);
    if (!name.is_string())
        throw TypeError(std::string("graph file name of '") + role + "' must be text, not '" +
                        pyrules::type_name(name.type()) + "'");
    return path_join(root, name.get<std::string>());
}

void check_trunk(const Json& j) {
    if (!j.is_object())
        throw TypeError(std::string("host.json must hold an object, not ") + pyrules::type_name(j.type()));
    auto it = j.find("trunk_crop_r");
    // A missing key and an explicit null both mean no crop R.
    const bool none = it == j.end() || it->is_null();
    // R is required even when there is no crop R, and it is parsed before the crop value, so a bad
    // R is the error reported first.
    const Json& R = require(j, "R");
    const long long host_r = pyrules::int_of(R);
    std::optional<long long> crop;
    if (!none) crop = pyrules::int_of(*it);
    if (!trunk_exact(crop, NumArg::of_int(host_r), std::nullopt)) {
        // The message shows None for a missing crop and otherwise the crop's Python text.
        throw ValueError("shared set: trunk crop R " + (none ? std::string("None") : pyrules::str(*it)) +
                         " is not exact at host R " + pyrules::str(R));
    }
}

std::shared_ptr<PackData> PackData::open(const std::string& root) {
    auto p = std::make_shared<PackData>();
    p->root = root;
    p->j = read_json_file(path_join(root, "host.json"));
    check_trunk(p->j);
    return p;
}

void PackData::load_arrays(const MemberLookup& member) {
    R = pyrules::int_of(require(j, "R"));
    F = pyrules::int_of(require(j, "det_F"));
    W_TOK = pyrules::int_of(require(j, "det_window"));
    det_dims = convert<std::int64_t>(member("det_dims"));
    DRV = convert<std::int64_t>(member("DRV"));
    EYE4 = convert<std::int64_t>(member("EYE4"));
    DRIVEN = convert<std::int64_t>(member("DRIVEN"));
    RKEY = convert<std::int64_t>(member("RKEY"));
    EYE_DIMS = convert<std::int64_t>(member("EYE_DIMS"));
    base69 = convert<double>(member("base69"));
    W = convert<double>(member("W"));
    {
        // All three members are read into locals before any is assigned, so a missing member
        // leaves P, d and c unchanged together.
        auto p = convert<double>(member("P"));
        auto dd = convert<double>(member("d"));
        auto cc = convert<double>(member("c"));
        P = std::move(p), d = std::move(dd), c = std::move(cc);
    }
    {
        auto mu = convert<float>(member("pca_mu"));
        auto v = convert<float>(member("pca_V"));
        pca_mu = std::move(mu), pca_V = std::move(v);
    }
    // Only the presence of "head" is required here; its value is not read.
    require(j, "head");
    const long long n = pyrules::int_of(require(j, "st_n"));
    // Clearing first keeps a repeated call from appending a second set of layers.
    stw.clear();
    // Layer i reads members "st_w<i>" and "st_b<i>", for example st_w0 and st_b0.
    for (long long i = 0; i < n; ++i) {
        auto w = convert<float>(member("st_w" + std::to_string(i)));
        auto b = convert<float>(member("st_b" + std::to_string(i)));
        stw.emplace_back(std::move(w), std::move(b));
    }
}

void PackData::load_flow(const MemberLookup& member) {
    flow_dims = convert<std::int64_t>(member("det_flow_dims"));
}

void PackData::locate_renderer_graphs() {
    auto it = j.find("det_flow_D");
    // A missing det_flow_D counts as 0.
    flow_D = it == j.end() ? 0 : pyrules::int_of(*it);
    // Paths are only resolved here; a missing role throws KeyError.
    motion_path = graph("motion");
    lite_path = graph("lite");
}

}  // namespace orvane::unified
