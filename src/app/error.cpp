/*
 * Turns one tagged error value into its display text and its JSON form. The kind indexes a table
 * that gives the JSON key and the display prefix, while the type held in the payload variant
 * decides what follows them. The two factories here set kind and payload together, and comparison
 * and formatting rely on that pairing.
 */
#include "app/error.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

namespace kestrune {

namespace {

struct VariantInfo {
  std::string_view name;
  std::string_view display;  // prefix before the payload
};

// Indexed by the numeric value of Kind, so the rows must keep the enum's order: Kind::Rpc is 2 and
// picks the third row. A new kind needs a row at the same position and a larger array size.
constexpr std::array<VariantInfo, 13> kVariants{{
    {"InvalidInput", "Invalid input: "},
    {"Conflict", "Conflict: "},
    {"Rpc", "Aria2 RPC error "},
    {"Store", "Store error: "},
    {"Engine", "Engine error: "},
    {"Io", "IO error: "},
    {"NotFound", "Not found: "},
    {"Updater", "Updater error: "},
    {"Upnp", "UPnP error: "},
    {"Protocol", "Protocol error: "},
    {"Aria2", "Aria2 RPC error: "},
    {"TorrentInspection", "Torrent inspection error "},
    {"Database", "Database error: "},
}};

const VariantInfo& info(AppError::Kind kind) {
  return kVariants[static_cast<std::size_t>(kind)];
}

}  // namespace

AppError::AppError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
AppError::AppError(const AppError&) = default;
AppError::AppError(AppError&&) noexcept = default;
AppError& AppError::operator=(const AppError&) = default;
AppError& AppError::operator=(AppError&&) noexcept = default;
AppError::~AppError() = default;

AppError AppError::rpc(std::int64_t code, std::string message, std::optional<nlohmann::json> data) {
  // The constructor takes only text, so the error starts with an empty string and the structured
  // payload replaces it on the next line.
  AppError e(Kind::Rpc, {});
  e.payload_ = RpcPayload{code, std::move(message), std::move(data)};
  return e;
}

AppError AppError::torrent_inspection(std::string kind, std::string message) {
  AppError e(Kind::TorrentInspection, {});
  e.payload_ = InspectionPayload{std::move(kind), std::move(message)};
  return e;
}

std::string_view AppError::variant_name() const {
  return info(kind_).name;
}

const std::string& AppError::text() const {
  if (const auto* rpc = std::get_if<RpcPayload>(&payload_)) return rpc->message;
  if (const auto* insp = std::get_if<InspectionPayload>(&payload_)) return insp->message;
  // Only the plain text kinds get here; std::get would throw if the variant held anything else.
  return std::get<std::string>(payload_);
}

const AppError::RpcPayload* AppError::rpc_payload() const {
  return std::get_if<RpcPayload>(&payload_);
}

const AppError::InspectionPayload* AppError::inspection_payload() const {
  return std::get_if<InspectionPayload>(&payload_);
}

std::string AppError::to_string() const {
  std::string out(info(kind_).display);
  if (const auto* rpc = rpc_payload()) {
    // The prefix for these two kinds ends in a space instead of a colon, so code 1 with message
    // "x" reads "Aria2 RPC error [1]: x".
    out += fmt::format("[{}]: {}", rpc->code, rpc->message);
  } else if (const auto* insp = inspection_payload()) {
    out += fmt::format("[{}]: {}", insp->kind, insp->message);
  } else {
    out += std::get<std::string>(payload_);
  }
  return out;
}

bool operator==(const AppError& a, const AppError& b) {
  // Equal kinds hold the same payload type, which is why the pointers taken from `b` below are
  // used without a null test.
  if (a.kind_ != b.kind_) return false;
  if (const auto* ra = a.rpc_payload()) {
    const auto* rb = b.rpc_payload();
    return ra->code == rb->code && ra->message == rb->message && ra->data == rb->data;
  }
  if (const auto* ia = a.inspection_payload()) {
    const auto* ib = b.inspection_payload();
    return ia->kind == ib->kind && ia->message == ib->message;
  }
  return a.text() == b.text();
}

std::string format_app_error(const AppError& error) {
  return error.to_string();
}

nlohmann::json serialize_app_error(AppError error) {
  try {
    nlohmann::json value;
    if (const auto* rpc = error.rpc_payload()) {
      // Missing data is written as null, so the key is present either way:
      // {"Rpc":{"code":1,"message":"x","data":null}}.
      value = nlohmann::json{
          {"code", rpc->code}, {"message", rpc->message}, {"data", rpc->data.value_or(nullptr)}};
    } else if (const auto* insp = error.inspection_payload()) {
      value = nlohmann::json{{"kind", insp->kind}, {"message", insp->message}};
    } else {
      value = error.text();
    }
    nlohmann::json out = nlohmann::json::object();
    out[std::string(error.variant_name())] = std::move(value);
    // A text may quote bytes that are not UTF-8 (a damaged file, a file name):
    // they become U+FFFD, and the error keeps its shape.
    try {
      (void)out.dump();
    } catch (const nlohmann::json::type_error&) {
      out =
          nlohmann::json::parse(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    // Last resort when the JSON library throws: a bare string with the library's message, without
    // the variant key.
    return nlohmann::json(std::string(e.what()));
  }
}

}  // namespace kestrune
