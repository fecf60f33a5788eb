#include "platform/netext/ne_tunnel_provider_manager.h"

#include <QTimer>

#include <string.h>

#include "platform/netext/message_codec.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

using nlohmann::json;

namespace {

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
    default: {
      // Start options carry a private key: the UTF-8 copy is wiped, not just freed.
      QByteArray utf8 = value.toString().toUtf8();
      json text = std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
      if (!utf8.isEmpty()) explicit_bzero(utf8.data(), static_cast<std::size_t>(utf8.size()));
      return text;
    }
  }
}

json mapToJson(const QVariantMap& map) {
  json out = json::object();
  for (auto it = map.begin(); it != map.end(); ++it) out[it.key().toStdString()] = variantToJson(it.value());
  return out;
}

QVariantMap mapFromJson(const json& object) {
  QVariantMap out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const auto& v = it.value();
    const QString key = QString::fromStdString(it.key());
    if (v.is_string()) out.insert(key, QString::fromStdString(v.get<std::string>()));
    else if (v.is_boolean()) out.insert(key, v.get<bool>());
    else if (v.is_number_unsigned()) out.insert(key, QVariant::fromValue(v.get<std::uint64_t>()));
    else if (v.is_number_integer()) out.insert(key, QVariant::fromValue(v.get<std::int64_t>()));
    else if (v.is_number_float()) out.insert(key, v.get<double>());
  }
  return out;
}

QString text(const json& object, std::string_view key) {
  return QString::fromStdString(wire::getString(object, key).value_or(""));
}

void later(const std::shared_ptr<NEServiceConnection>& service, std::function<void()> work) {
  QTimer::singleShot(0, service.get(), std::move(work));
}

}  // namespace

NETunnelProviderManager::NETunnelProviderManager(Private, std::shared_ptr<NEServiceConnection> service)
    : service_(std::move(service)) {}

NETunnelProviderManager::~NETunnelProviderManager() {
  if (eventToken_) service_->removeEventHandler(eventToken_);
}

std::shared_ptr<NETunnelProviderManager> NETunnelProviderManager::create() {
  return create(NEServiceConnection::shared());
}

std::shared_ptr<NETunnelProviderManager> NETunnelProviderManager::create(
    std::shared_ptr<NEServiceConnection> service) {
  auto manager = std::make_shared<NETunnelProviderManager>(Private{}, std::move(service));
  manager->watchStatus();
  return manager;
}

void NETunnelProviderManager::watchStatus() {
  std::weak_ptr<NETunnelProviderManager> weak = weak_from_this();
  eventToken_ = service_->addEventHandler([weak](const json& event) {
    auto self = weak.lock();
    if (!self) return;
    const auto name = wire::getString(event, "event").value_or("");
    if (name == wire::kServiceLostEvent) {
      // netextd ends the running tunnel when it stops; a crashed one leaves none running.
      if (self->status_ != NEVPNStatus::invalid) self->status_ = NEVPNStatus::disconnected;
      return;
    }
    if (name != wire::kStatusEvent) return;
    if (self->identifier_.isEmpty() || text(event, "identifier") != self->identifier_) return;
    if (auto status = wire::getInteger(event, "status", 0, 5)) {
      self->status_ = static_cast<NEVPNStatus>(*status);
    }
  });
}

void NETunnelProviderManager::applyRecord(const json& record) {
  identifier_ = text(record, "identifier");
  localizedDescription = text(record, "localizedDescription");
  enabled = wire::getBool(record, "enabled").value_or(false);
  onDemandEnabled = wire::getBool(record, "onDemandEnabled").value_or(false);
  protocolConfiguration.reset();
  if (auto it = record.find("protocol"); it != record.end() && it->is_object()) {
    NETunnelProviderProtocol p;
    p.providerBundleIdentifier = text(*it, "providerBundleIdentifier");
    p.serverAddress = text(*it, "serverAddress");
    p.disconnectOnSleep = wire::getBool(*it, "disconnectOnSleep").value_or(false);
    if (auto c = it->find("providerConfiguration"); c != it->end() && c->is_object()) {
      p.providerConfiguration = mapFromJson(*c);
    }
    protocolConfiguration = std::move(p);
  }
  if (auto status = wire::getInteger(record, "status", 0, 5)) status_ = static_cast<NEVPNStatus>(*status);
}

json NETunnelProviderManager::toRecord() const {
  json record = {{"localizedDescription", localizedDescription.toStdString()},
                 {"enabled", enabled},
                 {"onDemandEnabled", onDemandEnabled},
                 {"protocol", nullptr}};
  if (!identifier_.isEmpty()) record["identifier"] = identifier_.toStdString();
  if (protocolConfiguration) {
    const auto& p = *protocolConfiguration;
    record["protocol"] = {{"providerBundleIdentifier", p.providerBundleIdentifier.toStdString()},
                          {"serverAddress", p.serverAddress.toStdString()},
                          {"disconnectOnSleep", p.disconnectOnSleep},
                          {"providerConfiguration", nullptr}};
    if (p.providerConfiguration) record["protocol"]["providerConfiguration"] = mapToJson(*p.providerConfiguration);
  }
  return record;
}

void NETunnelProviderManager::loadAllFromPreferences(LoadAllCompletion completion) {
  loadAllFromPreferences(NEServiceConnection::shared(), std::move(completion));
}

void NETunnelProviderManager::loadAllFromPreferences(std::shared_ptr<NEServiceConnection> service,
                                                     LoadAllCompletion completion) {
  service->send({{"type", wire::kLoadAll}},
                [service, completion = std::move(completion)](std::optional<PlatformError> error,
                                                              const json& body) {
                  std::vector<std::shared_ptr<NETunnelProviderManager>> managers;
                  if (!error) {
                    if (auto it = body.find("profiles"); it != body.end() && it->is_array()) {
                      for (const auto& record : *it) {
                        auto manager = create(service);
                        manager->applyRecord(record);
                        managers.push_back(std::move(manager));
                      }
                    }
                  }
                  completion(std::move(managers), std::move(error));
                });
}

void NETunnelProviderManager::saveToPreferences(Completion completion) {
  auto self = shared_from_this();
  service_->send({{"type", wire::kSave}, {"profile", toRecord()}},
                 [self, completion = std::move(completion)](std::optional<PlatformError> error, const json& body) {
                   if (!error) {
                     if (auto it = body.find("profile"); it != body.end()) self->applyRecord(*it);
                   }
                   if (completion) completion(std::move(error));
                 });
}

void NETunnelProviderManager::loadFromPreferences(Completion completion) {
  auto self = shared_from_this();
  if (identifier_.isEmpty()) {
    later(service_, [completion = std::move(completion)] {
      if (completion) completion(makeError(NEVPNError::configurationInvalid, "the profile was never saved"));
    });
    return;
  }
  service_->send({{"type", wire::kLoad}, {"identifier", identifier_.toStdString()}},
                 [self, completion = std::move(completion)](std::optional<PlatformError> error, const json& body) {
                   if (!error) {
                     if (auto it = body.find("profile"); it != body.end()) self->applyRecord(*it);
                   }
                   if (completion) completion(std::move(error));
                 });
}

void NETunnelProviderManager::removeFromPreferences(Completion completion) {
  auto self = shared_from_this();
  if (identifier_.isEmpty()) {
    later(service_, [completion = std::move(completion)] {
      if (completion) completion(makeError(NEVPNError::configurationInvalid, "the profile was never saved"));
    });
    return;
  }
  service_->send({{"type", wire::kRemove}, {"identifier", identifier_.toStdString()}},
                 [self, completion = std::move(completion)](std::optional<PlatformError> error, const json&) {
                   if (!error) {
                     self->identifier_.clear();
                     self->status_ = NEVPNStatus::invalid;
                   }
                   if (completion) completion(std::move(error));
                 });
}

NEVPNStatus NETunnelProviderSession::status() const { return manager_->status_; }

void NETunnelProviderSession::startVPNTunnel(const QVariantMap& options, StartCompletion completion) {
  auto self = manager_->shared_from_this();
  if (manager_->identifier_.isEmpty()) {
    later(manager_->service_, [completion = std::move(completion)] {
      if (completion) completion(makeError(NEVPNError::configurationInvalid, "the profile was never saved"));
    });
    return;
  }
  json request = {{"type", wire::kStart}, {"identifier", manager_->identifier_.toStdString()}};
  request["options"] = mapToJson(options);  // moved in, never copied: it holds the secret
  manager_->service_->send(std::move(request),
                           [self, completion = std::move(completion)](std::optional<PlatformError> error,
                                                                      const json&) {
                             if (completion) completion(std::move(error));
                           });
}

void NETunnelProviderSession::stopVPNTunnel() {
  if (manager_->identifier_.isEmpty()) return;
  manager_->service_->send({{"type", wire::kStop}, {"identifier", manager_->identifier_.toStdString()}},
                           [](std::optional<PlatformError>, const json&) {});
}

std::optional<PlatformError> NETunnelProviderSession::sendProviderMessage(const QByteArray& message,
                                                                          ResponseHandler responseHandler) {
  if (manager_->identifier_.isEmpty()) {
    return makeError(NEVPNError::configurationInvalid, "the profile was never saved");
  }
  auto self = manager_->shared_from_this();
  json request = {{"type", wire::kSendMessage},
                  {"identifier", manager_->identifier_.toStdString()},
                  {"data", wire::encodeBase64(std::string_view(message.constData(),
                                                               static_cast<std::size_t>(message.size())))},
                  {"wantsReply", static_cast<bool>(responseHandler)}};
  manager_->service_->send(
      std::move(request),
      [self, responseHandler = std::move(responseHandler)](std::optional<PlatformError> error, const json& body) {
        if (!responseHandler) return;
        std::optional<QByteArray> reply;
        if (!error) {
          if (auto data = wire::getString(body, "data", kMaxFrameBytes)) {
            if (auto bytes = wire::decodeBase64(*data)) reply = QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()));
          }
        }
        responseHandler(std::move(reply));
      });
  return std::nullopt;
}

}  // namespace harbrix::platform
