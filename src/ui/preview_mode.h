#pragma once
// The command line's preview mode: exactly two arguments, the first
// "--render-preview" (case-sensitive), the second an output path. Rendering a
// preview is not offered, so the mode always ends with "Preview rendering
// failed" on standard error and status 1, without a window.

#include <cstdio>
#include <span>
#include <string_view>

namespace harbrix {

// `arguments` includes the program path at index 0.
bool isPreviewCommandLine(std::span<const char* const> arguments);

// Renders the preview into `output`. Always throws PortalFailure::invalidRequest.
void renderPreview(std::string_view output);

// Runs renderPreview and reports its outcome: 0 when it returns, else the
// failure message on `errors` and 1.
int runPreviewMode(std::string_view output, std::FILE* errors);

}  // namespace harbrix
