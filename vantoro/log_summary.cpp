/*
 * Shortens one log line: the engine's redactor runs over it first, then an HTTP request line loses
 * its query.
 */
#include "log_summary.h"

#include <array>

#include "engine/output.h"

namespace vantoro {
namespace {

// aria2c logs the requests it sends, one header per line after the request line.
constexpr std::array<std::string_view, 5> kRequestMethods = {"GET ", "HEAD ", "POST ", "PUT ",
                                                             "OPTIONS "};

std::string summarize_request_line(std::string line) {
  for (const auto method : kRequestMethods) {
    if (!line.starts_with(method)) continue;
    // Searching from the end keeps an earlier " HTTP/" inside the target from being taken for the
    // version: "GET /f?s=1 HTTP/1.1" becomes "GET /f?*** HTTP/1.1".
    const auto version = line.rfind(" HTTP/");
    if (version == std::string::npos || version < method.size()) return line;
    const auto query = line.find('?', method.size());
    if (query == std::string::npos || query > version) return line;
    return line.substr(0, query) + "?***" + line.substr(version);
  }
  return line;
}

}  // namespace

std::string summarize_log_line(std::string_view line) {
  return summarize_request_line(kestrune::engine::redact_engine_output_line(line));
}

}  // namespace vantoro
