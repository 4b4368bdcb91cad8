#pragma once
// Compact JSON writers for the records of json/reader.h: no whitespace, members in
// declaration order, standard string escaping. Values built for other subsystems
// (`to_value`) are nlohmann::json objects, whose members keep byte order of their keys.
//
//   std::string out;
//   record_io::ObjectWriter obj(out);            // writes "{"
//   obj.member("gid", task.gid);            // "gid":"..."
//   obj.member("files", task.files);        // ,"files":[...]
//   obj.close();                            // "}"
//
//   record_io::write_text(out, record);          // a whole record, list, optional, ...
//   nlohmann::json v = record_io::to_value(record);

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "record_io/reader.h"

namespace kestrune::record_io {

// Appends `s` as a JSON string: quotes, and \" \\ \b \f \n \r \t or \u00XX for the
// other control characters; every other byte as it stands.
void write_string(std::string& out, std::string_view s);

namespace detail {
void write_text(std::string& out, const TypeDesc& type, const void* value);
nlohmann::json to_value(const TypeDesc& type, const void* value);
}  // namespace detail

template <class T>
void write_text(std::string& out, const T& value) {
  detail::write_text(out, type_desc<T>(), &value);
}

template <class T>
[[nodiscard]] std::string to_text(const T& value) {
  std::string out;
  write_text(out, value);
  return out;
}

template <class T>
[[nodiscard]] nlohmann::json to_value(const T& value) {
  return detail::to_value(type_desc<T>(), &value);
}

// One object being written. The first-member flag decides the separator, so members
// can be written by different functions in any order.
class ObjectWriter {
 public:
  // Opens a new object.
  explicit ObjectWriter(std::string& out) : out_(&out) { out.push_back('{'); }
  // Continues an object another writer opened; `first` is true when it has no member yet.
  ObjectWriter(std::string& out, bool first) : out_(&out), first_(first) {}

  // Writes the separator and `"key":`; the caller appends the value.
  std::string& key(std::string_view key) {
    if (!first_) out_->push_back(',');
    first_ = false;
    write_string(*out_, key);
    out_->push_back(':');
    return *out_;
  }

  template <class T>
  void member(std::string_view name, const T& value) {
    key(name);
    write_text(*out_, value);
  }

  void close() { out_->push_back('}'); }

  [[nodiscard]] bool first() const { return first_; }
  [[nodiscard]] std::string& out() { return *out_; }

 private:
  std::string* out_;
  bool first_ = true;
};

}  // namespace kestrune::record_io
