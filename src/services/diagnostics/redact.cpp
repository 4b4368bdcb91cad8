/*
 * Removes secrets from configuration JSON and from log text. redact_secrets walks a JSON value
 * recursively and judges each part by its key, while redact_log_text scans plain text twice, first
 * for URLs and then for credentials and key-value pairs. Both routes share the word list and the
 * URL stripping, so a change to either affects configuration and logs alike. No state is kept
 * between calls.
 */
#include "services/diagnostics/redact.h"

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "base/utf8.h"
#include "net/text.h"
#include "net/url.h"

namespace kestrune::diagnostics {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::array<std::string_view, 7> kSecretWords = {
    "secret", "password", "passwd", "cookie", "authorization", "username", "token"};

// The words match anywhere inside the key, so "accesstoken" is caught by "token". The list is
// lower case, so callers must lower the key first.
bool is_secret_key(std::string_view lowered) {
  for (auto word : kSecretWords) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The URL without user info, query and fragment; nothing when it does not parse.
std::optional<std::string> strip_url(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return std::nullopt;
  url->set_username("");
  url->set_password("");
  std::string out = url->serialize(true);
  // The query has to be the tail of the text here, which is why the fragment must already be gone.
  // A query "a=1" removes four characters, its own three and the question mark.
  if (const auto& q = url->query(); q && out.size() >= q->size() + 1) {
    out.resize(out.size() - q->size() - 1);
  }
  return out;
}

}  // namespace

// A variable set to nothing yields an empty string, not an absent value, so reports can tell the
// two apart.
std::optional<std::string> read_env_var_lossy(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return utf8::make_valid(v);
}

nlohmann::json redact_secrets(std::string_view key, const nlohmann::json& value,
                              const std::optional<std::string>& home) {
  const std::string lowered = net::ascii_lowercase(key);
  // The key is tested before the type, so an object, array or number under a secret-like key is
  // replaced as a whole and never descended into.
  if (is_secret_key(lowered)) return std::string(kRedacted);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find("://") != std::string::npos) {
      if (auto stripped = strip_url(text)) return *stripped;
      return text;
    }
    const bool pathish =
        lowered.find("dir") != std::string::npos || lowered.find("path") != std::string::npos;
    // An empty home would match at position 0 and put "~" before every path, hence the check.
    if (pathish && home && !home->empty() && utf8::is_valid(*home)) {
      if (auto pos = text.find(*home); pos != std::string::npos) {
        // With home "/home/u", "/home/u/dl" becomes "~/dl". Only the first occurrence is replaced.
        std::string out = text.substr(0, pos);
        out += '~';
        out.append(text, pos + home->size());
        return out;
      }
    }
    return text;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Elements have no key of their own and inherit the array's, so a list under a path-like key
    // is treated as paths.
    for (const auto& element : value) out.push_back(redact_secrets(key, element, home));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Members are judged by their own key alone; the enclosing key no longer counts.
    for (const auto& [k, v] : value.items()) out[k] = redact_secrets(k, v, home);
    return out;
  }
  return value;
}

nlohmann::json redact_secrets(std::string_view key, const nlohmann::json& value) {
  std::optional<std::string> home;
  if (auto dir = home_dir(process_env())) home = dir->string();
  return redact_secrets(key, value, home);
}

namespace {

// Hyphen and dot belong to a word, so a key such as "x-auth-token" is tested as one piece.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool is_url_char(char c) {
  // The cast keeps bytes of multi-byte UTF-8 characters inside the URL; as signed values they
  // would be negative and end it.
  return static_cast<unsigned char>(c) > 0x20 && c != '"' && c != '\'' && c != '<' && c != '>' &&
         c != '`' && c != '\\';
}

bool is_value_end(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '&' ||
         c == '}' || c == ']' || c == '\n' || c == '\r';
}

// Every "scheme://..." token written without its user info, query and fragment.
std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto mark = text.find("://", i);
    if (mark == std::string_view::npos) break;
    std::size_t start = mark;
    // Walks back over the characters allowed in a scheme, but not before i, since earlier text has
    // already been written out.
    while (start > i &&
           ((text[start - 1] >= 'a' && text[start - 1] <= 'z') ||
            (text[start - 1] >= 'A' && text[start - 1] <= 'Z') ||
            (text[start - 1] >= '0' && text[start - 1] <= '9') || text[start - 1] == '+' ||
            text[start - 1] == '.' || text[start - 1] == '-')) {
      --start;
    }
    std::size_t end = mark + 3;
    while (end < text.size() && is_url_char(text[end])) ++end;
    out.append(text.substr(i, start - i));
    const auto token = text.substr(start, end - start);
    if (start == mark) {
      out.append(token);
    } else if (auto stripped = strip_url(token)) {
      out.append(*stripped);
    } else {
      // Not a URL the parser accepts: keep only the scheme and host part.
      const auto cut = token.find_first_of("@?#", 0);
      out.append(cut == std::string_view::npos ? token : token.substr(0, cut));
      if (cut != std::string_view::npos) out.append("[REDACTED]");
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// Values after "Bearer " / "Basic " and after secret-like keys.
std::string redact_pairs(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Lowering changes no lengths, so one index serves both texts: matching uses this copy and
  // output is taken from the original.
  const std::string lowered = net::ascii_lowercase(text);
  std::size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
      // The scheme must start a word, so "xbearer abc" does not match.
      if (lowered.compare(i, scheme.size(), scheme) == 0 &&
          (i == 0 || !is_word_char(text[i - 1]))) {
        std::size_t j = i + scheme.size();
        while (j < text.size() && text[j] == ' ') ++j;
        std::size_t k = j;
        while (k < text.size() && !is_value_end(text[k])) ++k;
        // If no credential follows, nothing is written here and the word is handled below like any
        // other.
        if (k > j) {
          out.append(text, i, j - i);
          out.append(kRedacted);
          i = k;
          matched = true;
        }
        break;
      }
    }
    if (matched) continue;
    if (is_word_char(text[i]) && (i == 0 || !is_word_char(text[i - 1]))) {
      std::size_t k = i;
      while (k < text.size() && is_word_char(text[k])) ++k;
      const std::string_view word(lowered.data() + i, k - i);
      std::size_t j = k;
      // Steps over the closing quote of a JSON key, so the colon in "token": "x" is found as in
      // token: x.
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
      while (j < text.size() && text[j] == ' ') ++j;
      if (is_secret_key(word) && j < text.size() && (text[j] == '=' || text[j] == ':')) {
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        char quote = 0;
        // The opening quote is copied with the key and the closing one by a later round, so
        // "password": "a b" becomes "password": "[REDACTED]".
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) quote = text[j++];
        std::size_t v = j;
        if (quote != 0) {
          while (v < text.size() && text[v] != quote && text[v] != '\n') {
            // An escaped character is skipped together with its backslash, so an escaped quote
            // does not end the value early.
            v += (text[v] == '\\' && v + 1 < text.size()) ? 2 : 1;
          }
        } else if (j < text.size() && (text[j] == '{' || text[j] == '[')) {
          // A structured value: drop everything to the end of the line.
          while (v < text.size() && text[v] != '\n') ++v;
        } else {
          while (v < text.size() && !is_value_end(text[v])) ++v;
          // "Authorization: Bearer <credential>": the credential goes too.
          const std::string_view first(lowered.data() + j, v - j);
          // Without this step the value would end at the space after the scheme word and the
          // credential would remain in the output.
          if ((first == "bearer" || first == "basic") && v < text.size() && text[v] == ' ') {
            ++v;
            while (v < text.size() && !is_value_end(text[v])) ++v;
          }
        }
        out.append(text, i, j - i);
        out.append(kRedacted);
        i = std::min(v, text.size());
        continue;
      }
      // Ordinary words are copied whole, so a secret word is looked for once per word and not
      // again from its middle.
      out.append(text, i, k - i);
      i = k;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string redact_log_text(std::string_view text) {
  // URLs go first: once a parsed URL has lost its query, the pair scan no longer meets the query's
  // parameters.
  return redact_pairs(redact_urls(text));
}

}  // namespace kestrune::diagnostics
