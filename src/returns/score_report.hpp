// python::PyScoreReport, the record behind the Python class ScoreReport, and the two conversions
// between a ScoreReport object and its mirror record that PollOutcome uses for its score.
#pragma once

#include "binding/rules/instance_rule.hpp"
#include "shell/class_def.hpp"
#include "vanzel_plugin_sdk/score_report.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace python {

struct PyScoreReport {
    proto::plugin::ScoreReport mirror;
};

extern const shell::ClassDef score_report_class;

}  // namespace python

template <>
struct shell::ClassOf<python::PyScoreReport> {
    static constexpr ClassId id = ClassId::ScoreReport;
};

namespace python {

// Conversion to the mirror record: a ScoreReport instance (else the cast error naming
// ScoreReport) deep-copied under a shared read. A binding rule, so it can name a parameter.
using ScoreReportMirrorRule = binding::InstanceRule<PyScoreReport, binding::MirrorPart>;

// Conversion from the mirror record: a new ScoreReport that owns `record` (the caller's copy).
PyObject* score_report_from_mirror(proto::plugin::ScoreReport record);

}  // namespace python

VANZEL_PLUGIN_SDK_END_NAMESPACE
