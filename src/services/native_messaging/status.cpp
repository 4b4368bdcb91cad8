/*
 * Builds a JSON report that sets what the start-up registration recorded beside what a fresh look
 * at the disk finds. native_messaging_status_task turns the stored report into the startup part,
 * then derives the registrations again from the environment and checks the launcher and each
 * manifest for the current part. Failures travel as RegistrationFailure values and end as error
 * objects, so one broken manifest does not hide the others.
 */
#include "services/native_messaging/status.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "native-messaging/manifest.h"

namespace kestrune::native_messaging {

namespace {

using nlohmann::json;

json manifest_error(const HostRegistration& reg, const std::optional<fs::path>& home,
                    const RegistrationFailure& failure) {
  return {{"browser", reg.browser},
          {"path", sanitize_text(reg.manifest_path.string(), home)},
          {"status", "error"},
          {"error", failure_json(failure)}};
}

std::expected<json, RegistrationFailure> parse_json(const std::string& bytes, const fs::path& path,
                                                    const std::optional<fs::path>& home) {
  try {
    return json::parse(bytes);
  } catch (const json::exception& e) {
    // The JSON library throws on malformed text; turning that into a failure here keeps one
    // corrupt manifest from ending the whole report.
    return std::unexpected(
        make_failure("parse_manifest", path, "InvalidData", std::nullopt, e.what(), home));
  }
}

}  // namespace

json failure_json(const RegistrationFailure& f) {
  // Path and message are copied unchanged because a failure already holds them sanitised. The
  // os_code key stays present, as null, when there is no code.
  return {{"stage", f.stage},
          {"path", f.path},
          {"error_kind", f.error_kind},
          {"os_code", f.os_code ? json(*f.os_code) : json(nullptr)},
          {"message", f.message}};
}

json report_json(const RegistrationReport& report) {
  json out = {{"checked_at", report.checked_at}, {"targets", json::array()}};
  for (const auto& t : report.targets) {
    json target = {{"browser", t.browser}, {"status", outcome_name(t.outcome)}};
    if (t.failure) target["error"] = failure_json(*t.failure);
    out["targets"].push_back(std::move(target));
  }
  if (report.shared_error) out["shared_error"] = failure_json(*report.shared_error);
  return out;
}

json launcher_status(const fs::path& launcher, const std::optional<fs::path>& home) {
  const auto path = sanitize_text(launcher.string(), home);
  auto meta = inspect_launcher_file(launcher, home);
  if (!meta) return {{"path", path}, {"status", "error"}, {"error", failure_json(meta.error())}};
  // The mask keeps the nine permission bits and the result is an octal string, not a number: 0755
  // and 04755 both read "755".
  return {{"path", path},
          {"status", "present"},
          {"bytes", meta->size},
          {"mode", fmt::format("{:o}", meta->mode & 0777)}};
}

json parse_manifest(const HostRegistration& reg, const fs::path& launcher,
                    const std::optional<fs::path>& home) {
  auto installed = read_file_bytes(reg.manifest_path, home);
  if (!installed) return manifest_error(reg, home, installed.error());
  json out = {{"browser", reg.browser}, {"path", sanitize_text(reg.manifest_path.string(), home)}};
  // An absent file is a state of its own, not an error, so the entry ends here without a
  // launcher_path.
  if (!*installed) {
    out["status"] = "missing";
    return out;
  }
  auto actual = parse_json(**installed, reg.manifest_path, home);
  if (!actual) return manifest_error(reg, home, actual.error());
  auto expected_bytes = serialize_manifest(reg, launcher, home);
  if (!expected_bytes) return manifest_error(reg, home, expected_bytes.error());
  auto expected = parse_json(*expected_bytes, reg.manifest_path, home);
  if (!expected) return manifest_error(reg, home, expected.error());
  // Parsed values are compared, not bytes, so different whitespace or key order still counts as
  // valid, while a changed launcher path is a mismatch.
  out["status"] = *actual == *expected ? "valid" : "mismatch";
  // Valid JSON may still be an array or a number, so the object test must come before the lookup;
  // launcher_path is null unless a string is found.
  const json* path = actual->is_object() && actual->contains("path") ? &(*actual)["path"] : nullptr;
  out["launcher_path"] = path != nullptr && path->is_string()
                             ? json(sanitize_text(path->get<std::string>(), home))
                             : json(nullptr);
  return out;
}

json native_messaging_status_task(const RegistrationState* state,
                                  const RegistrationEnvironment& env) {
  json startup;
  const RegistrationReport* report = state != nullptr ? state->report() : nullptr;
  if (report == nullptr) {
    startup = {{"status", "pending"}};
  } else {
    // A shared error stands for the pass as a whole; failures of single browsers leave the status
    // at "completed" and show up under their targets.
    startup = {{"status", report->shared_error ? "not_attempted" : "completed"},
               {"report", report_json(*report)}};
  }
  json current;
  auto regs = native_messaging_registrations(env);
  if (!regs) {
    current = {{"error", failure_json(regs.error())}};
  } else {
    current["launcher"] = launcher_status(regs->launcher_target, env.home);
    current["manifests"] = json::array();
    for (const auto& reg : regs->registrations) {
      current["manifests"].push_back(parse_manifest(reg, regs->launcher_target, env.home));
    }
  }
  return {{"host", kHostName}, {"startup", std::move(startup)}, {"current", std::move(current)}};
}

}  // namespace kestrune::native_messaging
