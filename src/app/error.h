#pragma once
// The one error type of every command and service. (An engine error carries
// its JSON data by value, so this header needs the whole JSON type.)

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

class AppError {
 public:
  // Declaration order is part of the contract (the variant index).
  enum class Kind : std::uint8_t {
    InvalidInput,
    Conflict,
    Rpc,
    Store,
    Engine,
    Io,
    NotFound,
    Updater,
    Upnp,
    Protocol,
    Aria2,
    TorrentInspection,
    Database,
  };

  struct RpcPayload {
    std::int64_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;  // what the engine sent, if anything
  };
  struct InspectionPayload {
    std::string kind;
    std::string message;
  };

  static AppError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static AppError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  static AppError rpc(std::int64_t code, std::string message,
                      std::optional<nlohmann::json> data = std::nullopt);
  static AppError store(std::string text) { return {Kind::Store, std::move(text)}; }
  static AppError engine(std::string text) { return {Kind::Engine, std::move(text)}; }
  static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AppError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static AppError updater(std::string text) { return {Kind::Updater, std::move(text)}; }
  static AppError upnp(std::string text) { return {Kind::Upnp, std::move(text)}; }
  static AppError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static AppError aria2(std::string text) { return {Kind::Aria2, std::move(text)}; }
  static AppError torrent_inspection(std::string kind, std::string message);
  static AppError database(std::string text) { return {Kind::Database, std::move(text)}; }

  AppError(const AppError&);
  AppError(AppError&&) noexcept;
  AppError& operator=(const AppError&);
  AppError& operator=(AppError&&) noexcept;
  ~AppError();

  [[nodiscard]] Kind kind() const { return kind_; }
  // The JSON key of the variant ("InvalidInput", "Io", "Upnp", ...).
  [[nodiscard]] std::string_view variant_name() const;
  // The text payload of a text variant; for Rpc and TorrentInspection, the message.
  [[nodiscard]] const std::string& text() const;
  // Present only for Rpc / TorrentInspection.
  [[nodiscard]] const RpcPayload* rpc_payload() const;
  [[nodiscard]] const InspectionPayload* inspection_payload() const;

  // The display text ("IO error: ...").
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const AppError& a, const AppError& b);

 private:
  AppError(Kind kind, std::string text);
  Kind kind_;
  std::variant<std::string, RpcPayload, InspectionPayload> payload_;
};

template <class T>
using Result = std::expected<T, AppError>;

// Shorthand for `return fail(AppError::io(...))`.
inline std::unexpected<AppError> fail(AppError e) {
  return std::unexpected<AppError>(std::move(e));
}

// Display text of an error: "Invalid input: {}", "Aria2 RPC error [{}]: {}", ...
[[nodiscard]] std::string format_app_error(const AppError& error);

// The externally tagged JSON form with which an IPC command is rejected.
[[nodiscard]] nlohmann::json serialize_app_error(AppError error);

}  // namespace kestrune
