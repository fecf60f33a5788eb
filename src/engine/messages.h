#pragma once
// Wire formats and protocol constants of WireGuard, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace harbrix::engine {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kTypeInitiation = 1;
inline constexpr std::uint32_t kTypeResponse = 2;
inline constexpr std::uint32_t kTypeCookieReply = 3;
inline constexpr std::uint32_t kTypeTransport = 4;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kCookieNonceSize = 24;

// Initiation: type, sender, ephemeral, static (encrypted), timestamp
// (encrypted), mac1, mac2.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kInitSenderOffset = 4;
inline constexpr std::size_t kInitEphemeralOffset = 8;
inline constexpr std::size_t kInitStaticOffset = 40;
inline constexpr std::size_t kInitTimestampOffset = 88;
inline constexpr std::size_t kInitMac1Offset = 116;
inline constexpr std::size_t kInitMac2Offset = 132;
// Response: type, sender, receiver, ephemeral, empty (encrypted), mac1, mac2.
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kRespSenderOffset = 4;
inline constexpr std::size_t kRespReceiverOffset = 8;
inline constexpr std::size_t kRespEphemeralOffset = 12;
inline constexpr std::size_t kRespEmptyOffset = 44;
inline constexpr std::size_t kRespMac1Offset = 60;
inline constexpr std::size_t kRespMac2Offset = 76;
// Cookie reply: type, receiver, nonce, encrypted cookie.
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kCookieReceiverOffset = 4;
inline constexpr std::size_t kCookieNonceOffset = 8;
inline constexpr std::size_t kCookieEncryptedOffset = 32;
// Transport: type, receiver, counter, ciphertext with tag.
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
inline constexpr std::size_t kTransportReceiverOffset = 4;
inline constexpr std::size_t kTransportCounterOffset = 8;
inline constexpr std::size_t kPaddingMultiple = 16;

static_assert(kInitMac2Offset + kMacSize == kInitiationSize);
static_assert(kRespMac2Offset + kMacSize == kResponseSize);
static_assert(kCookieEncryptedOffset + kMacSize + kTagSize == kCookieReplySize);

inline constexpr std::size_t kMaxDatagramSize = 65535;

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1

// Defaults of the tunable timer values (the timer keys override them).
inline constexpr std::chrono::nanoseconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::nanoseconds kRejectAfterTime = 180s;
inline constexpr std::chrono::nanoseconds kRekeyTimeout = 5s;
inline constexpr std::chrono::nanoseconds kKeepaliveTimeout = 10s;
// Retries of an initiation before giving up: 18 x REKEY_TIMEOUT is about
// REKEY_ATTEMPT_TIME (90 s).
inline constexpr int kMaxTimerHandshakes = 18;
// Fixed values.
inline constexpr std::chrono::nanoseconds kRekeyTimeoutJitterMax = 334ms;
inline constexpr std::chrono::nanoseconds kCookieRefreshTime = 120s;
// Initiations from one peer are consumed at most this often.
inline constexpr std::chrono::nanoseconds kHandshakeInitiationRate = 20ms;

inline constexpr std::size_t kMaxStagedPackets = 128;
inline constexpr std::size_t kMaxQueuedHandshakes = 4096;
inline constexpr std::size_t kUnderLoadQueueSize = kMaxQueuedHandshakes / 8;
inline constexpr std::chrono::nanoseconds kUnderLoadAfterTime = 1s;

}  // namespace harbrix::engine
