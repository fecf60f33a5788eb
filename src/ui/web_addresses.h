#pragma once
// Where the app's links lead: the service's terms, the product site's privacy
// policy and the support mailbox. Kept here, in one place, so that a move of
// either site or of the mailbox is one edit.

#include <QUrl>

namespace harbrix::web_addresses {

// The product's web site.
inline constexpr char kProductSite[] = "https://harbrix.app";
// The help desk's mailbox.
inline constexpr char kSupportMail[] = "support@harbrix.app";

// The service's web address (the origin the app's requests go to) with
// "/legal/terms".
QUrl termsOfUse();
// The product site with "/privacy/".
QUrl privacyPolicy();
// A new e-mail to the support mailbox.
QUrl supportMail();

}  // namespace harbrix::web_addresses
