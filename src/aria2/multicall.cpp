/*
 * Turns the JSON array that answers a batch of calls into classified items, and back again. The
 * record reader enters through json_custom, whose descriptor pairs read_reply with
 * multicall_reply_value, and read_reply hands each element to classify. A caller then asks an item
 * for its outcome through take_result, which gets a fault's error from fault_error.
 */
#include "aria2/multicall.h"

#include "aria2/rpc.h"
#include "record_io/describe.h"
#include "record_io/reader.h"

namespace kestrune::aria2 {

namespace {

MulticallItem classify(nlohmann::json&& item) {
  MulticallItem out;
  if (item.is_object() && item.contains("code")) {
    out.form = MulticallItem::Form::Fault;
    const nlohmann::json& code = item["code"];
    out.code = code.is_number_integer() ? code.get<std::int64_t>() : 0;
    auto message = item.find("message");
    out.message = message != item.end() && message->is_string() ? message->get<std::string>()
                                                                : std::string(kUnknownRpcError);
    auto data = item.find("data");
    if (data != item.end() && !data->is_null()) out.data = *data;
    // Moved last, because code, message and data are read out of item first. The fault object is
    // kept whole so that it can be written back or quoted in an error.
    out.value = std::move(item);
  } else if (item.is_array() && item.size() == 1) {
    out.form = MulticallItem::Form::Result;
    out.value = std::move(item[0]);
  } else {
    out.value = std::move(item);
  }
  return out;
}

std::optional<std::string> read_reply(nlohmann::json& value, MulticallReply& out) {
  if (!value.is_array()) return kestrune::record_io::invalid_type(value, "a sequence");
  // The reference to the underlying vector lets classify move each element out instead of copying
  // it; value is left holding moved-from elements.
  auto& items = value.get_ref<nlohmann::json::array_t&>();
  out.items.clear();
  out.items.reserve(items.size());
  for (nlohmann::json& item : items) out.items.push_back(classify(std::move(item)));
  return std::nullopt;
}

}  // namespace

AppError MulticallItem::fault_error() const {
  return json_rpc_error_to_app_error(JsonRpcError{.code = code, .message = message, .data = data});
}

Result<nlohmann::json> MulticallItem::take_result(std::string_view invalid, FaultAs faults) && {
  if (form == Form::Result) return std::move(value);
  if (form == Form::Fault && faults == FaultAs::CallError) return fail(fault_error());
  // Malformed items end here, as do faults under FaultAs::Invalid. An empty array with the prefix
  // "Invalid task list: " gives "Invalid task list: []".
  return fail(AppError::aria2(std::string(invalid) + value.dump()));
}

std::optional<std::size_t> MulticallReply::first_fault() const {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].form == MulticallItem::Form::Fault) return i;
  }
  return std::nullopt;
}

nlohmann::json multicall_reply_value(const MulticallReply& reply) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : reply.items) {
    // Reading unwrapped a result, so "x" goes back as ["x"].
    list.push_back(item.form == MulticallItem::Form::Result ? nlohmann::json::array({item.value})
                                                            : item.value);
  }
  return list;
}

const kestrune::record_io::TypeDesc& json_custom(const MulticallReply*) {
  static const kestrune::record_io::TypeDesc desc =
      kestrune::record_io::custom_type<MulticallReply, &read_reply, &multicall_reply_value>(
          "a sequence");
  return desc;
}

}  // namespace kestrune::aria2
