// The help desk: one conversation with the service's support, read and
// written by the signed-in user, with one optional screenshot per message.

#include "app/mac_app_model.h"
#include "app/user_text.h"
#include "portal/portal_failure.h"

namespace harbrix {

namespace {

// Counted with characterCount on the trimmed text, so a message of only white space trims to
// length 0 and is refused.
constexpr std::size_t kMessageLimit = 4000;
// 700 KiB of JPEG, and its base64 length.
constexpr qsizetype kScreenshotLimit = 716'800;
// Base64 of 716,800 bytes: 716,800 / 3 rounds up to 238,934 groups, times 4 gives 955,736
// characters.
constexpr std::size_t kScreenshotBase64Limit = 955'736;
// A ticket in this status gets a reply; any other status, or no ticket, starts a new conversation.
constexpr const char* kOpenStatus = "open";
constexpr const char* kJpeg = "image/jpeg";

constexpr const char* kMessageRefusedText =
    "Enter a message of up to 4,000 characters. Your draft has not been sent.";
constexpr const char* kScreenshotRefusedText =
    "This screenshot cannot be sent. Remove it or choose another image, then retry.";

}  // namespace

// The background refresh is cancelled and awaited first; otherwise runWork would find busy_ set
// and skip loading.
Task<> MacAppModel::openHelp() {
  setPage(Page::help);
  co_await cancelBackgroundRefresh();
  Work work = [this]() -> Task<> { co_await loadHelp(); };
  co_await runWork(false, std::move(work));
}

Task<> MacAppModel::loadHelp() {
  if (!session_) co_return;
  const MacSession session = session_->clone();
  // A generation changed during the wait, as account deletion does, turns the result into a
  // cancellation.
  const QUuid generation = generation_;
  const std::vector<MacTicket> tickets = co_await portal_->supportMessages(session.clone());
  if (generation_ != generation) throw CancellationError();
  setTicket(MacTicket::current(tickets));
  setUnread(0);

  std::optional<PortalClient::SupportCapabilities> capabilities;
  try {
    capabilities = co_await portal_->supportCapabilities(session.clone());
  } catch (const CancellationError&) {
    // Not a refusal by the service: screenshots stay as they were.
    throw;
  } catch (...) {
    // The conversation stays; only screenshots are off.
  }
  if (generation_ != generation) throw CancellationError();
  // Screenshots are on only if the service allows images with exactly the 716,800-byte limit; a
  // different limit or a failed query turns them off.
  setSupportImagesEnabled(capabilities && capabilities->images &&
                          capabilities->max_image_bytes == kScreenshotLimit);
}

// Returns false on refusal, and also when runWork skips the work because another operation is
// busy.
Task<bool> MacAppModel::send(std::string message, std::optional<QByteArray> image) {
  std::string text = trimmedUserText(message);
  // Refused straight away, also while another operation runs.
  const std::size_t length = characterCount(text);
  if (length == 0 || length > kMessageLimit) {
    setError(kMessageRefusedText);
    co_return false;
  }
  if (image && (image->isEmpty() || image->size() > kScreenshotLimit || !supportImagesEnabled_)) {
    setError(kScreenshotRefusedText);
    co_return false;
  }

  bool sent = false;
  co_await cancelBackgroundRefresh();
  // Capturing sent by reference holds because runWork is awaited before send returns.
  Work work = [this, &sent, text = std::move(text), image = std::move(image)]() -> Task<> {
    if (!session_) throw PortalFailure::unauthorized();
    const MacSession session = session_->clone();
    const QUuid generation = generation_;
    if (ticket_ && ticket_->status == kOpenStatus) {
      co_await portal_->replySupport(session.clone(), ticket_->id, text, image);
    } else {
      co_await portal_->sendSupport(session.clone(), text, image);
    }
    if (generation_ != generation) throw CancellationError();
    // Set before the reload, so send returns true even if loadHelp then fails and shows an error.
    sent = true;
    co_await loadHelp();
  };
  co_await runWork(false, std::move(work));
  co_return sent;
}

// Not run through runWork: failures reach the caller directly and set no error text.
Task<QByteArray> MacAppModel::supportPicture(std::int64_t messageID, MacSupportImage image) {
  if (!image.valid() || !session_) throw PortalFailure::invalidRequest();
  const MacSession session = session_->clone();
  const QUuid generation = generation_;
  const PortalClient::SupportPicture picture =
      co_await portal_->supportPicture(session.clone(), messageID, image.id);
  if (generation_ != generation || picture.media_type != kJpeg ||
      picture.data_base64.size() > kScreenshotBase64Limit) {
    throw PortalFailure::invalidResponse();
  }
  // Strict: padding required, no white space or line breaks.
  const QByteArray encoded = QByteArray::fromStdString(picture.data_base64);
  const auto decoded =
      QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
  // The length check rejects unpadded input, such as a final group of three characters.
  if (!decoded || encoded.size() % 4 != 0 || decoded.decoded.size() > kScreenshotLimit) {
    throw PortalFailure::invalidResponse();
  }
  co_return decoded.decoded;
}

}  // namespace harbrix
