#include "aria2/model/task.h"

#include <cassert>
#include <cstring>

#include "record_io/valid_utf8_writer.h"

namespace kestrune::aria2 {

// A snapshot holds thousands of these, written into fresh memory each time:
// sections that are rarely there stay out of line (record_io::Boxed).
static_assert(sizeof(Aria2Task) <= 1024, "keep large, rarely present task sections boxed");

const record_io::RecordDesc& json_record(const Aria2Task*) {
  using T = Aria2Task;
  static const record_io::RecordDesc desc{
      "Aria2Task",
      {
          record_io::field<&T::selection_managed>("selectionManaged", record_io::defaulted),
          record_io::field<&T::selection_prompt>("selectionPrompt", record_io::defaulted),
          record_io::field<&T::gid>("gid"),
          record_io::field<&T::status>("status"),
          record_io::field<&T::total_length>("totalLength"),
          record_io::field<&T::completed_length>("completedLength"),
          record_io::field<&T::upload_length>("uploadLength"),
          record_io::field<&T::download_speed>("downloadSpeed"),
          record_io::field<&T::upload_speed>("uploadSpeed"),
          record_io::field<&T::connections>("connections"),
          record_io::field<&T::dir>("dir"),
          record_io::field<&T::files>("files", record_io::defaulted),
          record_io::field<&T::bittorrent>("bittorrent"),
          record_io::field<&T::ed2k>("ed2k"),
          record_io::field<&T::media>("media", record_io::omit_when_absent),
          record_io::field<&T::info_hash>("infoHash"),
          record_io::field<&T::num_seeders>("numSeeders"),
          record_io::field<&T::seeder>("seeder"),
          record_io::field<&T::bitfield>("bitfield"),
          record_io::field<&T::error_code>("errorCode"),
          record_io::field<&T::error_message>("errorMessage"),
          record_io::field<&T::num_pieces>("numPieces"),
          record_io::field<&T::piece_length>("pieceLength"),
          record_io::field<&T::verified_length>("verifiedLength"),
          record_io::field<&T::verify_integrity_pending>("verifyIntegrityPending"),
          record_io::field<&T::followed_by>("followedBy"),
          record_io::field<&T::following>("following"),
          record_io::field<&T::belongs_to>("belongsTo"),
      }};
  return desc;
}

std::size_t aria2_task_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2Task*>(nullptr)).field_index(key);
}

record_io::ReadResult<Aria2Task> read_aria2_task_json(std::string_view text) {
  return record_io::read_text<Aria2Task>(text);
}

record_io::ReadResult<std::optional<Aria2Task>> read_aria2_task_element(std::string_view text) {
  return record_io::read_text<std::optional<Aria2Task>>(text);
}

record_io::ReadResult<std::optional<std::vector<Aria2Task>>> read_aria2_task_list_json(
    std::string_view text) {
  return record_io::read_text<std::optional<std::vector<Aria2Task>>>(text);
}

record_io::ReadResult<Aria2Task> aria2_task_from_value(nlohmann::json&& value) {
  return record_io::read_value<Aria2Task>(std::move(value));
}

void write_aria2_task_json(std::string& out, const Aria2Task& task) {
  record_io::write_text(out, task);
}

void write_aria2_task_list_json(std::string& out, const std::vector<Aria2Task>& tasks) {
  record_io::write_text(out, tasks);
}

namespace {

// ---- the task list reply
//
// It runs to thousands of views: each member is written as a constant piece
// (separator, key, colon) and its value, without the generic writer's walk
// over the field table. Most views hold only strings that need nothing
// escaped or replaced; their parts are copied straight into room made once
// for each part. A part with any other string is written again the general
// way, and so are the rare sections.

// Copies pieces and plain strings into room made beforehand.
class PlainWriter {
 public:
  explicit PlainWriter(char* p) : p_(p) {}

  [[gnu::always_inline]] void piece(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // False when `s` needs escaping or replacing (nothing is written then).
  [[gnu::always_inline]] bool string(const std::string& s) {
    if (!record_io::is_plain_string(s)) return false;
    *p_++ = '"';
    piece(s);
    *p_++ = '"';
    return true;
  }
  bool string(const std::optional<std::string>& s) {
    if (!s) {
      piece("null");
      return true;
    }
    return string(*s);
  }
  [[nodiscard]] char* end() const { return p_; }

 private:
  char* p_;
};

// Counts what PlainWriter writes: the room a part is written into is
// measured by the same function that writes it.
class SizeWriter {
 public:
  void piece(std::string_view s) { n_ += s.size(); }
  bool string(const std::string& s) {
    n_ += s.size() + 2;
    return true;
  }
  bool string(const std::optional<std::string>& s) {
    n_ += s ? s->size() + 2 : 4;
    return true;
  }
  [[nodiscard]] std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Runs `write` on room for `bound` bytes at the end of `out`; false, with
// nothing written, when it gives up.
template <class Write>
bool write_plain(std::string& out, std::size_t bound, Write&& write) {
  const std::size_t at = out.size();
  bool ok = true;
  out.resize_and_overwrite(at + bound, [&](char* p, std::size_t) {
    PlainWriter w(p + at);
    ok = write(w);
    const auto written = static_cast<std::size_t>(w.end() - p);
    assert(written <= at + bound);
    return ok ? written : at;
  });
  return ok;
}

// Appends to `out`, escaping and replacing what needs it; never gives up.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void piece(std::string_view s) { out_.append(s); }
  bool string(const std::string& s) {
    record_io::write_valid_utf8_string(out_, s);
    return true;
  }
  bool string(const std::optional<std::string>& s) {
    if (!s) {
      out_.append("null");
      return true;
    }
    return string(*s);
  }

 private:
  std::string& out_;
};

// One member: its constant piece (separator, key, colon) and its string value.
template <class Writer, class Value>
[[gnu::always_inline]] inline bool member(Writer& w, std::string_view piece, const Value& value) {
  w.piece(piece);
  return w.string(value);
}

// The members from selectionManaged to files. Written through any of the
// writers, so they measure and give the same text.
template <class Writer>
bool view_head(Writer& w, const Aria2Task& task) {
  w.piece(task.selection_managed ? R"({"selectionManaged":true)" : R"({"selectionManaged":false)");
  w.piece(task.selection_prompt ? R"(,"selectionPrompt":true)" : R"(,"selectionPrompt":false)");
  const bool plain = member(w, R"(,"gid":)", task.gid) && member(w, R"(,"status":)", task.status) &&
                     member(w, R"(,"totalLength":)", task.total_length) &&
                     member(w, R"(,"completedLength":)", task.completed_length) &&
                     member(w, R"(,"uploadLength":)", task.upload_length) &&
                     member(w, R"(,"downloadSpeed":)", task.download_speed) &&
                     member(w, R"(,"uploadSpeed":)", task.upload_speed) &&
                     member(w, R"(,"connections":)", task.connections) &&
                     member(w, R"(,"dir":)", task.dir);
  if (!plain) return false;
  w.piece(R"(,"files":[)");
  bool first_file = true;
  for (const Aria2File& file : task.files) {
    const bool plain_file =
        member(w, first_file ? R"({"index":)" : R"(,{"index":)", file.index) &&
        member(w, R"(,"path":)", file.path) && member(w, R"(,"length":)", file.length) &&
        member(w, R"(,"completedLength":)", file.completed_length) &&
        member(w, R"(,"selected":)", file.selected) && member(w, R"(,"priority":)", file.priority);
    if (!plain_file) return false;
    first_file = false;
    w.piece(R"(,"uris":[)");
    bool first_uri = true;
    for (const Aria2FileUri& uri : file.uris) {
      if (!member(w, first_uri ? R"({"uri":)" : R"(,{"uri":)", uri.uri) ||
          !member(w, R"(,"status":)", uri.status)) {
        return false;
      }
      first_uri = false;
      w.piece("}");
    }
    w.piece("]}");
  }
  w.piece("]");
  return true;
}

// The rare sections, through the generic writer.
void put_sections(std::string& out, const Aria2Task& task) {
  out.append(R"(,"bittorrent":)");
  record_io::write_valid_utf8_text(out, task.bittorrent);
  out.append(R"(,"ed2k":)");
  record_io::write_valid_utf8_text(out, task.ed2k);
  if (task.media) {
    out.append(R"(,"media":)");
    record_io::write_valid_utf8_text(out, task.media);
  }
}

// The members from infoHash to the end of the view.
template <class Writer>
bool view_tail(Writer& w, const Aria2Task& task) {
  const bool plain = member(w, R"(,"infoHash":)", task.info_hash) &&
                     member(w, R"(,"numSeeders":)", task.num_seeders) &&
                     member(w, R"(,"seeder":)", task.seeder) &&
                     member(w, R"(,"bitfield":)", task.bitfield) &&
                     member(w, R"(,"errorCode":)", task.error_code) &&
                     member(w, R"(,"errorMessage":)", task.error_message) &&
                     member(w, R"(,"numPieces":)", task.num_pieces) &&
                     member(w, R"(,"pieceLength":)", task.piece_length) &&
                     member(w, R"(,"verifiedLength":)", task.verified_length) &&
                     member(w, R"(,"verifyIntegrityPending":)", task.verify_integrity_pending);
  if (!plain) return false;
  w.piece(R"(,"followedBy":)");
  if (task.followed_by) {
    w.piece("[");
    bool first = true;
    for (const std::string& gid : *task.followed_by) {
      if (!first) w.piece(",");
      first = false;
      if (!w.string(gid)) return false;
    }
    w.piece("]");
  } else {
    w.piece("null");
  }
  if (!member(w, R"(,"following":)", task.following) ||
      !member(w, R"(,"belongsTo":)", task.belongs_to)) {
    return false;
  }
  w.piece("}");
  return true;
}

// One part of a view: copied into room measured for it, or, when one of its
// strings needs escaping or replacing, written again the general way.
template <class Part>
void put_part(std::string& out, const Aria2Task& task, Part part) {
  SizeWriter size;
  part(size, task);
  if (write_plain(out, size.size(), [&](PlainWriter& w) { return part(w, task); })) return;
  TextWriter w(out);
  part(w, task);
}

void put_task_view(std::string& out, const Aria2Task& task) {
  put_part(out, task, [](auto& w, const Aria2Task& t) { return view_head(w, t); });
  put_sections(out, task);
  put_part(out, task, [](auto& w, const Aria2Task& t) { return view_tail(w, t); });
}

}  // namespace

void write_aria2_task_list_reply(std::string& out, const std::vector<Aria2Task>& tasks) {
  out.push_back('[');
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_task_view(out, tasks[i]);
  }
  out.push_back(']');
}

void write_followed_by_json(record_io::ObjectWriter& task,
                            const std::optional<std::vector<std::string>>& followed_by) {
  task.member("followedBy", followed_by);
}

void write_sharing_kind_field(record_io::ObjectWriter& object,
                              const std::optional<std::string>& kind) {
  object.member("sharingKind", kind);
}

nlohmann::json aria2_task_to_value(const Aria2Task& task) {
  return record_io::to_value(task);
}

void json_value_put_followed_by(nlohmann::json& task,
                                const std::optional<std::vector<std::string>>& followed_by) {
  task["followedBy"] = record_io::to_value(followed_by);
}

}  // namespace kestrune::aria2
