// The effect's transfer curve, measured through the plug-in: a float grey ramp from
// below black to above white rendered in Premiere Pro's float world, where a grey
// pixel comes out grey at its mapped lightness.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/render/PluginSession.h"
#include "cli/system/Staging.h"

namespace drelmo_cli {

struct CurvePoint {
    float input;
    float output;
};

struct TransferCurve {
    std::vector<CurvePoint> points;
    float pivot;  // HSL lightness of the Pivot colour as the render uses it
};

// Throws std::runtime_error if the render fails.
TransferCurve MeasureCurve(PluginSession& session);
// The plot as a PNG, and the points as CSV, each on disk under its temporary name
// until committed. Throw std::runtime_error naming the file.
std::unique_ptr<StagedFile> StageCurvePlot(const TransferCurve& curve, const std::string& title, const std::string& png);
std::unique_ptr<StagedFile> StageCurveCsv(const TransferCurve& curve, const std::string& csv);

}  // namespace drelmo_cli
