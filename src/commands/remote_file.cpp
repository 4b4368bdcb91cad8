/*
 * Decodes the arguments of the remote-file commands, passes them to the remote_file services and
 * turns the outcomes into JSON. The filename probe takes one `request` object, while the two
 * fetching commands take a URL and the context keys as separate arguments; both routes end in the
 * same RequestContext. A probe and its cancel command meet in the shared FilenameProbeState, where
 * the id sent with the request is the one to cancel by.
 */
#include "commands/remote_file.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/record_args.h"
#include "record_io/reader.h"
#include "services/remote_file/remote_file.h"
#include "services/remote_file/size_probe.h"
#include "services/tasks/task_service.h"

namespace kestrune::remote_file {

// An extra header reads from {"name", "value"} (both required) or [name, value].
const kestrune::record_io::RecordDesc& json_record(const RemoteRequestHeader*);
// The pointer parameter is unnamed and never read: its type alone selects the overload. Keeping
// the function in the namespace of RemoteRequestHeader lets argument-dependent lookup find it from
// the reader's templates.
const kestrune::record_io::RecordDesc& json_record(const RemoteRequestHeader*) {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const kestrune::record_io::RecordDesc desc{
      "RemoteRequestHeader",
      {
          kestrune::record_io::field<&RemoteRequestHeader::name>("name"),
          kestrune::record_io::field<&RemoteRequestHeader::value>("value"),
      }};
  return desc;
}

}  // namespace kestrune::remote_file

namespace kestrune::commands {

namespace {

using remote_file::RequestContext;

// The `request` argument of resolve_remote_filename: the probe's id and URL
// with the request context's keys beside them in the same object.
struct ProbeRequestArgs {
  // Names the probe, so that cancel_filename_probe can refer to it later with the same string.
  std::string id;
  std::string url;
  std::optional<std::string> proxy;
  std::optional<std::string> referer;
  std::optional<std::string> cookie;
  std::optional<std::string> user_agent;
  std::vector<remote_file::RemoteRequestHeader> request_headers;
};

// Maps JSON keys to members. The strings are the names callers send, so `userAgent` and
// `requestHeaders` must stay in camel case even though the members are not.
const kestrune::record_io::RecordDesc& json_record(const ProbeRequestArgs*) {
  static const kestrune::record_io::RecordDesc desc{
      "FilenameProbeRequest",
      {
          kestrune::record_io::field<&ProbeRequestArgs::id>("id"),
          kestrune::record_io::field<&ProbeRequestArgs::url>("url"),
          kestrune::record_io::field<&ProbeRequestArgs::proxy>("proxy"),
          kestrune::record_io::field<&ProbeRequestArgs::referer>("referer"),
          kestrune::record_io::field<&ProbeRequestArgs::cookie>("cookie"),
          kestrune::record_io::field<&ProbeRequestArgs::user_agent>("userAgent"),
          kestrune::record_io::field<&ProbeRequestArgs::request_headers>("requestHeaders"),
      }};
  return desc;
}

// Reads `request` in two steps, first its JSON shape and then its fields, and reports both kinds
// of failure under the key "request".
remote_file::FilenameProbeRequest decode_probe_request(const Args& args) {
  const auto value = args.required<nlohmann::json>("request");
  // The object form only: the context's keys have no place in an array.
  if (!value.is_object()) {
    args.fail_key("request", describe_for_args(value, "struct FilenameProbeRequest"));
  }
  auto read = ArgDecoder<ProbeRequestArgs>::decode(value);
  // The code below dereferences `read` with no further check, so it depends on fail_key not
  // returning.
  if (!read) args.fail_key("request", read.error());
  // Regroups the flat record: id and url stay at the top, and the other five fields move into the
  // nested context.
  return remote_file::FilenameProbeRequest{
      .id = std::move(read->id),
      .url = std::move(read->url),
      .context = RequestContext{.proxy = std::move(read->proxy),
                                .referer = std::move(read->referer),
                                .cookie = std::move(read->cookie),
                                .user_agent = std::move(read->user_agent),
                                .request_headers = std::move(read->request_headers)},
  };
}

// fetch_remote_bytes takes the context's keys as arguments of their own.
RequestContext context_arguments(const Args& args) {
  RequestContext context;
  context.proxy = args.optional<std::string>("proxy");
  context.referer = args.optional<std::string>("referer");
  context.cookie = args.optional<std::string>("cookie");
  context.user_agent = args.optional<std::string>("userAgent");
  // Unlike the four strings above, the header list must be present; a caller with no extra headers
  // sends an empty array.
  context.request_headers =
      args.required<std::vector<remote_file::RemoteRequestHeader>>("requestHeaders");
  return context;
}

}  // namespace

void register_remote_file_commands(CommandTable& table) {
  // Args is taken by value in the asynchronous handlers so that the coroutine frame owns it across
  // suspensions. App is only a reference and must outlive the call.
  table.add_async(
      "resolve_remote_filename", [](App& app, Args args) -> awaitable<Result<nlohmann::json>> {
        // Decoded before any state is looked up, so a malformed request is reported ahead of a
        // missing service.
        auto request = decode_probe_request(args);
        auto& state = require_state<remote_file::FilenameProbeState>(app, args, "probe_state");
        // Fetched as a pointer, because the probe receives it by move, so its absence has to be
        // tested here.
        auto tasks = app.state_ptr<tasks::TaskServiceState>();
        if (!tasks) {
          throw ArgumentError{"state not managed for field `task_service` on command `" +
                              args.command() + "`"};
        }
        auto name = co_await remote_file::filename_probe(app.runtime(), state, std::move(tasks),
                                                         std::move(request));
        if (!name) co_return fail(name.error());
        co_return nlohmann::json(std::move(*name));
      });
  table.add_sync("cancel_filename_probe", [](App& app, const Args& args) -> Result<nlohmann::json> {
    const auto id = args.required<std::string>("id");
    auto& state = require_state<remote_file::FilenameProbeState>(app, args, "probe_state");
    // Nothing is read back from the cancel, so the null reply does not tell whether a probe with
    // this id was running.
    remote_file::cancel_filename_probe(state, id);
    return nlohmann::json(nullptr);
  });
  table.add_async("fetch_remote_bytes",
                  [](App& app, Args args) -> awaitable<Result<nlohmann::json>> {
                    auto url = args.required<std::string>("url");
                    auto context = context_arguments(args);
                    auto bytes = co_await remote_file::fetch_remote_bytes(
                        app.runtime(), std::move(url), std::move(context));
                    if (!bytes) co_return fail(bytes.error());
                    co_return nlohmann::json(std::move(*bytes));
                  });
  // {"size": bytes} when the server tells the length, {"size": null} otherwise.
  table.add_async("probe_remote_size",
                  [](App& app, Args args) -> awaitable<Result<nlohmann::json>> {
                    auto url = args.required<std::string>("url");
                    auto context = context_arguments(args);
                    auto size = co_await remote_file::probe_remote_size(
                        app.runtime(), std::move(url), std::move(context));
                    if (!size) co_return fail(size.error());
                    // Two layers are unpacked: a failed probe has already returned its error
                    // above, while a successful probe without a length leaves this null in place.
                    nlohmann::json reply = {{"size", nullptr}};
                    // Tests for presence, not for a nonzero value: a length of 2048 gives {"size":
                    // 2048}, and a known length of 0 gives {"size": 0}, not null.
                    if (*size) reply["size"] = **size;
                    co_return reply;
                  });
}

}  // namespace kestrune::commands
