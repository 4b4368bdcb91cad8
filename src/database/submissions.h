#pragma once
// Download submission rows (download_submissions). The rows are written by the
// download submission service; this module reads them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "database/sqlite.h"

namespace kestrune::database {

class DatabaseState;

enum class SubmissionState { Pending, Confirming, Submitted, Cancelled };

// "pending", "confirming", "submitted", "cancelled" (the stored words).
[[nodiscard]] std::string_view submission_state_name(SubmissionState state);
[[nodiscard]] std::optional<SubmissionState> parse_submission_state(std::string_view word);

struct SubmissionRow {
  std::string gid;
  SubmissionState state = SubmissionState::Pending;

  friend bool operator==(const SubmissionRow&, const SubmissionRow&) = default;
};

// Decodes a row of (gid, state). A state outside the four words is a
// conversion error naming column 1.
[[nodiscard]] Result<SubmissionRow> submission_state_from_row(const Statement& stmt);
// The row of a request id on a connection the caller holds; no row is an
// absent value.
[[nodiscard]] Result<std::optional<SubmissionRow>> submission_by_request_id_query(
    Connection& c, std::string_view request_id);
[[nodiscard]] awaitable<Result<std::optional<SubmissionRow>>> submission_state_by_id(
    DatabaseState& state, std::string request_id);

// The stored request texts of every row awaiting confirmation, in the order
// SQLite yields them.
[[nodiscard]] Result<std::vector<std::string>> load_confirming_requests(Connection& c);

}  // namespace kestrune::database
