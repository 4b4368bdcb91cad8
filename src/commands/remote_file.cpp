#include "commands/remote_file.h"

#include "commands/dispatcher.h"
#include "services/remote_file/remote_file.h"
#include "services/tasks/task_service.h"

namespace kestrune::commands {

template <>
struct ArgDecoder<remote_file::RemoteRequestHeader> {
  static std::expected<remote_file::RemoteRequestHeader, std::string> decode(
      const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(describe_for_args(v, "struct RemoteRequestHeader"));
    remote_file::RemoteRequestHeader header;
    for (const char* key : {"name", "value"}) {
      auto it = v.find(key);
      if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
      auto text = ArgDecoder<std::string>::decode(*it);
      if (!text) return std::unexpected(text.error());
      (std::string_view(key) == "name" ? header.name : header.value) = std::move(*text);
    }
    return header;
  }
};

namespace {

using remote_file::RequestContext;

// Reads the context keys shared by the probe request and the byte fetch from
// one JSON object; the error is the reader's reason.
std::expected<RequestContext, std::string> decode_context(const nlohmann::json& object) {
  RequestContext context;
  const auto optional_text = [&](const char* key,
                                 std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    auto text = ArgDecoder<std::string>::decode(*it);
    if (!text) return text.error();
    out = std::move(*text);
    return std::nullopt;
  };
  if (auto e = optional_text("proxy", context.proxy)) return std::unexpected(*e);
  if (auto e = optional_text("referer", context.referer)) return std::unexpected(*e);
  if (auto e = optional_text("cookie", context.cookie)) return std::unexpected(*e);
  if (auto e = optional_text("userAgent", context.user_agent)) return std::unexpected(*e);
  auto headers = object.find("requestHeaders");
  if (headers == object.end()) return std::unexpected("missing field `requestHeaders`");
  auto decoded = ArgDecoder<std::vector<remote_file::RemoteRequestHeader>>::decode(*headers);
  if (!decoded) return std::unexpected(decoded.error());
  context.request_headers = std::move(*decoded);
  return context;
}

remote_file::FilenameProbeRequest decode_probe_request(const Args& args) {
  const auto value = args.required<nlohmann::json>("request");
  if (!value.is_object()) {
    args.fail_key("request", describe_for_args(value, "struct FilenameProbeRequest"));
  }
  remote_file::FilenameProbeRequest request;
  for (const char* key : {"id", "url"}) {
    auto it = value.find(key);
    if (it == value.end()) args.fail_key("request", std::string("missing field `") + key + "`");
    auto text = ArgDecoder<std::string>::decode(*it);
    if (!text) args.fail_key("request", text.error());
    (std::string_view(key) == "id" ? request.id : request.url) = std::move(*text);
  }
  auto context = decode_context(value);
  if (!context) args.fail_key("request", context.error());
  request.context = std::move(*context);
  return request;
}

}  // namespace

void register_remote_file_commands(CommandTable& table) {
  table.add_async(
      "resolve_remote_filename", [](App& app, Args args) -> awaitable<Result<nlohmann::json>> {
        auto request = decode_probe_request(args);
        auto& state = require_state<remote_file::FilenameProbeState>(app, args, "probe_state");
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
    remote_file::cancel_filename_probe(state, id);
    return nlohmann::json(nullptr);
  });
  table.add_async(
      "fetch_remote_bytes", [](App& app, Args args) -> awaitable<Result<nlohmann::json>> {
        auto url = args.required<std::string>("url");
        auto context = decode_context(args.json());
        if (!context) {
          // The first bad key in the order of the argument table.
          for (const char* key : {"proxy", "referer", "cookie", "userAgent"}) {
            (void)args.optional<std::string>(key);
          }
          (void)args.required<std::vector<remote_file::RemoteRequestHeader>>("requestHeaders");
          args.fail_key("requestHeaders", context.error());
        }
        auto bytes = co_await remote_file::fetch_remote_bytes(app.runtime(), std::move(url),
                                                              std::move(*context));
        if (!bytes) co_return fail(bytes.error());
        co_return nlohmann::json(std::move(*bytes));
      });
}

}  // namespace kestrune::commands
