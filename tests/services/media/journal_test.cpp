// The records the journal module builds: a new probe's operation and the
// view the HTTP API shows of an operation in each state.

#include "services/media/journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace kestrune::media::journal_test {
namespace {

using nlohmann::json;

// The parse result is dereferenced without a check, so this text has to stay a valid UUID.
const Uuid kId = *Uuid::parse("6fa459ea-ee8a-3ca4-894e-db77e160355e");

TEST(MediaNewOperation, StartsProbingWithItsLimitsAndAFreshGid) {
  const Operation op = new_operation(kId, "fp", 1'700'000'000'000, Format::Mkv);
  EXPECT_EQ(op.id, kId);
  EXPECT_EQ(op.fingerprint, "fp");
  // 300,000 ms after the creation time, so five minutes; `retain_until` below is 24 hours after
  // it.
  EXPECT_EQ(op.expires_at, 1'700'000'300'000);
  EXPECT_EQ(op.retain_until, 1'700'086'400'000);
  EXPECT_EQ(op.state, OperationState::Probing);
  EXPECT_EQ(op.format, Format::Mkv);
  EXPECT_FALSE(op.presentation || op.selection || op.submission_id || op.error);
  EXPECT_TRUE(op.capture_ids.empty());
  // Length and alphabet are both checked: 16 lowercase hex digits.
  ASSERT_EQ(op.gid.size(), 16u);
  EXPECT_EQ(op.gid.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::set<std::string> gids;
  // The arguments are the same each time, so 64 distinct gids can only come from new_operation
  // itself.
  for (int i = 0; i < 64; ++i) gids.insert(new_operation(kId, "fp", 0, Format::Mp4).gid);
  EXPECT_EQ(gids.size(), 64u);
}

TEST(MediaProbeView, ShowsWhatEachStateCarries) {
  Operation op = new_operation(kId, "fp", 1'700'000'000'000, Format::Mp4);
  // Replaces the random gid, as the submitted view is compared with fixed text.
  op.gid = "0123456789abcdef";
  // The selection and the capture ids are set but appear in no expected view, so the exact
  // comparisons show that they stay internal.
  op.selection = Selection{"v", std::nullopt, std::nullopt, Format::Mp4, 0, 0, 0};
  op.capture_ids = {kId};
  // Only the members after "id" and "expiresAt", which every view has.
  const auto with_head = [](const std::string& rest) {
    // `rest` must end with the closing brace. Member order doesn't matter, because nlohmann::json
    // compares the parsed objects.
    return json::parse(
        R"({"expiresAt":1700000300000,"id":"6fa459ea-ee8a-3ca4-894e-db77e160355e",)" + rest);
  };

  const auto view = [&op](OperationState state) {
    // Works on a copy, so `op` keeps the fields the later cases build on.
    Operation copy = op;
    copy.state = state;
    return probe_view_json(copy);
  };
  EXPECT_EQ(view(OperationState::Probing), with_head(R"("state":"probing"})"));
  EXPECT_EQ(view(OperationState::Cancelled), with_head(R"("state":"cancelled"})"));
  EXPECT_EQ(view(OperationState::Ready), with_head(R"("presentation":null,"state":"ready"})"));
  // The internal state Starting is shown to clients as "submitting", with a null submissionId
  // while none is set.
  EXPECT_EQ(view(OperationState::Starting),
            with_head(R"("state":"submitting","submissionId":null})"));
  // A failed operation without a stored error is shown as probe_failed, so the member is always
  // there for clients.
  EXPECT_EQ(view(OperationState::Failed), with_head(R"("error":"probe_failed","state":"failed"})"));

  // The capital A in the input comes back as a lowercase a in the views below.
  op.submission_id = *Uuid::parse("00000000-0000-4000-8000-00000000000A");
  op.error = MediaErrorCode::SourceExpired;
  EXPECT_EQ(
      view(OperationState::Starting),
      with_head(R"("state":"submitting","submissionId":"00000000-0000-4000-8000-00000000000a"})"));
  EXPECT_EQ(
      view(OperationState::Submitted),
      with_head(
          R"("gid":"0123456789abcdef","state":"submitted","submissionId":"00000000-0000-4000-8000-00000000000a"})"));
  EXPECT_EQ(view(OperationState::Failed),
            with_head(R"("error":"source_expired","state":"failed"})"));

  op.presentation = Presentation{};
  op.presentation->formats = {Format::Mp4};
  const json ready = probe_view_json([&] {
    Operation copy = op;
    copy.state = OperationState::Ready;
    return copy;
  }());
  EXPECT_EQ(ready["presentation"]["formats"], json::array({"mp4"}));
  // The members are id, expiresAt, state and presentation; the submission id and the error are set
  // by now but stay out of the ready view.
  EXPECT_EQ(ready.size(), 4u);
}

}  // namespace
}  // namespace kestrune::media::journal_test
