/*
 * Converts a list of enabled game modes to and from the stored LocalClientPreferences bytes,
 * checking each mode against kSupportedGameModes in both directions, and renders
 * StoredPreferencesError as text. Saving stops at the first unsupported mode and returns no bytes.
 * Loading first runs the generic codec, then requires the preferences member to be present, then
 * checks the modes in stored order.
 */
#include "proto/session_telemetry/client_preferences.hpp"

#include <algorithm>

#include "corvan_client_session_telemetry_v1.pb.h"

namespace tolv::proto_session_telemetry {
namespace {

namespace pb = corvan::client::session_telemetry::v1;

// Exact comparison over the two entries, so a different case or an empty string is unsupported.
bool supported(std::string_view mode) {
  return std::find(kSupportedGameModes.begin(), kSupportedGameModes.end(), mode) !=
         kSupportedGameModes.end();
}

}  // namespace

std::string StoredPreferencesError::display() const {
  switch (kind_) {
    case Kind::kMissingPreferences: return "missing client preferences";
    case Kind::kUnsupportedGameMode: return "unsupported game mode";
    case Kind::kDecode: break;
  }
  // An error built from Kind::kDecode alone has no codec error and displays as empty text.
  return decode_error_ ? decode_error_->display() : std::string();
}

std::expected<std::vector<std::uint8_t>, StoredPreferencesError> encode_stored_client_preferences(
    std::span<const std::string> enabled_game_modes) {
  pb::LocalClientPreferences stored;
  pb::ClientPreferences* preferences = stored.mutable_preferences();
  for (const std::string& mode : enabled_game_modes) {
    if (!supported(mode)) {
      return std::unexpected(StoredPreferencesError(StoredPreferencesError::Kind::kUnsupportedGameMode));
    }
    preferences->add_enabled_game_modes(mode);
  }
  // An empty span still sets the preferences member, so the bytes are "0a 00" and load back as an
  // empty list rather than as missing preferences.
  return proto_codec::encode(stored);
}

std::expected<std::vector<std::string>, StoredPreferencesError> decode_stored_client_preferences(
    std::span<const std::uint8_t> bytes) {
  auto stored = proto_codec::decode<pb::LocalClientPreferences>(bytes);
  if (!stored) return std::unexpected(StoredPreferencesError(std::move(stored.error())));
  // Empty input, or input holding only unknown fields, decodes without the member and lands here.
  if (!stored->has_preferences()) {
    return std::unexpected(StoredPreferencesError(StoredPreferencesError::Kind::kMissingPreferences));
  }
  std::vector<std::string> modes;
  for (const std::string& mode : stored->preferences().enabled_game_modes()) {
    if (!supported(mode)) {
      return std::unexpected(StoredPreferencesError(StoredPreferencesError::Kind::kUnsupportedGameMode));
    }
    modes.push_back(mode);
  }
  return modes;
}

}  // namespace tolv::proto_session_telemetry
