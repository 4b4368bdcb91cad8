// Decoding a tellStopped-style reply of 10,000 tasks (HTTP and BitTorrent, with their
// files) into task records and writing the task views, against a plain
// nlohmann::json::parse of the same bytes. The record path should cost at most twice
// the plain parse.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "aria2/model/task.h"
#include "record_io/reader.h"
#include "record_io/writer.h"

namespace {

using kestrune::aria2::Aria2Task;
namespace kj = kestrune::record_io;

// Times four ways of handling one large JSON-RPC reply held in memory. The text is generated once,
// on the first call of reply_text(), and each benchmark fetches it before its timed loop, so
// generation stays out of the figures. BM_PlainParse sets the baseline. The others decode straight
// into records, decode and then write the views, or parse first and convert the parsed values.
// Each reports bytes processed against the size of that same text, so their throughputs compare
// directly.
constexpr int kTasks = 10000;

template <class T>
struct Reply {
  std::optional<T> result;
  std::optional<nlohmann::json> error;
};

// The unnamed pointer only carries the type, so an overload can be picked for T without a Reply at
// hand. The descriptor is a function-local static: it is built once per T, and the returned
// reference stays valid.
template <class T>
const kj::RecordDesc& json_record(const Reply<T>*) {
  static const kj::RecordDesc desc{"JsonRpcResponse",
                                   {
                                       kj::field<&Reply<T>::result>("result"),
                                       kj::field<&Reply<T>::error>("error"),
                                   }};
  return desc;
}

// Takes one draw from rng per digit, so changing a digit count shifts every value generated after
// it.
std::string hex(std::mt19937_64& rng, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out.push_back(kHex[rng() % 16]);
  return out;
}

// aria2c writes its members in key order and escapes '/' as "\/".
std::string escaped_path(const std::string& path) {
  // Turns "/a/b" into "\/a\/b". Only the slash is handled, so a path passed in must hold no
  // quotes, backslashes or control characters, or the reply stops being valid JSON.
  std::string out;
  for (char c : path) {
    if (c == '/')
      out += "\\/";
    else
      out.push_back(c);
  }
  return out;
}

std::string http_task(std::mt19937_64& rng, int i) {
  const std::string gid = hex(rng, 16);
  const std::string name = "release-" + std::to_string(i) + "-" + hex(rng, 6) + ".tar.gz";
  // Ranges from 100000 to 900099999, and is written as a quoted string like the other numbers of
  // this task.
  const std::string len = std::to_string(100000 + rng() % 900000000);
  // Tasks 0, 10, 20 and so on fail: they report zero completed bytes, gain the two error members
  // and end with status "error".
  const bool failed = i % 10 == 0;
  std::string t = "{";
  t += R"("completedLength":")" + (failed ? std::string("0") : len) + R"(",)";
  t += R"("connections":"0",)";
  t += R"("dir":"\/home\/someone\/Downloads",)";
  t += R"("downloadSpeed":"0",)";
  if (failed) t += R"("errorCode":"3","errorMessage":"Resource not found",)";
  t += R"("files":[{"completedLength":")" + (failed ? std::string("0") : len) +
       R"(","index":"1","length":")" + len + R"(","path":")" +
       escaped_path("/home/someone/Downloads/" + name) +
       R"(","selected":"true","uris":[{"status":"used","uri":")" +
       escaped_path("https://mirror.example.org/pub/releases/" + name) +
       R"("},{"status":"waiting","uri":")" +
       escaped_path("https://cdn.example.net/pub/releases/" + name) + R"("}]}],)";
  t += R"("gid":")" + gid + R"(",)";
  t += R"("numPieces":")" + std::to_string(1 + rng() % 900) + R"(",)";
  t += R"("pieceLength":"1048576",)";
  t += R"("status":")" + std::string(failed ? "error" : "complete") + R"(",)";
  t += R"("totalLength":")" + len + R"(",)";
  t += R"("uploadLength":"0","uploadSpeed":"0"})";
  return t;
}

std::string bt_task(std::mt19937_64& rng, int i) {
  const std::string gid = hex(rng, 16);
  const std::string name = "Collection " + std::to_string(i);
  // Between 1 and 12 files. There is never zero, which also keeps total above zero for the modulo
  // on uploadLength below.
  const int nfiles = 1 + static_cast<int>(rng() % 12);
  std::string files;
  std::uint64_t total = 0;
  for (int f = 0; f < nfiles; ++f) {
    const std::uint64_t len = 10000 + rng() % 200000000;
    total += len;
    if (f > 0) files += ",";
    files += R"({"completedLength":")" + std::to_string(len) + R"(","index":")" +
             std::to_string(f + 1) + R"(","length":")" + std::to_string(len) + R"(","path":")" +
             escaped_path("/home/someone/Downloads/" + name + "/disc " + std::to_string(f) +
                          "/track-" + hex(rng, 4) + ".flac") +
             R"(","selected":")" + (f % 5 == 4 ? "false" : "true") + R"(","uris":[]})";
  }
  std::string t = "{";
  t += R"("bitfield":")" + std::string(64, 'f') + R"(",)";
  t += R"("bittorrent":{"announceList":[[")" +
       escaped_path("udp://tracker.example.org:1337/announce") + R"("],[")" +
       escaped_path("http://tracker.example.com/announce") + R"("],[")" +
       escaped_path("udp://open.example.net:6969/announce") + R"("]],)";
  // creationDate is written as a bare number, unlike the quoted numbers around it, so the decoder
  // meets both forms.
  t += R"("comment":"Shared for testing","creationDate":)" + std::to_string(1600000000 + i) +
       R"(,"info":{"name":")" + name + R"("},"mode":"multi"},)";
  t += R"("completedLength":")" + std::to_string(total) + R"(",)";
  t += R"("connections":"0","dir":"\/home\/someone\/Downloads","downloadSpeed":"0",)";
  t += R"("files":[)" + files + "],";
  t += R"("following":")" + hex(rng, 16) + R"(",)";
  t += R"("gid":")" + gid + R"(",)";
  t += R"("infoHash":")" + hex(rng, 40) + R"(",)";
  t += R"("numPieces":")" + std::to_string(256) + R"(",)";
  t += R"("numSeeders":"0","pieceLength":"4194304","seeder":"true","status":"complete",)";
  t += R"("totalLength":")" + std::to_string(total) + R"(",)";
  // The remainder keeps uploadLength below total, which is at least 10000 because each file adds
  // at least that much.
  t += R"("uploadLength":")" + std::to_string(rng() % total) + R"(","uploadSpeed":"0"})";
  return t;
}

const std::string& reply_text() {
  static const std::string text = [] {
    // The fixed seed gives the same bytes on every run. The generators use raw engine output with
    // a modulo rather than library distributions, whose results may differ between standard
    // libraries.
    std::mt19937_64 rng(20240611);
    std::string out = R"({"id":"42","jsonrpc":"2.0","result":[)";
    for (int i = 0; i < kTasks; ++i) {
      if (i > 0) out += ",";
      // Of every ten tasks, remainders 0 to 6 are HTTP and 7 to 9 are BitTorrent, giving 7000 and
      // 3000. Failed tasks have remainder 0, so all 1000 of them are HTTP.
      out += i % 10 < 7 ? http_task(rng, i) : bt_task(rng, i);
    }
    out += "]}";
    return out;
  }();
  return text;
}

void BM_PlainParse(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RecordDecode(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto reply = kj::read_text<Reply<std::vector<Aria2Task>>>(text);
    // The count check catches a decode that succeeds but yields a different number of tasks than
    // was generated.
    if (!reply || reply->result->size() != kTasks) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RecordDecodeAndWriteViews(benchmark::State& state) {
  const std::string& text = reply_text();
  std::size_t out_size = 0;
  for (auto _ : state) {
    auto reply = kj::read_text<Reply<std::vector<Aria2Task>>>(text);
    if (!reply) state.SkipWithError("decode failed");
    std::string views;
    // Reserving twice the input size up front limits regrowth while writing. The string is new in
    // each iteration, so its allocation is part of the measured time.
    views.reserve(text.size() * 2);
    kestrune::aria2::write_aria2_task_list_json(views, *reply->result);
    out_size = views.size();
    benchmark::DoNotOptimize(views);
  }
  // Size of the views from the last iteration, shown beside the time so that a change in output
  // volume can be told from a change in speed.
  state.counters["view_bytes"] = static_cast<double>(out_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The batched path: parsed values taken over by the record reader.
void BM_ParseThenRecordsFromValues(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    // The move gives the result array up to the reader, so the text has to be parsed afresh in
    // each iteration. The figure therefore includes a full parse; compare it with BM_PlainParse to
    // see what the conversion adds.
    auto tasks = kj::read_value<std::vector<Aria2Task>>(std::move(value["result"]));
    if (!tasks) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tasks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordDecodeAndWriteViews)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseThenRecordsFromValues)->Unit(benchmark::kMillisecond);

}  // namespace
