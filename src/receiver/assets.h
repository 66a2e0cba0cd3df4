// Files built into the receiver binary at build time, so that it serves its
// dashboard with no network and no files beside it: the page, its script
// and style, the chart library (from the system's libjs-chart.js) and the
// default pricing table.
#pragma once

#include <string_view>

namespace corvane::receiver {

struct Asset {
  std::string_view name;          // "dashboard.js", "chart.min.js", "pricing.txt", ...
  std::string_view content_type;  // for serving it: "text/javascript", ... (all UTF-8)
  std::string_view body;
};

// The asset of that name, or null.
const Asset* FindAsset(std::string_view name);

}  // namespace corvane::receiver
