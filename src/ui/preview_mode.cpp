/*
 * Recognises the preview command line and runs the preview, turning any std::exception into one
 * line on the given stream and status 1.
 */
#include "ui/preview_mode.h"

#include <exception>

#include "portal/portal_failure.h"

namespace harbrix {

// The size must be exactly 3 because index 0 holds the program path.
bool isPreviewCommandLine(std::span<const char* const> arguments) {
  return arguments.size() == 3 && arguments[1] != nullptr &&
         std::string_view(arguments[1]) == "--render-preview";
}

void renderPreview(std::string_view) {
  throw PortalFailure::invalidRequest();
}

int runPreviewMode(std::string_view output, std::FILE* errors) {
  try {
    renderPreview(output);
    return 0;
  } catch (const std::exception&) {
    std::fputs("Preview rendering failed\n", errors);
    std::fflush(errors);
    return 1;
  }
}

}  // namespace harbrix
