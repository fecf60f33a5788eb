#pragma once
// The ways bringing the VPN up or taking it down can fail for a reason the
// user has to act on; each carries the text the model's message line shows.

#include <exception>
#include <string>

namespace harbrix {

class ConnectionFailure : public std::exception {
 public:
  enum class Kind { activation, protocolUnavailable, disconnectTimeout };

  // `message` is the installer's user message, shown as it is.
  static ConnectionFailure activation(std::string message) {
    return ConnectionFailure(Kind::activation, std::move(message));
  }
  static ConnectionFailure protocolUnavailable() {
    return ConnectionFailure(Kind::protocolUnavailable, {});
  }
  static ConnectionFailure disconnectTimeout() {
    return ConnectionFailure(Kind::disconnectTimeout, {});
  }

  Kind kind() const { return kind_; }
  // The activation case's payload; empty for the others.
  const std::string& payload() const { return payload_; }

  // Never absent.
  std::string errorDescription() const;
  const char* what() const noexcept override { return "connection failure"; }

  bool operator==(const ConnectionFailure& other) const {
    return kind_ == other.kind_ && payload_ == other.payload_;
  }

 private:
  ConnectionFailure(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

}  // namespace harbrix
