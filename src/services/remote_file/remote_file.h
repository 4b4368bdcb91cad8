#pragma once
// Requests the front end makes through the back end with a download's own
// request context (proxy, cookie, referer, user agent, extra headers): the
// file-name probe, which takes the final URL and the Content-Disposition of a
// response head and lets the engine derive the name, and the fetch of a small
// remote resource.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"

namespace kestrune::net {
struct HttpRequest;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::remote_file {

inline constexpr std::string_view kRemoteFileLogTarget = "kestrune_lib::commands::remote_file";
inline constexpr std::size_t kMaxRunningProbes = 4;
inline constexpr std::chrono::seconds kProbeTimeout{10};
inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr unsigned kMaxRedirects = 5;
inline constexpr std::uint64_t kMaxRemoteBytes = 16 * 1024 * 1024;

struct RemoteRequestHeader {
  std::string name;
  std::string value;
};

// What a download sends besides its URL.
struct RequestContext {
  std::optional<std::string> proxy;
  std::optional<std::string> referer;
  std::optional<std::string> cookie;
  std::optional<std::string> user_agent;
  std::vector<RemoteRequestHeader> request_headers;
};

// Extra headers first (an entry whose name is no token or whose value holds a
// control character other than tab is skipped), then User-Agent, Referer and
// Cookie when not blank. Those three are sent as given: an invalid value fails
// the request when it is sent.
void apply_request_context(net::HttpRequest& request, const std::optional<std::string>& referer,
                           const std::optional<std::string>& cookie,
                           const std::optional<std::string>& user_agent,
                           const std::vector<RemoteRequestHeader>& headers);

struct FilenameProbeRequest {
  std::string id;
  std::string url;
  RequestContext context;
};

// The running probes: id -> the one-shot cancel signal of that probe.
class FilenameProbeState {
 public:
  struct Entry {
    std::uint64_t token = 0;  // tells this probe's entry from a later one of the same id
    StopSender wake;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> running;
  std::uint64_t next_token = 1;
};

struct ProbeOptions {
  std::chrono::milliseconds timeout = kProbeTimeout;
};

// Admits at most four probes (and one per id), sends one GET with the request
// context, and asks the engine (aria2.resolveFilename) for the name from the
// final URL and the raw Content-Disposition bytes. A cancel wins at once.
[[nodiscard]] awaitable<Result<std::string>> filename_probe(
    Runtime& runtime, FilenameProbeState& state, std::shared_ptr<tasks::TaskServiceState> tasks,
    FilenameProbeRequest request, ProbeOptions options = {});

// Fires the probe's cancel signal; an id that is not running changes nothing.
void cancel_filename_probe(FilenameProbeState& state, std::string_view id);

// The engine's name for a final URL and the bytes of a Content-Disposition header.
[[nodiscard]] awaitable<Result<std::string>> resolve_filename(tasks::TaskServiceState& tasks,
                                                              std::string url,
                                                              std::string disposition);

struct FetchOptions {
  std::chrono::milliseconds timeout = kFetchTimeout;
  std::uint64_t max_body_bytes = kMaxRemoteBytes;
};

// One GET of at most 16 MiB; the body's bytes.
[[nodiscard]] awaitable<Result<std::vector<std::uint8_t>>> fetch_remote_bytes(
    Runtime& runtime, std::string url, RequestContext context, FetchOptions options = {});

}  // namespace kestrune::remote_file
