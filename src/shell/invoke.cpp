/*
 * Converts a command's answer between its two forms and writes it as script text. Where text is
 * wanted, a text reply is passed on without being parsed. It is parsed only by to_json, which
 * equality also uses when the quick comparisons do not settle the matter.
 */
#include "shell/invoke.h"

#include <ostream>

namespace kestrune {

ReplyValue ReplyValue::from_text(std::string text) {
  ReplyValue value;
  value.value_ = std::move(text);
  return value;
}

nlohmann::json ReplyValue::to_json() const& {
  if (is_text()) return nlohmann::json::parse(text());
  return tree();
}

nlohmann::json ReplyValue::to_json() && {
  if (is_text()) return nlohmann::json::parse(text());
  return std::move(std::get<nlohmann::json>(value_));
}

std::string ReplyValue::dump() const {
  if (is_text()) return text();
  return tree().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool operator==(const ReplyValue& a, const ReplyValue& b) {
  // Texts that differ may still be equal values, as `{"a":1,"b":2}` and `{"b":2,"a":1}` are, so
  // they fall through to the parsed comparison at the end.
  if (a.is_text() && b.is_text() && a.text() == b.text()) return true;
  if (!a.is_text() && !b.is_text()) return a.tree() == b.tree();
  return a.to_json() == b.to_json();
}

std::ostream& operator<<(std::ostream& out, const ReplyValue& value) {
  return out << (value.is_text() ? "text " : "") << value.dump();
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
    // Other characters start with E2 too: the euro sign, E2 82 AC, fails the second-byte test and
    // stays in the pending run, to be copied with it later.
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
