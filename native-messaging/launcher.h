#pragma once
// The browser launcher's side of native messaging: frames of a 4-byte length
// in native byte order followed by that many bytes of UTF-8 JSON, both ways.
//
// Requests it understands:
//   {"type":"ping"}               -> {"type":"pong","version":"<version>"}
//   {"type":"open","url":"<url>"} -> starts `kestrune <url>` beside the launcher,
//                                    then {"type":"opened"}
// Anything else is answered with {"type":"error","error":"<reason>"}. A frame
// over 1 MiB is refused and ends the session (the stream cannot be trusted
// after it); so do a truncated frame and the end of input.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::native_messaging {

inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
inline constexpr std::size_t kMaxUrlBytes = 64 * 1024;
inline constexpr std::string_view kMainProgramName = "kestrune";

// Whether the launcher hands this text to the program: a download URL or deep
// link (http, https, ftp, sftp, magnet, ed2k, kestrune) in UTF-8 without control
// characters of any kind (see url_text.h).
[[nodiscard]] bool is_launchable_url(std::string_view url);

// Serves one browser session on the two descriptors until the input ends.
// Returns the process exit status (0 after a clean end of input).
int run_launcher(int in_fd, int out_fd, const std::filesystem::path& program);

}  // namespace kestrune::native_messaging
