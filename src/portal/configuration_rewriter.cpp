// ConnectionSettings::configuration: rewrites a configuration text line by
// line for the DNS choice and DNS leak protection, and keeps every peer
// alive. It works on the text as text; the extension's parser judges it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portal/connection_settings.h"
#include "shared/mac_policy.h"
#include "shared/unicode_text.h"

namespace harbrix {

namespace {

constexpr std::string_view kLeakProtectionLine = "AllowedIPs = 0.0.0.0/0, ::/0";
constexpr std::string_view kKeepaliveLine = "PersistentKeepalive = 25";

// The "DNS = " line of a public resolver; none for server and system.
std::optional<std::string_view> resolverLine(ConnectionSettings::DNS dns) {
  using DNS = ConnectionSettings::DNS;
  switch (dns) {
    case DNS::cloudflare:
      return "DNS = 1.1.1.1";
    case DNS::google:
      return "DNS = 8.8.8.8";
    case DNS::quad9:
      return "DNS = 9.9.9.9";
    case DNS::adguard:
      return "DNS = 94.140.14.14";
    case DNS::server:
    case DNS::system:
      return std::nullopt;
  }
  return std::nullopt;
}

// Every line break ends a line by itself: CR LF gives an empty line between
// the two, and a final break gives an empty last line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Scalar scalar = unicode::decodeAt(text, pos);
    if (scalar.valid && unicode::isLineBreak(scalar.value)) {
      lines.push_back(text.substr(start, pos - start));
      start = pos + scalar.length;
    }
    pos += scalar.length;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string_view trimmed(std::string_view text) {
  return unicode::trim(text, unicode::isWhitespace);
}

// The header's section name: lower-cased, with the brackets at both ends
// removed. Only "interface" and "peer" name a section the rules know.
std::string sectionName(std::string_view header) {
  std::string name = unicode::lowercasedKey(header);
  const std::size_t first = name.find_first_not_of("[]");
  if (first == std::string::npos) {
    return {};
  }
  const std::size_t last = name.find_last_not_of("[]");
  return name.substr(first, last - first + 1);
}

bool meansNoKeepalive(std::string_view value) {
  const std::string lowered = unicode::lowercasedKey(trimmed(value));
  return lowered.empty() || lowered == "0" || lowered == "off";
}

class Rewriter {
 public:
  explicit Rewriter(const ConnectionSettings& settings)
      : resolver_(resolverLine(settings.dns)),
        dns_(settings.dns),
        leakProtection_(settings.dnsLeakProtection) {}

  void line(std::string_view line) {
    const std::string_view t = trimmed(line);
    if (t.starts_with('[')) {
      closeSection();
      section_ = sectionName(t);
      dnsWritten_ = false;
      keepaliveSeen_ = false;
      out_.push_back(line);
      return;
    }

    const std::size_t equals = t.find('=');
    const std::string key = unicode::lowercasedKey(trimmed(t.substr(0, equals)));
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : t.substr(equals + 1);

    if (section_ == "interface" && key == "dns") {
      if (dns_ == ConnectionSettings::DNS::server) {
        out_.push_back(line);
      } else if (resolver_ && !dnsWritten_) {
        // The first DNS line becomes the resolver's; later ones go.
        out_.push_back(*resolver_);
        dnsWritten_ = true;
      }
      return;
    }
    if (section_ == "peer" && key == "allowedips" && leakProtection_) {
      out_.push_back(kLeakProtectionLine);
      return;
    }
    if (section_ == "peer" && key == "persistentkeepalive") {
      keepaliveSeen_ = true;
      out_.push_back(meansNoKeepalive(value) ? kKeepaliveLine : line);
      return;
    }
    out_.push_back(line);
  }

  // What a section still lacks goes after its last line, trailing empty
  // lines included, and before the next header.
  void closeSection() {
    if (section_ == "interface" && resolver_ && !dnsWritten_) {
      out_.push_back(*resolver_);
    }
    if (section_ == "peer" && !keepaliveSeen_) {
      out_.push_back(kKeepaliveLine);
    }
  }

  // The text holds the private key.
  Secret joined() const {
    std::size_t size = out_.empty() ? 0 : out_.size() - 1;
    for (const std::string_view line : out_) {
      size += line.size();
    }
    Secret text;
    text.reserve(size);
    for (std::size_t i = 0; i < out_.size(); ++i) {
      if (i > 0) {
        text.append('\n');
      }
      text.append(out_[i]);
    }
    return text;
  }

 private:
  const std::optional<std::string_view> resolver_;
  const ConnectionSettings::DNS dns_;
  const bool leakProtection_;
  std::string section_;
  bool dnsWritten_ = false;
  bool keepaliveSeen_ = false;
  // Views into the input or into the fixed lines above.
  std::vector<std::string_view> out_;
};

}  // namespace

Secret ConnectionSettings::configuration(std::string_view text) const {
  MacPolicy::validateEnvelope(text);
  Rewriter rewriter(*this);
  for (const std::string_view line : splitLines(text)) {
    rewriter.line(line);
  }
  rewriter.closeSection();
  return rewriter.joined();
}

}  // namespace harbrix
