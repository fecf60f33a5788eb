/*
 * Mirrors one netextd profile in a manager object and turns its load, save, remove, start, stop
 * and message calls into requests on a shared NEServiceConnection. Outgoing calls build a wire
 * record with toRecord and send it. Each reply is decoded with decodeReply and, where it carries a
 * profile, copied back with applyRecord, so the identifier the service assigns becomes the
 * manager's. status_ is kept current by an event handler that create installs right after
 * construction and the destructor removes. Reply callbacks hold a shared_ptr to the manager, so it
 * outlives its pending requests.
 */
#include "platform/netext/ne_tunnel_provider_manager.h"

#include <QTimer>

#include "platform/netext/message_codec.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

using nlohmann::json;

namespace {

// Int, UInt, Short and LongLong all widen to a signed 64-bit number. Any other type, strings
// included, is written as its toString text.
json variantToJson(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Short:
      return value.toLongLong();
    case QMetaType::ULongLong:
      return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    default:
      return value.toString().toStdString();
  }
}

json mapToJson(const QVariantMap& map) {
  json out = json::object();
  for (auto it = map.begin(); it != map.end(); ++it)
    out[it.key().toStdString()] = variantToJson(it.value());
  return out;
}

// Unsigned is tested before integer because nlohmann reports unsigned numbers as integers too. A
// non-negative whole number read from the wire therefore comes back as a 64-bit unsigned QVariant,
// even if it was saved as an Int. Arrays, objects and null are dropped.
QVariantMap mapFromJson(const json& object) {
  QVariantMap out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const auto& v = it.value();
    const QString key = QString::fromStdString(it.key());
    if (v.is_string())
      out.insert(key, QString::fromStdString(v.get<std::string>()));
    else if (v.is_boolean())
      out.insert(key, v.get<bool>());
    else if (v.is_number_unsigned())
      out.insert(key, QVariant::fromValue(v.get<std::uint64_t>()));
    else if (v.is_number_integer())
      out.insert(key, QVariant::fromValue(v.get<std::int64_t>()));
    else if (v.is_number_float())
      out.insert(key, v.get<double>());
  }
  return out;
}

// The refusal given by every per-profile call made before the service has assigned an identifier.
PlatformError neverSaved() {
  return makeError(NEVPNError::configurationInvalid, "the profile was never saved");
}

// A reply body that is not the record it should be is the service's fault.
template <typename Reply>
std::optional<Reply> decodeReply(const json& body, std::optional<PlatformError>& error) {
  // An error from the connection wins, and the body is not read at all. A decoding failure is
  // written into the caller's `error`, so the completion still receives exactly one error.
  if (error) return std::nullopt;
  try {
    return Reply::decode(body);
  } catch (const DecodingError&) {
    error = makeError(NetextProtocolError::malformedMessage, "unreadable reply");
    return std::nullopt;
  }
}

// With the connection as the context object, the work runs from that object's thread event loop,
// not inside the current call. Qt drops it if the connection is destroyed first.
void later(const std::shared_ptr<NEServiceConnection>& service, std::function<void()> work) {
  QTimer::singleShot(0, service.get(), std::move(work));
}

}  // namespace

// The Private tag keeps this constructor public for make_shared while only this class can call it.
// Use create, which also starts status watching.
NETunnelProviderManager::NETunnelProviderManager(Private,
                                                 std::shared_ptr<NEServiceConnection> service)
    : service_(std::move(service)) {}

NETunnelProviderManager::~NETunnelProviderManager() {
  // A token of 0 means watchStatus never registered a handler.
  if (eventToken_) service_->removeEventHandler(eventToken_);
}

std::shared_ptr<NETunnelProviderManager> NETunnelProviderManager::create() {
  return create(NEServiceConnection::shared());
}

std::shared_ptr<NETunnelProviderManager> NETunnelProviderManager::create(
    std::shared_ptr<NEServiceConnection> service) {
  // watchStatus needs weak_from_this, which is empty until the shared_ptr exists, so it cannot run
  // from the constructor.
  auto manager = std::make_shared<NETunnelProviderManager>(Private{}, std::move(service));
  manager->watchStatus();
  return manager;
}

void NETunnelProviderManager::watchStatus() {
  // The handler holds only a weak pointer, so the connection's handler list does not keep the
  // manager alive. Events that arrive after the manager is gone are ignored.
  std::weak_ptr<NETunnelProviderManager> weak = weak_from_this();
  eventToken_ = service_->addEventHandler([weak](const json& event) {
    auto self = weak.lock();
    if (!self) return;
    const auto name = wire::Envelope::decode(event).event.value_or("");
    if (name == wire::kServiceLostEvent) {
      // netextd ends the running tunnel when it stops; a crashed one leaves none running.
      if (self->status_ != NEVPNStatus::invalid) self->status_ = NEVPNStatus::disconnected;
      return;
    }
    // An unsaved manager has no identifier to match, so it ignores every status event.
    if (name != wire::kStatusEvent || self->identifier_.isEmpty()) return;
    try {
      const auto status = wire::StatusEvent::decode(event);
      if (QString::fromStdString(status.identifier) == self->identifier_)
        self->status_ = status.status;
    } catch (const DecodingError&) {
      // Not a status this manager can read: it keeps the last one.
    }
  });
}

void NETunnelProviderManager::applyRecord(const wire::ProfileRecord& record) {
  // A record without an identifier leaves the manager unsaved again.
  identifier_ = QString::fromStdString(record.identifier.value_or(""));
  localizedDescription = QString::fromStdString(record.localizedDescription);
  enabled = record.enabled;
  onDemandEnabled = record.onDemandEnabled;
  // Reset first, so a record with no protocol also clears the one held locally.
  protocolConfiguration.reset();
  if (record.protocol) {
    NETunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromStdString(record.protocol->providerBundleIdentifier);
    p.serverAddress = QString::fromStdString(record.protocol->serverAddress);
    p.disconnectOnSleep = record.protocol->disconnectOnSleep;
    if (record.protocol->providerConfiguration)
      p.providerConfiguration = mapFromJson(*record.protocol->providerConfiguration);
    protocolConfiguration = std::move(p);
  }
  // The status is replaced only when the record carries one. Otherwise the last one known is kept.
  if (record.status) status_ = *record.status;
}

wire::ProfileRecord NETunnelProviderManager::toRecord() const {
  wire::ProfileRecord record;
  // An empty identifier is left out of the record entirely rather than sent as empty text.
  if (!identifier_.isEmpty()) record.identifier = identifier_.toStdString();
  record.localizedDescription = localizedDescription.toStdString();
  record.enabled = enabled;
  record.onDemandEnabled = onDemandEnabled;
  if (protocolConfiguration) {
    const auto& p = *protocolConfiguration;
    record.protocol =
        wire::ProviderProtocol{p.providerBundleIdentifier.toStdString(),
                               p.serverAddress.toStdString(), p.disconnectOnSleep, std::nullopt};
    if (p.providerConfiguration)
      record.protocol->providerConfiguration = mapToJson(*p.providerConfiguration);
  }
  return record;
}

void NETunnelProviderManager::sendForProfile(std::string_view type, NEServiceConnection::Reply done,
                                             RawMember raw) {
  // The refusal still goes through `later`, keeping the rule that `done` never runs inside this
  // call. Nothing is sent to the service.
  if (identifier_.isEmpty()) {
    later(service_, [done = std::move(done)] { done(neverSaved(), json::object()); });
    return;
  }
  service_->send(
      wire::notification(type, wire::IdentifierRequest{identifier_.toStdString()}.encode()),
      std::move(done), raw);
}

void NETunnelProviderManager::loadAllFromPreferences(LoadAllCompletion completion) {
  loadAllFromPreferences(NEServiceConnection::shared(), std::move(completion));
}

void NETunnelProviderManager::loadAllFromPreferences(std::shared_ptr<NEServiceConnection> service,
                                                     LoadAllCompletion completion) {
  // Each record becomes its own manager through create, so each one watches its own status events.
  // On an error or an unreadable body, the completion gets an empty list together with the error.
  service->send(wire::notification(wire::kLoadAll, json::object()),
                [service, completion = std::move(completion)](std::optional<PlatformError> error,
                                                              const json& body) {
                  std::vector<std::shared_ptr<NETunnelProviderManager>> managers;
                  if (auto reply = decodeReply<wire::ProfilesReply>(body, error)) {
                    for (const auto& record : reply->profiles) {
                      auto manager = create(service);
                      manager->applyRecord(record);
                      managers.push_back(std::move(manager));
                    }
                  }
                  completion(std::move(managers), std::move(error));
                });
}

void NETunnelProviderManager::saveToPreferences(Completion completion) {
  // `self` keeps the manager alive until the reply arrives, even if the caller drops its pointer.
  auto self = shared_from_this();
  service_->send(wire::notification(wire::kSave, wire::SaveRequest{toRecord()}.encode()),
                 [self, completion = std::move(completion)](std::optional<PlatformError> error,
                                                            const json& body) {
                   // The saved record replaces the local fields, including the identifier the
                   // service assigns on first save.
                   if (auto reply = decodeReply<wire::ProfileReply>(body, error))
                     self->applyRecord(reply->profile);
                   if (completion) completion(std::move(error));
                 });
}

void NETunnelProviderManager::loadFromPreferences(Completion completion) {
  auto self = shared_from_this();
  sendForProfile(wire::kLoad, [self, completion = std::move(completion)](
                                  std::optional<PlatformError> error, const json& body) {
    if (auto reply = decodeReply<wire::ProfileReply>(body, error))
      self->applyRecord(reply->profile);
    if (completion) completion(std::move(error));
  });
}

void NETunnelProviderManager::removeFromPreferences(Completion completion) {
  auto self = shared_from_this();
  sendForProfile(wire::kRemove, [self, completion = std::move(completion)](
                                    std::optional<PlatformError> error, const json&) {
    // Only a successful removal makes the manager unsaved and invalid. The service-lost handler
    // then leaves it invalid.
    if (!error) {
      self->identifier_.clear();
      self->status_ = NEVPNStatus::invalid;
    }
    if (completion) completion(std::move(error));
  });
}

NEVPNStatus NETunnelProviderSession::status() const {
  // manager_ is the manager that owns this session as a member, so it is valid as long as the
  // session is.
  return manager_->status_;
}

void NETunnelProviderSession::startVPNTunnel(TunnelOptions options, StartCompletion completion) {
  auto self = manager_->shared_from_this();
  // Written once into a Secret and spliced into the frame: no JSON tree of
  // the configuration text is left behind.
  const Secret text = wire::encodeOptions(options);
  // RawMember holds only a pointer to `text`, and `text` lives until this function returns.
  manager_->sendForProfile(
      wire::kStart,
      [self, completion = std::move(completion)](std::optional<PlatformError> error, const json&) {
        if (completion) completion(std::move(error));
      },
      RawMember{"options", &text});
}

void NETunnelProviderSession::stopVPNTunnel() {
  // An unsaved profile has nothing to stop, so the call returns without sending and without any
  // callback.
  if (manager_->identifier_.isEmpty()) return;
  manager_->sendForProfile(wire::kStop, [](std::optional<PlatformError>, const json&) {});
}

std::optional<PlatformError> NETunnelProviderSession::sendProviderMessage(
    const QByteArray& message, ResponseHandler responseHandler) {
  if (manager_->identifier_.isEmpty()) return neverSaved();
  auto self = manager_->shared_from_this();
  // The third member asks the provider for a reply only when a handler was given. The message
  // bytes are copied into a Secret.
  const wire::SendMessageRequest request{
      manager_->identifier_.toStdString(),
      Secret(std::string_view(message.constData(), static_cast<std::size_t>(message.size()))),
      static_cast<bool>(responseHandler)};
  manager_->service_->send(
      wire::notification(wire::kSendMessage, request.encode()),
      [self, responseHandler = std::move(responseHandler)](std::optional<PlatformError> error,
                                                           const json& body) {
        // Without a handler the reply, and any error in it, is ignored.
        if (!responseHandler) return;
        std::optional<QByteArray> reply;
        // A connection error, an unreadable body or an absent data member all reach the handler as
        // nullopt.
        if (auto data = decodeReply<wire::DataReply>(body, error); data && data->data) {
          reply = QByteArray(data->data->data(), static_cast<qsizetype>(data->data->size()));
        }
        responseHandler(std::move(reply));
      });
  return std::nullopt;
}

}  // namespace harbrix::platform
