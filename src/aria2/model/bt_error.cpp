/*
 * Carries the engine's structured error between JSON and Aria2BtError. A single field table ties
 * JSON keys to struct members, and the read and write functions are thin calls into record_io that
 * pass just the type or the value. Absence travels as an empty optional on the C++ side and as
 * null on the JSON side.
 */
#include "aria2/model/bt_error.h"

namespace kestrune::aria2 {

// The pointer is a tag that selects the overload for this type. It is unnamed and never read, so
// callers may pass null.
const record_io::RecordDesc& json_record(const Aria2BtError*) {
  using E = Aria2BtError;
  // Built once on the first call and kept for the life of the program, so the returned reference
  // stays valid. The order gives the field numbers: code is 0 and file is 6.
  static const record_io::RecordDesc desc{"Aria2BtError",
                                          {
                                              record_io::field<&E::code>("code"),
                                              record_io::field<&E::kind>("kind"),
                                              record_io::field<&E::category>("category"),
                                              record_io::field<&E::message>("message"),
                                              record_io::field<&E::recoverable>("recoverable"),
                                              record_io::field<&E::operation>("operation"),
                                              record_io::field<&E::file>("file"),
                                          }};
  return desc;
}

// Looks the key up in the table above, so the header's range of numbers has to change along with
// the table.
std::size_t aria2_bt_error_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2BtError*>(nullptr)).field_index(key);
}

record_io::ReadResult<std::optional<Aria2BtError>> read_aria2_bt_error_json(std::string_view text) {
  return record_io::read_text<std::optional<Aria2BtError>>(text);
}

// The value is handed over to the reader; the caller should not rely on its contents afterwards.
record_io::ReadResult<std::optional<Aria2BtError>> aria2_bt_error_from_value(
    nlohmann::json&& value) {
  return record_io::read_value<std::optional<Aria2BtError>>(std::move(value));
}

void write_aria2_bt_error_json(record_io::ObjectWriter& bt,
                               const std::optional<Aria2BtError>& error) {
  bt.member("error", error);
}

// The key is set even when there is no error, replacing an earlier one. Indexing by key needs an
// object or a null value; nlohmann::json throws for other kinds.
void aria2_bt_error_to_value(nlohmann::json& bt, const std::optional<Aria2BtError>& error) {
  bt["error"] = record_io::to_value(error);
}

}  // namespace kestrune::aria2
