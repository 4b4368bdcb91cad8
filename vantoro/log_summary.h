#pragma once
// aria2c's log records name whole URLs, user information and query strings
// (tokens, signatures) included. vantoro.log keeps a summary of each: the
// origin and the path, with the user information and the query hidden.

#include <string>
#include <string_view>

namespace vantoro {

// One log line with every URL, and the target of a logged HTTP request line
// ("GET /file?sig=... HTTP/1.1"), summarised.
[[nodiscard]] std::string summarize_log_line(std::string_view line);

}  // namespace vantoro
