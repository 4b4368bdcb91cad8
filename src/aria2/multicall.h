#pragma once
// The reply of one "system.multicall": one item per sub-call, in call order.
// The engine answers a sub-call with its result wrapped in a one-element array,
// or with a fault object {"code", "message"} where a single call would have had
// an error reply.
//
//   auto reply = co_await aria2::json_rpc_call_raw<aria2::MulticallReply>(
//       client, "system.multicall", params);
//   if (auto at = reply->first_fault()) log(reply->items[*at].message);

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "record_io/reader.h"

namespace kestrune::aria2 {

// The message of a fault that names none.
inline constexpr std::string_view kUnknownRpcError = "unknown RPC error";

// One item, classified once for every caller: an object holding "code" (of
// any value) is a fault; an array of exactly one element is a result; anything
// else is malformed.
struct MulticallItem {
  enum class Form : std::uint8_t { Result, Fault, Malformed };

  Form form = Form::Malformed;
  // Result: the sub-call's result. Fault, Malformed: the item as sent.
  nlohmann::json value;
  // Fault only: "code" when it is an integer, else 0; "message" when it is a
  // text, else kUnknownRpcError; "data" unless missing or null.
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;

  // Fault only: the error a single call answered with this fault gives
  // (Rpc, or TorrentInspection for the engine's inspection faults).
  [[nodiscard]] AppError fault_error() const;

  // What a fault stands for to the caller: the failure of its sub-call, or
  // just another item the caller cannot use.
  enum class FaultAs : std::uint8_t { CallError, Invalid };

  // The item as its sub-call's outcome, by one rule for every caller: a
  // result's value; a fault as fault_error() (FaultAs::CallError) or as an
  // invalid item (FaultAs::Invalid); an invalid item as
  // AppError::aria2("{invalid}{the item as sent}"), where `invalid` names
  // what the caller expected ("Invalid task list: ").
  [[nodiscard]] Result<nlohmann::json> take_result(std::string_view invalid,
                                                   FaultAs faults = FaultAs::CallError) &&;
};

// The item's result read as T by the record reader (json/reader.h), after
// MulticallItem::take_result; a value T cannot hold is
// AppError::aria2("{invalid}{the reader's message}").
template <class T>
[[nodiscard]] Result<T> read_multicall_item(
    MulticallItem&& item, std::string_view invalid,
    MulticallItem::FaultAs faults = MulticallItem::FaultAs::CallError) {
  Result<nlohmann::json> value = std::move(item).take_result(invalid, faults);
  if (!value) return fail(std::move(value.error()));
  auto read = kestrune::record_io::read_value<T>(std::move(*value));
  if (!read) return fail(AppError::aria2(std::string(invalid) + read.error().display()));
  return std::move(*read);
}

struct MulticallReply {
  std::vector<MulticallItem> items;

  // The index of the first fault; later items are not looked at.
  [[nodiscard]] std::optional<std::size_t> first_fault() const;
};

// Read from the array of items (any other value is refused as "a sequence").
const record_io::TypeDesc& json_custom(const MulticallReply*);

// The reply as JSON values again, each item as the engine sent it.
[[nodiscard]] nlohmann::json multicall_reply_value(const MulticallReply& reply);

}  // namespace kestrune::aria2
