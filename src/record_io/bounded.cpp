#include "record_io/bounded.h"

#include <utility>
#include <vector>

namespace kestrune::record_io {

namespace {

using Json = nlohmann::json;

// Builds the tree from SAX events. nlohmann's callback parser rescans the
// enclosing object for a discarded member after every object closes, which
// makes an array of N objects cost N²; this builder only ever touches the
// container that is open.
class BoundedBuilder {
 public:
  BoundedBuilder(BoundedParse& out, std::size_t max_depth) : out_(out), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    return put(Json(value));
  }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    const std::size_t level = open_levels();
    if (!out_.too_deep && level == 1) {
      out_.outer_key = name;
      out_.inner_key.clear();
    } else if (!out_.too_deep && level == 2) {
      out_.inner_key = name;
    }
    if (skipped_ == 0) pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    failed_ = true;
    return false;
  }

  [[nodiscard]] bool failed() const { return failed_; }

 private:
  // Containers open around the next event, refused ones included.
  [[nodiscard]] std::size_t open_levels() const { return built_.size() + skipped_; }

  // Places a value in the open container (or as the root) and returns where it
  // went; nothing is placed inside a refused container.
  Json* place(Json&& value) {
    if (built_.empty()) {
      out_.value = std::move(value);
      return &out_.value;
    }
    Json& top = *built_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // Map nodes never move, so the pointer stays good while the member is open.
    Json& slot = top.get_ref<Json::object_t&>()[std::move(pending_key_)];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    if (skipped_ == 0) place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    const std::size_t level = open_levels();
    if (level + 1 > max_depth_) {
      if (!out_.too_deep) {
        out_.too_deep = true;
        if (level < 2) out_.inner_key.clear();
        if (level < 1) out_.outer_key.clear();
      }
      // The refused container and everything in it is dropped; what lies
      // beside it still reads.
      skipped_ = 1;
      pending_key_.clear();
      return true;
    }
    built_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else if (!built_.empty()) {
      built_.pop_back();
    }
    return true;
  }

  BoundedParse& out_;
  std::size_t max_depth_;
  std::vector<Json*> built_;
  std::size_t skipped_ = 0;
  Json::string_t pending_key_;
  bool failed_ = false;
};

}  // namespace

BoundedParse parse_bounded(std::string_view text, std::size_t max_depth) {
  BoundedParse out;
  BoundedBuilder builder(out, max_depth);
  // The SAX parser keeps its own stack (no recursion per level).
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                                      Json::input_format_t::json, /*strict=*/true);
  if (!parsed || builder.failed()) {
    out.value = Json(Json::value_t::discarded);
    out.too_deep = false;
    out.outer_key.clear();
    out.inner_key.clear();
  }
  return out;
}

bool nested_deeper_than(const nlohmann::json& value, std::size_t max_depth) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > max_depth) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace kestrune::record_io
