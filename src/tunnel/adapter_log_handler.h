#pragma once
// Where the tunnel adapter's diagnostic lines go. A default-constructed
// handler discards every line, which is what the extension uses: it logs
// nothing. The adapter never puts key material or a configuration text in a
// line.

#include <functional>
#include <string_view>
#include <utility>

namespace harbrix {

class AdapterLogHandler {
 public:
  enum class Level { verbose, error };
  using Sink = std::function<void(Level, std::string_view)>;

  AdapterLogHandler() = default;
  explicit AdapterLogHandler(Sink sink) : sink_(std::move(sink)) {}

  void operator()(Level level, std::string_view line) const {
    if (sink_) sink_(level, line);
  }

 private:
  Sink sink_;
};

}  // namespace harbrix
