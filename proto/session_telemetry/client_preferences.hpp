#pragma once
// The stored form of the client preferences: row 1 of the preferences database holds a
// `LocalClientPreferences` wrapping the enabled game modes. Only the two modes the
// service knows may be stored or loaded.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/codec/codec.hpp"

namespace tolv::proto_session_telemetry {

inline constexpr std::array<std::string_view, 2> kSupportedGameModes = {"cs2_pendra",
                                                                       "cs2_matchmaking"};

class StoredPreferencesError {
 public:
  enum class Kind {
    kDecode,               // the stored bytes do not decode
    kMissingPreferences,   // "missing client preferences"
    kUnsupportedGameMode,  // "unsupported game mode"
  };

  explicit StoredPreferencesError(Kind kind) : kind_(kind) {}
  explicit StoredPreferencesError(proto_codec::ProtobufDecodeError error)
      : kind_(Kind::kDecode), decode_error_(std::move(error)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // Set for kDecode.
  [[nodiscard]] const std::optional<proto_codec::ProtobufDecodeError>& decode_error() const {
    return decode_error_;
  }
  [[nodiscard]] std::string display() const;

 private:
  Kind kind_;
  std::optional<proto_codec::ProtobufDecodeError> decode_error_;
};

// The bytes to store for `enabled_game_modes` (in the given order, duplicates kept), or
// "unsupported game mode" when a mode is not one of kSupportedGameModes.
std::expected<std::vector<std::uint8_t>, StoredPreferencesError> encode_stored_client_preferences(
    std::span<const std::string> enabled_game_modes);

// The enabled game modes of stored bytes, in stored order. Fails with the decode error,
// with "missing client preferences" when the record holds no preferences, or with
// "unsupported game mode" when it names a mode other than kSupportedGameModes.
std::expected<std::vector<std::string>, StoredPreferencesError> decode_stored_client_preferences(
    std::span<const std::uint8_t> bytes);

}  // namespace tolv::proto_session_telemetry
