/*
 * Decodes the page's download and category calls, hands the work to the downloads services and
 * turns their results into replies. Adding a URI or a torrent builds a DownloadRequest, collects
 * the submission states from App and waits for the gid. Submitting and cancelling are coroutines,
 * while the two category checks run inline as sync bodies. A missing or mistyped argument throws
 * ArgumentError before a service is called; a service failure comes back as a failed Result.
 */
#include "commands/downloads.h"

#include <string>
#include <vector>

#include "app/app.h"
#include "commands/dispatcher.h"
#include "commands/record_args.h"
#include "record_io/reader.h"
#include "services/download_options/categories.h"
#include "services/download_options/preferences.h"
#include "services/downloads/submission.h"

namespace kestrune::downloads {

// A candidate reads like the preference records: an object (`path` required,
// `urls` empty when absent, other keys skipped) or the array [path, urls?].
// Categories and candidates decode through their record descriptions
// (commands/record_args.h).
const record_io::RecordDesc& json_record(const Candidate*);
// The pointer is never read; its type alone selects this overload.
const record_io::RecordDesc& json_record(const Candidate*) {
  // Built on the first call and kept from then on, because callers receive a reference to it.
  static const record_io::RecordDesc desc{
      "Candidate",
      {
          record_io::field<&Candidate::path>("path"),
          record_io::field<&Candidate::urls>("urls", record_io::defaulted),
      }};
  return desc;
}

}  // namespace kestrune::downloads

namespace kestrune::commands {

namespace {

using nlohmann::json;

Result<json> gid_reply(Result<std::string> gid) {
  if (!gid) return fail(gid.error());
  return json(std::move(*gid));
}

awaitable<Result<json>> aria2_add_uri(App& app, Args args) {
  // Members are initialised in this order, so a call lacking both `uris` and `options` is rejected
  // for `uris`. The json decoder takes any value, so `options` must be present but its shape is
  // not checked here.
  downloads::DownloadRequest request{
      .source = downloads::UriSource{args.required<std::vector<std::string>>("uris")},
      .options = args.required<json>("options"),
      .request_id = args.optional<std::string>("requestId"),
  };
  downloads::SubmissionStates states = downloads::submission_states(app);
  auto gid = co_await downloads::submit_download(std::move(states), std::move(request));
  co_return gid_reply(std::move(gid));
}

awaitable<Result<json>> aria2_add_torrent(App& app, Args args) {
  downloads::DownloadRequest request{
      .source = downloads::TorrentSource{args.required<std::string>("torrent")},
      .options = args.required<json>("options"),
      .request_id = args.optional<std::string>("requestId"),
  };
  downloads::SubmissionStates states = downloads::submission_states(app);
  auto gid = co_await downloads::submit_download(std::move(states), std::move(request));
  co_return gid_reply(std::move(gid));
}

awaitable<Result<json>> cancel_download_request(App& app, Args args) {
  auto id = args.required<std::string>("id");
  auto cancelled = co_await downloads::cancel_download_request(app, std::move(id));
  if (!cancelled) co_return fail(cancelled.error());
  co_return json(nullptr);
}

Result<json> validate_file_categories(App&, const Args& args) {
  auto categories = args.required<std::vector<downloads::Category>>("categories");
  auto base = args.required<std::string>("baseDir");
  // Stops at the first failure, checking the directory before the patterns: if the first category
  // has a bad pattern and the second a bad directory, the pattern error is returned. An empty list
  // passes.
  for (const auto& category : categories) {
    if (auto dir = downloads::validate_category_directory(category, base); !dir) {
      return fail(dir.error());
    }
    if (auto patterns = downloads::compile_category_patterns(category); !patterns) {
      return fail(patterns.error());
    }
  }
  return json(nullptr);
}

Result<json> resolve_file_category(App&, const Args& args) {
  auto candidates = args.required<std::vector<downloads::Candidate>>("candidates");
  auto categories = args.required<std::vector<downloads::Category>>("categories");
  auto base = args.required<std::string>("baseDir");
  auto category = downloads::resolve_category_for_candidate(candidates, categories, base);
  if (!category) return fail(category.error());
  // The outer result is a success here; an empty inner optional means no category was found, which
  // the page gets as null and not as an error.
  if (!*category) return json(nullptr);
  return downloads::category_to_json(**category);
}

}  // namespace

void register_downloads_commands(CommandTable& table) {
  table.add_async("aria2_add_uri", aria2_add_uri);
  table.add_async("aria2_add_torrent", aria2_add_torrent);
  table.add_async("cancel_download_request", cancel_download_request);
  table.add_sync("validate_file_categories", validate_file_categories);
  table.add_sync("resolve_file_category", resolve_file_category);
}

}  // namespace kestrune::commands
