#include "shell/invoke.h"

namespace kestrune {

ReplyValue ReplyValue::from_text(std::string text) {
  ReplyValue value;
  value.text_ = std::move(text);
  return value;
}

nlohmann::json ReplyValue::to_json() const {
  if (text_) return nlohmann::json::parse(*text_);
  return tree();
}

std::string ReplyValue::dump() const {
  if (text_) return *text_;
  return tree().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool operator==(const ReplyValue& a, const ReplyValue& b) {
  if (a.text_ && b.text_ && *a.text_ == *b.text_) return true;
  if (!a.text_ && !b.text_) return a.tree() == b.tree();
  return a.to_json() == b.to_json();
}

std::string reply_script(const ReplyValue& reply) {
  if (!reply.is_text()) {
    return reply.tree().dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
  // Both separators are E2 80 A8/A9, and occur only inside strings.
  const std::string& text = reply.text();
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (std::size_t i = text.find('\xE2'); i != std::string::npos; i = text.find('\xE2', i + 1)) {
    if (i + 2 >= text.size() || text[i + 1] != '\x80' ||
        (text[i + 2] != '\xA8' && text[i + 2] != '\xA9')) {
      continue;
    }
    out.append(text, run, i - run);
    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    run = i + 3;
  }
  out.append(text, run, std::string::npos);
  return out;
}

}  // namespace kestrune
