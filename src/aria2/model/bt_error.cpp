#include "aria2/model/bt_error.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2BtError*) {
  using E = Aria2BtError;
  static const json::RecordDesc desc{"Aria2BtError",
                                     {
                                         json::field<&E::code>("code"),
                                         json::field<&E::kind>("kind"),
                                         json::field<&E::category>("category"),
                                         json::field<&E::message>("message"),
                                         json::field<&E::recoverable>("recoverable"),
                                         json::field<&E::operation>("operation"),
                                         json::field<&E::file>("file"),
                                     }};
  return desc;
}

std::size_t aria2_bt_error_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2BtError*>(nullptr)).field_index(key);
}

json::ReadResult<std::optional<Aria2BtError>> read_aria2_bt_error_json(std::string_view text) {
  return json::read_text<std::optional<Aria2BtError>>(text);
}

json::ReadResult<std::optional<Aria2BtError>> aria2_bt_error_from_value(nlohmann::json&& value) {
  return json::read_value<std::optional<Aria2BtError>>(std::move(value));
}

void write_aria2_bt_error_json(json::ObjectWriter& bt, const std::optional<Aria2BtError>& error) {
  bt.member("error", error);
}

void aria2_bt_error_to_value(nlohmann::json& bt, const std::optional<Aria2BtError>& error) {
  bt["error"] = json::to_value(error);
}

}  // namespace kestrune::aria2
