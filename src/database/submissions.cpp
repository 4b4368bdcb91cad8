/*
 * Reads rows of download_submissions and converts their stored state words to and from
 * SubmissionState. A lookup by request id runs on a connection the caller holds, or through
 * with_database for callers that have a DatabaseState; both decode the row with
 * submission_state_from_row. Failures to prepare, bind, step or decode are passed up as errors,
 * while a missing row is a normal, empty result.
 */
#include "database/submissions.h"

#include <fmt/format.h>

#include <array>

#include "database/history_db.h"

namespace kestrune::database {

namespace {

// Both conversions search this table, so a new state needs an entry here and in the word list
// spelled out in the error of submission_state_from_row.
constexpr std::array<std::pair<std::string_view, SubmissionState>, 4> kStates{{
    {"pending", SubmissionState::Pending},
    {"confirming", SubmissionState::Confirming},
    {"submitted", SubmissionState::Submitted},
    {"cancelled", SubmissionState::Cancelled},
}};

}  // namespace

std::string_view submission_state_name(SubmissionState state) {
  for (auto [name, value] : kStates) {
    if (value == state) return name;
  }
  return "pending";
}

std::optional<SubmissionState> parse_submission_state(std::string_view word) {
  for (auto [name, value] : kStates) {
    if (name == word) return value;
  }
  return std::nullopt;
}

// Expects gid in column 0 and state in column 1. The state is checked first, so when both are bad
// the error is about the state.
Result<SubmissionRow> submission_state_from_row(const Statement& stmt) {
  auto word = stmt.column_text(1);
  if (!word) return fail(word.error());
  auto state = parse_submission_state(*word);
  if (!state) {
    return fail(AppError::database(
        fmt::format("Conversion error from type Text at index: 1, invalid submission state \"{}\" "
                    "(expected one of pending, confirming, submitted, cancelled)",
                    *word)));
  }
  auto gid = stmt.column_text(0);
  if (!gid) return fail(gid.error());
  return SubmissionRow{std::move(*gid), *state};
}

Result<std::optional<SubmissionRow>> submission_by_request_id_query(Connection& c,
                                                                    std::string_view request_id) {
  auto stmt = c.prepare_cached("SELECT gid,state FROM download_submissions WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, std::string(request_id)); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<SubmissionRow>();
  auto decoded = submission_state_from_row(*stmt);
  if (!decoded) return fail(decoded.error());
  return std::optional<SubmissionRow>(std::move(*decoded));
}

awaitable<Result<std::optional<SubmissionRow>>> submission_state_by_id(DatabaseState& state,
                                                                       std::string request_id) {
  // Capturing by reference works because request_id is a parameter kept in the coroutine frame,
  // which outlives the awaited call.
  co_return co_await with_database(state, [&request_id](Connection& c) {
    return submission_by_request_id_query(c, request_id);
  });
}

// One unreadable row fails the whole load and discards the texts collected so far; no match gives
// an empty vector.
Result<std::vector<std::string>> load_confirming_requests(Connection& c) {
  auto stmt = c.prepare_cached("SELECT request FROM download_submissions WHERE state='confirming'");
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> requests;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto text = stmt->column_text(0);
    if (!text) return fail(text.error());
    requests.push_back(std::move(*text));
  }
  return requests;
}

}  // namespace kestrune::database
