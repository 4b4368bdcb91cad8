/*
 * Converts between the JSON text of a download request and an `AddRequest`. While the text is
 * parsed, `DuplicateFinder` follows the parser events to catch repeated keys, which the finished
 * document no longer shows. Then `read_add_request` walks `kFields` and passes each value to
 * `read_field`, for the object form and the array form alike. The first error message ends the
 * reading and is handed up unchanged. `write_add_request` produces the object form with its keys
 * in the order of the same table.
 */
#include "services/external_input/add_request.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "json/describe.h"

namespace kestrune::services {

namespace {

using nlohmann::json;
using Event = json::parse_event_t;

// The order carries meaning: it gives the positions in the array form and the order in which an
// object is checked, so {} reports the missing `id` first. `filenameSource` must stay last,
// because only the last array element may be left out.
constexpr std::array<std::string_view, 9> kFields = {
    "id",       "url",           "finalUrl", "referer", "cookie", "userAgent", "requestHeaders",
    "filename", "filenameSource"};
// Position of "requestHeaders" in `kFields`; the two must change together, or `DuplicateFinder`
// looks for headers in the wrong array element.
constexpr std::size_t kHeadersIndex = 6;
constexpr std::array<std::string_view, 2> kHeaderFields = {"name", "value"};

template <std::size_t N>
bool known(const std::array<std::string_view, N>& fields, std::string_view key) {
  for (auto f : fields) {
    if (f == key) return true;
  }
  return false;
}

// Finds a known key given twice. The DOM keeps only the last occurrence, so this
// runs as a parser callback that knows which container is the request and which
// are its headers (keys repeated inside skipped values are not errors).
class DuplicateFinder {
 public:
  // The depth argument is ignored because the stack keeps its own nesting. Example: for
  // {"url":"a","url":"b"} the second insert into `seen` fails and the error becomes "duplicate
  // field `url`".
  bool operator()(int, Event event, json& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // The role is worked out before the push, while the parent is still on top of the stack.
        stack_.push_back({event == Event::object_start, child_role(event == Event::object_start)});
        break;
      case Event::object_end:
      case Event::array_end:
        // The pop comes first so that the finished container counts as an element of its parent,
        // not of itself.
        stack_.pop_back();
        element_done();
        break;
      case Event::key: {
        auto& top = stack_.back();
        // Stored before the value arrives, because `child_role` reads it when that value turns out
        // to be a container.
        top.key = parsed.get<std::string>();
        const bool checked = (top.role == Role::Request && known(kFields, top.key)) ||
                             (top.role == Role::Header && known(kHeaderFields, top.key));
        // Only the first duplicate is kept as the error.
        if (checked && !top.seen.insert(top.key).second && !error_) {
          error_ = fmt::format("duplicate field `{}`", top.key);
        }
        break;
      }
      case Event::value:
        element_done();
        break;
    }
    // Keeps every value and lets parsing go on after a duplicate, so a later syntax error is the
    // one reported.
    return true;
  }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  // `Other` marks containers whose keys are not checked; everything nested in one is `Other` too.
  enum class Role { Request, RequestArray, HeaderList, Header, Other };
  // `key` and `seen` serve objects, `index` serves arrays, where it is the position of the element
  // being read.
  struct Frame {
    bool object;
    Role role;
    std::string key;
    std::size_t index = 0;
    std::set<std::string> seen;
  };

  // Example: in an object request, the array under "requestHeaders" is a `HeaderList` and each
  // object in it a `Header`. In an array request, the list is recognised by its position, 6. A
  // header written as an array has no keys to check and becomes `Other`.
  Role child_role(bool object) const {
    if (stack_.empty()) return object ? Role::Request : Role::RequestArray;
    const auto& parent = stack_.back();
    switch (parent.role) {
      case Role::Request:
        return (!object && parent.key == "requestHeaders") ? Role::HeaderList : Role::Other;
      case Role::RequestArray:
        return (!object && parent.index == kHeadersIndex) ? Role::HeaderList : Role::Other;
      case Role::HeaderList:
        return object ? Role::Header : Role::Other;
      default:
        return Role::Other;
    }
  }
  // The stack is empty once the root value has ended, or when the root is a scalar.
  void element_done() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
  }

  std::vector<Frame> stack_;
  std::optional<std::string> error_;
};

using Error = std::unexpected<std::string>;

std::expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return Error(::kestrune::json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Null means absent, while an empty string stays a present value. `id` and `url` go through
// `read_text` instead, where null is an error.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto t = read_text(v);
  if (!t) return Error(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Null is refused here, unlike for the optional texts. The size test runs before `v.begin()` is
// read, so an empty object is reported as a wrong type.
std::expected<FilenameSource, std::string> read_filename_source(const json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The one-member form {"browser": null} names the variant by its key.
    name = v.begin().key();
  } else {
    return Error(::kestrune::json::invalid_type(v, "enum FilenameSource"));
  }
  if (name == "browser") return FilenameSource::Browser;
  if (name == "suggested") return FilenameSource::Suggested;
  return Error(fmt::format("unknown variant `{}`, expected `browser` or `suggested`", name));
}

// Accepts ["DNT","1"] as well as {"name":"DNT","value":"1"}. The array must have exactly two
// elements; in the object both keys are required and others are ignored.
std::expected<ExternalRequestHeader, std::string> read_header(const json& v) {
  ExternalRequestHeader h;
  if (v.is_array()) {
    if (v.size() < 2) {
      return Error(fmt::format(
          "invalid length {}, expected struct ExternalRequestHeader with 2 elements", v.size()));
    }
    if (v.size() > 2) {
      return Error(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    auto name = read_text(v[0]);
    if (!name) return Error(name.error());
    auto value = read_text(v[1]);
    if (!value) return Error(value.error());
    return ExternalRequestHeader{std::move(*name), std::move(*value)};
  }
  if (!v.is_object())
    return Error(::kestrune::json::invalid_type(v, "struct ExternalRequestHeader"));
  for (auto field : kHeaderFields) {
    auto it = v.find(field);
    if (it == v.end()) return Error(fmt::format("missing field `{}`", field));
    auto text = read_text(*it);
    if (!text) return Error(text.error());
    (field == "name" ? h.name : h.value) = std::move(*text);
  }
  return h;
}

// Null is not an empty list; only leaving the key out gives one. Order and repeated header names
// are kept.
std::expected<std::vector<ExternalRequestHeader>, std::string> read_headers(const json& v) {
  if (!v.is_array()) return Error(::kestrune::json::invalid_type(v, "a sequence"));
  std::vector<ExternalRequestHeader> out;
  for (const auto& item : v) {
    auto h = read_header(item);
    if (!h) return Error(h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

// Stores one field's value into the record; `v` is the JSON value given for it.
std::optional<std::string> read_field(AddRequest& r, std::string_view field, const json& v) {
  // In these helpers an empty optional means success and a text is the error; the target is
  // written only on success.
  auto set_text = [&](std::string& dst) -> std::optional<std::string> {
    auto t = read_text(v);
    if (!t) return t.error();
    dst = std::move(*t);
    return std::nullopt;
  };
  auto set_optional = [&](std::optional<std::string>& dst) -> std::optional<std::string> {
    auto t = read_optional_text(v);
    if (!t) return t.error();
    dst = std::move(*t);
    return std::nullopt;
  };
  if (field == "id") return set_text(r.id);
  if (field == "url") return set_text(r.url);
  if (field == "finalUrl") return set_optional(r.final_url);
  if (field == "referer") return set_optional(r.referer);
  if (field == "cookie") return set_optional(r.cookie);
  if (field == "userAgent") return set_optional(r.user_agent);
  if (field == "filename") return set_optional(r.filename);
  if (field == "requestHeaders") {
    auto h = read_headers(v);
    if (!h) return h.error();
    r.request_headers = std::move(*h);
    return std::nullopt;
  }
  // Whatever matched no branch above is read as `filenameSource`, so a key added to `kFields`
  // needs its own branch before this point.
  auto s = read_filename_source(v);
  if (!s) return s.error();
  r.filename_source = *s;
  return std::nullopt;
}

}  // namespace

std::string_view filename_source_name(FilenameSource source) {
  return source == FilenameSource::Browser ? "browser" : "suggested";
}

std::expected<AddRequest, std::string> read_add_request(std::string_view text) {
  DuplicateFinder finder;
  json doc;
  try {
    // The parser copies its callback. Without `std::ref` the duplicate would be recorded in that
    // copy and `finder` would stay empty.
    doc = json::parse(text, std::ref(finder));
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  // Checked before any field is read, since the document now holds just one of the repeated
  // values.
  if (finder.error()) return Error(*finder.error());

  AddRequest r;
  if (doc.is_array()) {
    // The sequence form: the values in key order; only the last may be left out.
    if (doc.size() < kFields.size() - 1) {
      return Error(
          fmt::format("invalid length {}, expected struct AddRequest with 9 elements", doc.size()));
    }
    if (doc.size() > kFields.size()) {
      return Error(fmt::format("invalid length {}, expected fewer elements in array", doc.size()));
    }
    // The size is 8 or 9 here. With 8, the loop ends at `filename` and the source stays
    // `Suggested`.
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (auto err = read_field(r, kFields[i], doc[i])) return Error(*err);
    }
    return r;
  }
  if (!doc.is_object()) return Error(::kestrune::json::invalid_type(doc, "struct AddRequest"));
  // Walking the table rather than the document skips unknown keys and fixes the order of errors:
  // {"id":1} reports the type of `id`, not the missing `url`.
  for (auto field : kFields) {
    auto it = doc.find(field);
    if (it == doc.end()) {
      if (field == "id" || field == "url") return Error(fmt::format("missing field `{}`", field));
      continue;  // absent optional texts, an empty header list, the default source
    }
    if (auto err = read_field(r, field, *it)) return Error(*err);
  }
  return r;
}

// `ordered_json` keeps the insertion order, where plain `json` would sort the keys. The replace
// handler puts U+FFFD in place of invalid UTF-8, for which `dump` would otherwise throw.
std::string write_add_request(const AddRequest& r) {
  using ordered = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); };
  // Starts as an array so that no headers are written as [], because the reader refuses null for
  // this key.
  ordered headers = ordered::array();
  for (const auto& h : r.request_headers) {
    ordered o;
    o["name"] = h.name;
    o["value"] = h.value;
    headers.push_back(std::move(o));
  }
  ordered o;
  o["id"] = r.id;
  o["url"] = r.url;
  o["finalUrl"] = opt(r.final_url);
  o["referer"] = opt(r.referer);
  o["cookie"] = opt(r.cookie);
  o["userAgent"] = opt(r.user_agent);
  o["requestHeaders"] = std::move(headers);
  o["filename"] = opt(r.filename);
  o["filenameSource"] = std::string(filename_source_name(r.filename_source));
  // Escapes only '"', '\\' and the control characters (lower-case \u00xx); UTF-8 stays as is.
  return o.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace kestrune::services
