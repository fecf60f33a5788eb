// The help desk against the local HTTPS test service, signed in through the
// Secret Service.

#include <functional>
#include <string>

#include "app/mac_app_model.h"
#include "app/user_text.h"
#include "model_fixture.h"
#include "portal/portal_failure.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using testing::begin;
using testing::finish;
using testing::run;
using testing::waitUntil;
using Page = MacAppModel::Page;
using Script = PortalTestService::Script;

// The exact text error() holds after a message is refused for its length; the tests compare it
// whole, so any wording change must be made here too.
constexpr const char* kMessageRefused =
    "Enter a message of up to 4,000 characters. Your draft has not been sent.";
// The exact text error() holds after a screenshot is refused, whether it is empty, over the limit,
// or sent while screenshots are off.
constexpr const char* kScreenshotRefused =
    "This screenshot cannot be sent. Remove it or choose another image, then retry.";
// Thirty-two lowercase hexadecimal characters; the same id in capitals is refused with
// invalidRequest before any request is made.
constexpr const char* kPictureID = "0123456789abcdef0123456789abcdef";

// Joins `times` copies of `piece`, giving an empty string for zero; repeat("e\xCC\x81", 4000) is
// 12,000 bytes but 4,000 user-perceived characters.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Gives the failure's errorDescription(), so a test can compare the model's error() with the text
// of the failure it expects.
std::string text(const PortalFailure& failure) {
  return failure.errorDescription();
}

// A support image record that differs between tests only in its id; the remaining fields are the
// same in every call.
MacSupportImage picture(std::string id = kPictureID) {
  return {std::move(id), "image/jpeg", 1000, 100, 100};
}

// Each test starts signed in through the Secret Service keyring, and uses `service` both to script
// replies and to read the requests that were made.
class MacAppModelHelpTest : public testing::KeyringModelFixture {
 public:
  // Signed in, with the help page loaded (screenshots allowed by default).
  MacAppModel& signedIn() {
    // Kept for its user id, which the tests need when they add a support reply or read the tickets
    // on the service side.
    account = storedAccount();
    MacAppModel& m = started();
    EXPECT_TRUE(run(m.openHelp()));
    // Clears the help page's own loading requests, so that requests()[0] in a test is the first
    // request that test makes.
    service.clearRequests();
    return m;
  }

  // Runs send() and returns its result.
  bool send(std::string message, std::optional<QByteArray> image = std::nullopt) {
    // The arguments are passed by value, so they live in the coroutine frame until send()
    // finishes; the result is written through the reference and is read only after run() returns.
    bool result = false;
    auto body = [](MacAppModel& m, std::string message, std::optional<QByteArray> image,
                   bool& result) -> Task<> { result = co_await m.send(message, image); };
    EXPECT_TRUE(run(body(*model, std::move(message), std::move(image), result)));
    return result;
  }

  // fetch() fills at most one of these: the bytes when supportPicture returns, or the failure when
  // it throws a PortalFailure.
  struct Fetched {
    std::optional<QByteArray> bytes;
    std::optional<PortalFailure> failure;
  };
  // Catches only PortalFailure, so that a refusal becomes data the test can compare; any other
  // exception still propagates.
  static Task<> fetch(MacAppModel& m, std::int64_t messageID, MacSupportImage image, Fetched& out) {
    try {
      out.bytes = co_await m.supportPicture(messageID, image);
    } catch (const PortalFailure& failure) {
      out.failure = failure;
    }
  }

  MacSession account;
};

// There is no ticket until the first send creates one; refresh() counts the reply added on the
// service side as unread, and opening help sets the count back to zero.
TEST_F(MacAppModelHelpTest, OpenHelpShowsTheConversationResetsUnreadAndLearnsAboutScreenshots) {
  MacAppModel& m = signedIn();
  EXPECT_EQ(m.page(), Page::help);
  EXPECT_FALSE(m.ticket().has_value());
  EXPECT_TRUE(m.supportImagesEnabled());

  ASSERT_TRUE(send("First words"));
  ASSERT_TRUE(m.ticket());
  const std::int64_t ticketID = m.ticket()->id;
  service.addSupportReply(account.user.id, ticketID, "We hear you");
  ASSERT_TRUE(run(m.refresh()));
  EXPECT_EQ(m.unread(), 1);
  ASSERT_TRUE(run(m.openHelp()));
  EXPECT_EQ(m.unread(), 0);
  ASSERT_EQ(m.ticket()->replies.size(), 1u);
  EXPECT_EQ(m.ticket()->replies[0].message, "We hear you");
}

// Counted in user-perceived characters after trimming.
TEST_F(MacAppModelHelpTest, MessagesOfOneTo4000CharactersAreSent) {
  struct Case {
    const char* name;
    std::string message;
    bool sent;
  };
  // Two code points that make one character, so 4,000 of them pass and 4,001 fail.
  const std::string accented = "e\xCC\x81";                       // e + combining acute
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, skin tone
  // Three people joined by zero-width joiners count as one character: 3,999 letters plus the
  // family make 4,000 and pass, while 4,000 letters plus the family make 4,001 and fail.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::vector<Case> cases = {
      {"4000 accented letters", repeat(accented, 4000), true},
      {"4001 accented letters", repeat(accented, 4001), false},
      {"4000 emoji with modifiers", repeat(thumbs, 4000), true},
      {"3999 letters and a family", repeat("a", 3999) + family, true},
      {"4000 letters and a family", repeat("a", 4000) + family, false},
      {"4000 letters in white space", " \n\t" + repeat("b", 4000) + "\n ", true},
      {"one character", "x", true},
      {"white space and line breaks only", " \n\t \r\n", false},
      {"empty", "", false},
  };
  MacAppModel& m = signedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clearRequests();
    EXPECT_EQ(send(c.message), c.sent);
    if (c.sent) {
      EXPECT_EQ(m.error(), std::nullopt);
      const auto requests = service.requests();
      ASSERT_FALSE(requests.empty());
      // The request carries the trimmed text, so white space around a message is counted out of
      // the limit and is not sent.
      EXPECT_EQ(requests[0].json()["message"], trimmedUserText(c.message));
    } else {
      EXPECT_EQ(m.error(), kMessageRefused);
      EXPECT_TRUE(service.requests().empty());
    }
  }
}

// 716,800 bytes is 700 × 1,024; the capabilities are set again and reloaded by openHelp in each
// case before the send.
TEST_F(MacAppModelHelpTest, ScreenshotsUpTo700KiBAreSentOnlyWhileAllowed) {
  struct Case {
    const char* name;
    qsizetype bytes;
    bool allowed;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"at the limit", 716'800, true, true},
      {"one byte over", 716'801, true, false},
      {"empty", 0, true, false},
      {"small, while screenshots are off", 10, false, false},
  };
  MacAppModel& m = signedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.setCapabilities({{"images", c.allowed}, {"max_image_bytes", 716'800}});
    ASSERT_TRUE(run(m.openHelp()));
    ASSERT_EQ(m.supportImagesEnabled(), c.allowed);
    service.clearRequests();
    // Filled with one repeated byte, because only the size matters to the check.
    const QByteArray image(c.bytes, '\x5a');
    EXPECT_EQ(send("With a picture", image), c.sent);
    if (c.sent) {
      EXPECT_EQ(m.error(), std::nullopt);
      const auto requests = service.requests();
      ASSERT_FALSE(requests.empty());
      // The screenshot goes up as base64 in an object under "image", next to the message.
      EXPECT_EQ(requests[0].json()["image"],
                nlohmann::json({{"data_base64", image.toBase64().toStdString()}}));
    } else {
      EXPECT_EQ(m.error(), kScreenshotRefused);
      EXPECT_TRUE(service.requests().empty());
    }
  }
}

// Screenshots are enabled only when images is true and the limit is exactly 716,800; a larger
// limit disables them as well.
TEST_F(MacAppModelHelpTest, ScreenshotsAreAllowedOnlyForExactlyTheLimit) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> capabilities;  // none: the request fails
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"images at 716800", nlohmann::json{{"images", true}, {"max_image_bytes", 716800}}, true},
      {"images at 716801", nlohmann::json{{"images", true}, {"max_image_bytes", 716801}}, false},
      {"images at 1000000", nlohmann::json{{"images", true}, {"max_image_bytes", 1000000}}, false},
      {"no images", nlohmann::json{{"images", false}, {"max_image_bytes", 716800}}, false},
      {"capabilities fail", std::nullopt, false},
  };
  MacAppModel& m = signedIn();
  ASSERT_TRUE(send("Hello"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From an enabled start, so that a disabling case shows.
    service.setCapabilities({{"images", true}, {"max_image_bytes", 716800}});
    ASSERT_TRUE(run(m.openHelp()));
    ASSERT_TRUE(m.supportImagesEnabled());
    if (c.capabilities) {
      service.setCapabilities(*c.capabilities);
    } else {
      // The first scripted reply serves the tickets load and the second, a 500, the capabilities
      // request, so this case relies on openHelp asking in that order.
      service.script({.body = service.tickets(account.user.id).dump()});
      service.script({.status = 500, .body = R"({"detail":"down"})"});
    }
    ASSERT_TRUE(run(m.openHelp()));
    EXPECT_EQ(m.supportImagesEnabled(), c.enabled);
    // A failed capabilities request is swallowed; the conversation stays.
    EXPECT_EQ(m.error(), std::nullopt);
    // The ticket comes from send("Hello") before the loop and survives the failed capabilities
    // request.
    EXPECT_TRUE(m.ticket().has_value());
  }
}

// An open conversation takes replies; any other status, or none, starts a new
// one with the subject "Mobile chat".
TEST_F(MacAppModelHelpTest, APostRepliesToTheOpenConversationOrStartsANewOne) {
  // The "Open" case shows that the status match is case-sensitive: only the exact "open" leads to
  // a reply.
  struct Case {
    const char* name;
    std::optional<std::string> status;
    bool reply;
  };
  const std::vector<Case> cases = {
      {"open", "open", true},
      {"Open", "Open", false},
      {"closed", "closed", false},
      {"no conversation", std::nullopt, false},
  };
  MacAppModel& m = signedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json tickets = nlohmann::json::array();
    if (c.status) {
      tickets.push_back({{"id", 77},
                         {"subject", "Mobile chat"},
                         {"message", "earlier"},
                         {"status", *c.status},
                         {"direction", "user"},
                         {"replies", nlohmann::json::array()}});
    }
    // The scripted ticket list is what openHelp loads, so the conversation the send sees is the
    // one set up for this case.
    service.script({.body = tickets.dump()});
    ASSERT_TRUE(run(m.openHelp()));
    ASSERT_EQ(m.ticket().has_value(), c.status.has_value());
    service.clearRequests();
    // The reply to the post itself, accepted whichever path the post takes.
    service.script({.body = R"({"status":"sent"})"});
    EXPECT_TRUE(send("Next"));
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    const nlohmann::json body = requests[0].json();
    if (c.reply) {
      EXPECT_EQ(requests[0].path, "/client-portal/support/77/reply");
      EXPECT_EQ(body, nlohmann::json({{"message", "Next"}}));
    } else {
      EXPECT_EQ(requests[0].path, "/client-portal/support/send");
      EXPECT_EQ(body, nlohmann::json({{"message", "Next"}, {"subject", "Mobile chat"}}));
    }
  }
}

// The first scripted reply accepts the post and the second, a 503, answers the reload that
// follows; send still returns true, but error() shows the reload's unavailable text.
TEST_F(MacAppModelHelpTest, ASendWhoseReloadFailsIsStillSentAndShowsTheReloadsText) {
  MacAppModel& m = signedIn();
  service.script({.body = R"({"status":"sent"})"});
  service.script({.status = 503, .body = R"({"detail":"busy"})"});
  EXPECT_TRUE(send("Hello"));
  EXPECT_EQ(m.error(), text(PortalFailure::unavailable(503)));
}

// A 422 on the post makes send return false, and the error shows the same text as
// unavailable(422).
TEST_F(MacAppModelHelpTest, ARefusedPostIsNotSent) {
  MacAppModel& m = signedIn();
  service.script({.status = 422, .body = R"({"detail":"no"})"});
  EXPECT_FALSE(send("Hello"));
  EXPECT_EQ(m.error(), text(PortalFailure::unavailable(422)));
}

// started() without a stored account leaves no session: loading makes no request, and send fails
// as unauthorized before anything reaches the service.
TEST_F(MacAppModelHelpTest, WithoutAnAccountLoadingDoesNothingAndSendingIsUnauthorized) {
  MacAppModel& m = started();
  ASSERT_TRUE(run(m.openHelp()));
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(send("Hello"));
  EXPECT_EQ(m.error(), text(PortalFailure::unauthorized()));
  EXPECT_TRUE(service.requests().empty());
}

// A media type other than the exact "image/jpeg" fails, as does base64 that is not strict (a line
// break, a character outside the alphabet, missing padding) or that decodes past 716,800 bytes; an
// empty payload decodes to zero bytes and is accepted.
TEST_F(MacAppModelHelpTest, PictureRepliesAreCheckedBeforeTheyAreShown) {
  struct Case {
    const char* name;
    std::string mediaType;
    std::string base64;
    std::optional<qsizetype> bytes;  // none: an invalid response
  };
  const QByteArray atLimit(716'800, '\x11');
  const QByteArray overLimit(716'801, '\x11');
  // Encoding 716,800 bytes takes ceil(716,800 / 3) × 4 = 955,736 characters, so the case of
  // 955,737 characters is one past the longest valid encoding.
  const std::vector<Case> cases = {
      {"a JPEG", "image/jpeg", QByteArray(300, '\x22').toBase64().toStdString(), 300},
      {"at the limit", "image/jpeg", atLimit.toBase64().toStdString(), 716'800},
      {"empty", "image/jpeg", "", 0},
      {"another media type", "image/png", QByteArray(3, 'a').toBase64().toStdString(), {}},
      {"media type in capitals", "IMAGE/JPEG", QByteArray(3, 'a').toBase64().toStdString(), {}},
      {"955737 characters", "image/jpeg", std::string(955'737, 'A'), {}},
      {"a line break", "image/jpeg", "QUJD\nREVG", {}},
      {"not base64", "image/jpeg", "QUJD*EVG", {}},
      {"padding left out", "image/jpeg", "QUJDRA", {}},
      {"decoded past the limit", "image/jpeg", overLimit.toBase64().toStdString(), {}},
  };
  MacAppModel& m = signedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clearRequests();
    service.script(
        {.body = nlohmann::json({{"media_type", c.mediaType}, {"data_base64", c.base64}}).dump()});
    Fetched fetched;
    // Message 41 and the picture's id form the path that is checked below.
    ASSERT_TRUE(run(fetch(m, 41, picture(), fetched)));
    EXPECT_EQ(service.requests().at(0).path,
              std::string("/client-portal/support/images/41/") + kPictureID);
    if (c.bytes) {
      ASSERT_TRUE(fetched.bytes);
      EXPECT_EQ(fetched.bytes->size(), *c.bytes);
    } else {
      EXPECT_EQ(fetched.failure, PortalFailure::invalidResponse());
    }
    // Outside the wrapper: never a message.
    EXPECT_EQ(m.error(), std::nullopt);
  }
}

// An id in capitals is refused with invalidRequest; after deleteAccount the session is gone, and
// the same refusal comes with no request made.
TEST_F(MacAppModelHelpTest, APictureOfAnInvalidRecordOrWithoutAnAccountIsNotRequested) {
  MacAppModel& m = signedIn();
  Fetched fetched;
  ASSERT_TRUE(run(fetch(m, 41, picture("0123456789ABCDEF0123456789ABCDEF"), fetched)));
  EXPECT_EQ(fetched.failure, PortalFailure::invalidRequest());
  ASSERT_TRUE(run(m.deleteAccount()));
  ASSERT_EQ(m.session(), std::nullopt);
  service.clearRequests();
  Fetched signedOut;
  ASSERT_TRUE(run(fetch(m, 41, picture(), signedOut)));
  EXPECT_EQ(signedOut.failure, PortalFailure::invalidRequest());
  EXPECT_TRUE(service.requests().empty());
}

// The account changes while the picture is on its way: the reply is refused.
TEST_F(MacAppModelHelpTest, APictureThatArrivesAfterTheAccountChangedIsRefused) {
  MacAppModel& m = signedIn();
  ASSERT_TRUE(run(m.refresh()));
  ASSERT_EQ(m.selectedServer(), 1);
  // The reply is held long enough for the local change below, which needs no
  // request and ends within one pass of the main thread.
  Script held;
  held.body = nlohmann::json({{"media_type", "image/jpeg"}, {"data_base64", "QUJD"}}).dump();
  held.delay = 500ms;
  service.script(held);
  Fetched fetched;
  // begin() starts the fetch without waiting for it, so the server change below happens while the
  // held reply is still pending; finish() then runs the fetch to its end.
  const TaskHandle fetching = begin(fetch(m, 41, picture(), fetched));
  ASSERT_TRUE(waitUntil([&] { return !service.requests().empty(); }));
  // Choosing another server stores the session again: a new account generation.
  ASSERT_TRUE(run(m.chooseRegion(2)));
  ASSERT_EQ(m.selectedServer(), 2);
  ASSERT_TRUE(finish(fetching));
  // The held payload "QUJD" is well formed, so this refusal comes only from the account having
  // changed during the request.
  EXPECT_EQ(fetched.failure, PortalFailure::invalidResponse());
  EXPECT_EQ(m.error(), std::nullopt);
}

}  // namespace
}  // namespace harbrix
