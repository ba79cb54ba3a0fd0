// The records that the nanobind and pybind11 peers bind: the same fields and value semantics as
// the module's own records (u32/u64 fields, f32 scores, rows held by value, an owned byte buffer,
// a str-to-str map). Benchmark-only; never shipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peer {

struct ResidueRef {
    std::uint32_t entity_id = 0;
    std::uint32_t residue_index = 0;
};

struct DispatchContext {
    std::optional<std::uint32_t> focused_entity_id;
    std::vector<ResidueRef> selection;
    std::vector<ResidueRef> designable;
};

struct ResidueTermScores {
    struct Residue {
        std::uint64_t entity_id = 0;
        std::uint32_t residue_index = 0;
    };
    std::optional<Residue> residue;
    std::vector<float> terms;

    std::optional<std::uint64_t> entity_id() const {
        return residue ? std::optional<std::uint64_t>(residue->entity_id) : std::nullopt;
    }
    std::optional<std::uint32_t> residue_index() const {
        return residue ? std::optional<std::uint32_t>(residue->residue_index) : std::nullopt;
    }
};

struct BonusContribution {
    std::string kind;
    float value = 0.0f;
};

struct ScoreReport {
    std::vector<std::string> term_names;
    std::vector<float> whole_pose_terms;
    std::vector<ResidueTermScores> per_residue_terms;
    std::vector<BonusContribution> bonus_breakdown;
};

// Only the two states the benchmark builds; the others would add fields, not cost.
struct PollOutcome {
    enum class Kind { final_, error } kind = Kind::final_;
    std::optional<std::string> assembly;
    std::optional<ScoreReport> score;
    std::string code;
    std::string message;
    std::map<std::string, std::string> details;

    static PollOutcome final_(std::string assembly, std::optional<ScoreReport> score) {
        PollOutcome outcome;
        outcome.assembly = std::move(assembly);
        outcome.score = std::move(score);
        return outcome;
    }
    static PollOutcome error(std::string code, std::string message,
                             std::map<std::string, std::string> details) {
        PollOutcome outcome;
        outcome.kind = Kind::error;
        outcome.code = std::move(code);
        outcome.message = std::move(message);
        outcome.details = std::move(details);
        return outcome;
    }
    const char* kind_name() const { return kind == Kind::final_ ? "final" : "error"; }
};

}  // namespace peer
