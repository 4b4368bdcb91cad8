/*
 * Answers JSON-RPC requests by standing between the caller and aria2c. handle parses a request or
 * batch, handle_request checks the token, and prepare decides whether the call is answered here or
 * goes on to aria2c, possibly rewritten and with a finish step for the reply. Methods named
 * prepare_ or refuse_ fill in one shared Prepared; setting its local outcome means nothing is
 * forwarded. multicall takes each inner call through the same steps and forwards the remainder as
 * one batch. The caller's token is stripped before preparation, and the internal one is added just
 * before a call goes upstream.
 */
#include "dispatcher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <filesystem>
#include <utility>

#include "app/runtime.h"
#include "aria2/option_catalog.h"
#include "base/bytes.h"
#include "bt_methods.h"
#include "conf.h"
#include "filename.h"
#include "log_file.h"
#include "media/tasks.h"
#include "net/text.h"
#include "options.h"
#include "retry.h"
#include "selection.h"
#include "session.h"
#include "torrent.h"

namespace vantoro {

namespace asio = boost::asio;
using json = nlohmann::json;

// A call after preparation. Either local is set and nothing more is sent, or method and params go
// to aria2c and finish, if set, shapes its outcome. The params are kept without a token, because
// the sender adds the internal one. Neither handle_request nor multicall runs finish on a local
// outcome, so code that sets local must have applied it already.
struct Dispatcher::Prepared {
  std::optional<RpcOutcome> local;  // answered by the adapter
  std::string method;               // else forwarded as this call
  json params;
  // Shapes aria2c's outcome; without one aria2c's reply goes back untouched.
  std::function<RpcOutcome(RpcOutcome)> finish;
  // When it says so for aria2c's reply text, `finish` has nothing to do and
  // the reply goes back untouched (saves reading and writing it again).
  std::function<bool(std::string_view)> untouched_if;
};

namespace {

// --- replies -----------------------------------------------------------------

std::string dump(const json& j) {
  // The replace handler turns invalid UTF-8 into the replacement character. The default handler
  // would throw, and one odd file name would then cost the caller the whole reply.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json error_object(int code, std::string_view message) {
  return json{{"code", code}, {"message", message}};
}

// Calls after which the download must be in the session file before the answer.
bool keeps_session(std::string_view method) {
  // The saveSession entry matters inside system.multicall: as a single call it is answered by the
  // keep_session_ hook, when there is one, before this is asked.
  return method == "aria2.addUri" || method == "aria2.addTorrent" ||
         method == "aria2.addMetalink" || method == "aria2.saveSession";
}

RpcOutcome failure(std::string_view message) {
  return {false, error_object(1, message)};
}

// The same error as failure() makes, plus a data.kind of "unsupported", so that a caller can tell
// a missing feature from a failed call without reading the message.
RpcOutcome unsupported(std::string_view message) {
  json e = error_object(1, message);
  e["data"] = json{{"kind", "unsupported"}};
  return {false, std::move(e)};
}

RpcOutcome unauthorized() {
  return failure("Unauthorized");
}

// aria2's member order: id, jsonrpc, then result or error.
std::string response_text(const json& id, const RpcOutcome& o) {
  // Built as text because the default json object sorts its keys and could not promise this order.
  // With id "7" and a result of "OK" it gives {"id":"7","jsonrpc":"2.0","result":"OK"}.
  std::string s = "{\"id\":";
  s += dump(id);
  s += ",\"jsonrpc\":\"2.0\",";
  s += o.ok ? "\"result\":" : "\"error\":";
  s += dump(o.value);
  s += '}';
  return s;
}

// HTTP status of a single reply: 200 for a result, 503 when aria2c could not be reached, 400 for
// other errors. Batches and multicalls answer 200 and carry their errors in the body.
unsigned status_of(const RpcOutcome& o) {
  if (o.ok) return 200;
  return o.unreachable ? 503 : 400;
}

RawReply reply(const json& id, const RpcOutcome& o) {
  return {status_of(o), response_text(id, o)};
}

RawReply parse_error() {
  // The id is null because the text it would come from could not be read.
  return {500, response_text(nullptr, {false, error_object(-32700, "Parse error.")})};
}

RawReply invalid_request() {
  return {400, response_text(nullptr, {false, error_object(-32600, "Invalid Request.")})};
}

// --- the extension contract ------------------------------------------------------

constexpr std::array<std::string_view, 12> kExtensionMethods = {
    "aria2.finishMedia",       "aria2.retryMedia",           "aria2.addBtPeers",
    "aria2.ed2kSearch",        "aria2.forceBtRecheck",       "aria2.getBtSessionStatus",
    "aria2.getBtTrackers",     "aria2.getEd2kSearchResults", "aria2.replaceBtTrackers",
    "aria2.replaceBtWebSeeds", "aria2.inspectTorrent",       "aria2.resolveFilename",
};

struct Unsupported {
  std::string_view method;
  std::string_view message;
};

// prepare_aria2c looks here after the media tasks have had their turn, so an entry is a refusal
// just for calls they left unanswered. add_version_contract reads the same table to keep these
// methods out of the capabilities.
constexpr std::array<Unsupported, 4> kUnsupported = {{
    {"aria2.finishMedia", "Streaming media downloads are not supported by this engine"},
    {"aria2.retryMedia", "Streaming media downloads are not supported by this engine"},
    {"aria2.ed2kSearch", "ED2K search is not supported by this engine"},
    {"aria2.getEd2kSearchResults", "ED2K search is not supported by this engine"},
}};

// Calls whose answer covers every task: the other back ends add theirs.
// The version reply is one too: a back end adds what it can do to the capabilities.
constexpr std::array<std::string_view, 11> kMergedMethods = {
    "aria2.tellActive",  "aria2.tellWaiting",    "aria2.tellStopped", "aria2.getGlobalStat",
    "aria2.pauseAll",    "aria2.forcePauseAll",  "aria2.unpauseAll",  "aria2.purgeDownloadResult",
    "aria2.saveSession", "aria2.getSessionInfo", "aria2.getVersion",
};

bool merged_by_backends(std::string_view method) {
  return std::find(kMergedMethods.begin(), kMergedMethods.end(), method) != kMergedMethods.end();
}

// The waiting tasks read when an add is checked for a registered info hash.
constexpr int kMaxListedWaiting = 100000;

// How long a call about a held download waits for it to be paused in aria2c.
constexpr std::chrono::milliseconds kRestWaitStep{10};
// 500 steps of 10 ms make a wait of about 5 seconds at most. After that the call goes on whatever
// the state is, so a stuck download cannot hang its caller.
constexpr int kRestWaitSteps = 500;

constexpr std::string_view kTrackerNotReported =
    "Tracker announce status is not reported by this engine";

// Global options that would cut the adapter off from its aria2c or its log.
constexpr std::array<std::string_view, 15> kGlobalReserved = {
    "conf-path",
    "console-log-level",
    "daemon",
    "enable-color",
    "enable-rpc",
    "log",
    "quiet",
    "rpc-allow-origin-all",
    "rpc-listen-all",
    "rpc-listen-port",
    "rpc-max-request-size",
    "rpc-secret",
    "show-console-readout",
    "stop-with-process",
    "summary-interval",
};

template <class List>
bool contains(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Calls that read downloads from aria2c's lists.
bool reads_downloads(std::string_view method) {
  // prepare_aria2c holds these calls back while a download is being put back into aria2c. A new
  // call that looks a download up by gid or lists downloads belongs here, or it may miss that
  // download for a moment.
  return method == "aria2.tellStatus" || method == "aria2.tellActive" ||
         method == "aria2.tellWaiting" || method == "aria2.tellStopped" ||
         method == "aria2.getGlobalStat" || method == "aria2.getFiles" ||
         method == "aria2.getPeers" || method == "aria2.getOption" || method == "aria2.getUris" ||
         method == "aria2.getBtTrackers";
}

bool is_auth_exempt(std::string_view method) {
  // aria2 answers these without a token.
  return method == "system.listMethods" || method == "system.listNotifications";
}

// The member's text, or "" when it is missing or not a string. Callers treat "" as "not given", so
// an empty text and an absent member mean the same to them.
std::string string_member(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Option objects of addUri, addTorrent, addMetalink, changeOption and
// changeGlobalOption: the engine's names become aria2c's, engine-only ones go.
json translate_options(const json& options, bool global) {
  // A value that is no object is passed on as it stands, which leaves the complaint about it to
  // aria2c.
  if (!options.is_object()) return options;
  json out = json::object();
  OptionList translated;
  std::vector<std::string> dropped;
  for (const auto& [name, value] : options.items()) {
    // The hint is no aria2c option. It is read from the original object further down, once it is
    // known whether "out" was given.
    if (name == "filename-hint" || name == "filename-hint-source") continue;
    // Dropped without an error: the other options of the same call still take effect.
    if (global && contains(kGlobalReserved, name)) continue;
    // String values go through translate_option, which may give them another name. Other values
    // are kept under their own name if aria2c knows it, and left out if it does not.
    if (value.is_string()) {
      translate_option(name, value.get_ref<const std::string&>(), translated, dropped);
    } else if (is_aria2c_option(name)) {
      out[name] = value;  // lists such as "header"
    }
  }
  // Written after the loop, so a translated option replaces a list of the same name copied above,
  // and an "out" is in place before the hint is considered.
  for (auto& [name, value] : translated) out[name] = std::move(value);
  // The browser's name for the file, made safe; an explicit "out" wins.
  if (const auto hint = options.find("filename-hint");
      !global && hint != options.end() && hint->is_string() && !out.contains("out")) {
    // A name that is empty after cleaning sets nothing, and aria2c then picks the file name
    // itself.
    const std::string name = sanitize_file_name(hint->get_ref<const std::string&>());
    if (!name.empty()) out["out"] = name;
  }
  return out;
}

// The options of an RPC call that only the configuration file may set (see
// aria2/option_catalog.h): the call is refused as a whole, naming the option.
std::optional<RpcOutcome> refuse_conf_only_options(const json& params, std::size_t index) {
  // Too few parameters means that the call has no options, so there is nothing to refuse.
  if (!params.is_array() || params.size() <= index) return std::nullopt;
  if (auto refused = kestrune::aria2::refuse_rpc_options(params[index])) return failure(*refused);
  return std::nullopt;
}

void translate_options_at(json& params, std::size_t index, bool global) {
  if (params.is_array() && params.size() > index)
    params[index] = translate_options(params[index], global);
}

// Refuses an addUri that names an ed2k link or asks for a media download. One ed2k link among
// several URIs is enough to refuse the whole call. A media add that the media tasks accept has
// been answered before this runs.
std::optional<RpcOutcome> refuse_add_uri(const json& params) {
  if (params.is_array() && !params.empty() && params[0].is_array()) {
    for (const auto& uri : params[0]) {
      if (uri.is_string() &&
          kestrune::net::ascii_lowercase(uri.get_ref<const std::string&>()).starts_with("ed2k:")) {
        return unsupported("ED2K links are not supported by this engine");
      }
    }
  }
  if (params.is_array() && params.size() > 1 && params[1].is_object()) {
    const std::string media = string_member(params[1], "media");
    if (!media.empty())
      return unsupported("Streaming media downloads are not supported by this engine");
  }
  return std::nullopt;
}

// --- info hashes of added BitTorrent downloads --------------------------------------

// RFC 4648 base32 (upper or lower case) to lower-case hex; "" when malformed.
std::string base32_to_hex(std::string_view text) {
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    // Each character carries 5 bits: letters are 0 to 25 and the digits 2 to 7 are 26 to 31. For
    // "ME" the values 12 and 4 give 388 in 10 bits; shifting right by 2 yields 97, the byte 0x61,
    // and the 2 bits left over are dropped.
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a';
    if (c >= '2' && c <= '7') v = c - '2' + 26;
    if (v < 0) return {};
    // Old bits are left to run off the top of the unsigned buffer. That does no harm, because at
    // most 12 low bits are still waiting to be read.
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return kestrune::hex_lower(bytes);
}

// The v1 info hash (lower-case hex) a magnet link names, or "".
std::string magnet_info_hash(std::string_view uri) {
  if (!kestrune::net::ascii_lowercase(uri.substr(0, 7)).starts_with("magnet:")) return {};
  // The marker is searched in a lowered copy, but the value is cut from uri with the same offsets,
  // so lowering must not change the length.
  const std::string lower = kestrune::net::ascii_lowercase(uri);
  const std::string_view marker = "xt=urn:btih:";
  const auto at = lower.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  const auto end = lower.find('&', start);
  const std::string_view value = std::string_view(uri).substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  // A v1 hash has 20 bytes, written either as 40 hex digits or as 32 base32 characters (32 times 5
  // is 160 bits). Other lengths give "", and no duplicate check is made for them.
  if (value.size() == 40 && std::all_of(value.begin(), value.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return kestrune::net::ascii_lowercase(value);
  }
  if (value.size() == 32) return base32_to_hex(value);
  return {};
}

// The info hash that an add would register, in lower case, or "" when none can be told. An
// unreadable torrent also gives "", so the add goes on and aria2c judges it. For addUri the first
// magnet link with a usable hash counts.
std::string added_info_hash(const std::string& method, const json& params) {
  if (!params.is_array() || params.empty()) return {};
  if (method == "aria2.addTorrent") {
    if (!params[0].is_string()) return {};
    auto inspection = inspect_torrent_base64(params[0].get_ref<const std::string&>());
    return inspection ? kestrune::net::ascii_lowercase(inspection->info_hash_v1) : std::string{};
  }
  if (!params[0].is_array()) return {};
  for (const auto& uri : params[0]) {
    if (!uri.is_string()) continue;
    auto hash = magnet_info_hash(uri.get_ref<const std::string&>());
    if (!hash.empty()) return hash;
  }
  return {};
}

// Answers aria2.inspectTorrent from the Base64 text alone, without asking aria2c. Errors carry a
// data.kind beside the message: "invalidBase64" when the parameter is missing or no text,
// otherwise the kind the inspection gives.
RpcOutcome inspect_torrent_call(const json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) {
    json e = error_object(1, "Torrent data must be a Base64 text");
    e["data"] = json{{"kind", "invalidBase64"}};
    return {false, std::move(e)};
  }
  auto inspection = inspect_torrent_base64(params[0].get_ref<const std::string&>());
  if (!inspection) {
    json e = error_object(1, inspection.error().message);
    e["data"] = json{{"kind", inspection.error().kind}};
    return {false, std::move(e)};
  }
  return {true, json::parse(torrent_inspection_json(*inspection))};
}

// Answers aria2.resolveFilename without asking aria2c. The Content-Disposition header arrives as
// an array of byte values, not as text, because a header may hold bytes that are not valid UTF-8
// and JSON strings could not carry them.
RpcOutcome resolve_filename_call(const json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) {
    return failure("The URL must be a text");
  }
  std::string disposition;
  if (params.size() > 1) {
    if (!params[1].is_array()) return failure("The Content-Disposition bytes must be an array");
    for (const auto& b : params[1]) {
      // The unsigned test turns away -1, 1.5 and texts before the range is checked, so the cast to
      // char below loses nothing.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        return failure("The Content-Disposition bytes must be integers from 0 to 255");
      }
      disposition.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
  }
  return {true, resolve_filename(params[0].get_ref<const std::string&>(), disposition)};
}

// Adds the engine's own members to aria2c's version reply. Errors and replies that are no object
// pass through unchanged.
RpcOutcome add_version_contract(RpcOutcome o) {
  if (o.ok && o.value.is_object()) {
    o.value["product"] = kProduct;
    o.value["rpcVersion"] = kRpcVersion;
    o.value["downloadFeatures"] = json::array({"filename-hints"});
    // No streaming-media support: an honest, empty list of media features.
    o.value["mediaFeatures"] = json::array();
    o.value["capabilities"] = engine_capabilities([](std::string_view method) {
      // A method counts as a capability unless kUnsupported lists it, so the version reply and the
      // refusals in prepare_aria2c stay in step.
      return std::none_of(kUnsupported.begin(), kUnsupported.end(),
                          [&](const Unsupported& u) { return u.method == method; });
    });
  }
  return o;
}

// Only an engine whose media worker is there says it can capture media.
void add_media_contract(json& version) {
  version["mediaFeatures"] =
      json::array({"captured-inputs", "request-contexts", "stable-track-ids", "structured-errors"});
  // operator[] creates a missing member as null, which the next line turns into an array. The
  // search before the push keeps the feature from being listed twice.
  json& enabled = version["enabledFeatures"];
  if (!enabled.is_array()) enabled = json::array();
  if (std::find(enabled.begin(), enabled.end(), json("HLS/DASH")) == enabled.end())
    enabled.push_back("HLS/DASH");
  version["capabilities"]["media"] = true;
}

RpcOutcome add_extension_methods(RpcOutcome o) {
  if (o.ok && o.value.is_array()) {
    for (auto name : kExtensionMethods) {
      // Names aria2c already lists are not repeated. The methods in kUnsupported are listed too:
      // they are known here and answered with a clear refusal.
      if (std::find(o.value.begin(), o.value.end(), json(name)) == o.value.end()) {
        o.value.push_back(name);
      }
    }
  }
  return o;
}

// aria2c's reply text as an outcome.
RpcOutcome outcome_of_reply(std::string_view body) {
  // Parsing without exceptions gives a discarded value for broken text. That is no object, so it
  // ends in the failure at the bottom.
  json reply = json::parse(body, nullptr, false);
  if (reply.is_object()) {
    // An "error" of null counts as no error. The error is looked at first, so it wins should a
    // reply hold both members.
    if (auto e = reply.find("error"); e != reply.end() && !e->is_null())
      return {false, std::move(*e)};
    if (auto r = reply.find("result"); r != reply.end()) return {true, std::move(*r)};
  }
  return failure("The download engine sent an unreadable reply");
}

// Compares the tokens without stopping at the first differing byte, so the time taken does not
// tell how much of a guess was right. CRYPTO_memcmp reads the same number of bytes from both
// sides, hence the length check before it.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Tells whether brackets nest deeper than limit, in one pass and without recursion, so handle can
// turn a request away before a tree is built from it. With a limit of 2, "[[1]]" passes and "[[["
// stops at the third bracket. It does not check that brackets match; that is left to the parser.
bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string,
      // and brackets inside a string are not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Builds the tracker list from the announceList of a tellStatus record, one entry for each URL. A
// download without BitTorrent data gives an empty array, not an error.
json bt_trackers_from_status(const json& status) {
  json trackers = json::array();
  const auto bt = status.find("bittorrent");
  if (bt == status.end() || !bt->is_object()) return trackers;
  const auto tiers = bt->find("announceList");
  if (tiers == bt->end() || !tiers->is_array()) return trackers;
  std::size_t tier = 0;
  for (const auto& urls : *tiers) {
    if (urls.is_array()) {
      for (const auto& url : urls) {
        if (!url.is_string()) continue;
        // aria2c knows the announce list only; every announce figure is unknown to it.
        trackers.push_back(json{{"url", url},
                                {"source", "torrent"},
                                {"tier", std::to_string(tier)},
                                {"status", ""},
                                {"failures", ""},
                                {"seeders", ""},
                                {"leechers", ""},
                                {"downloads", ""},
                                {"nextAnnounce", ""},
                                {"minAnnounce", ""},
                                {"updating", ""},
                                {"verified", ""},
                                {"message", kTrackerNotReported},
                                {"endpoints", json::array()}});
      }
    }
    // Counted for a malformed tier as well, so the numbers match the positions in aria2c's list.
    // Tiers are reported as texts, starting at "0".
    ++tier;
  }
  return trackers;
}

// The upstream and the selection memory are held by reference and the log by pointer, so they must
// outlive the dispatcher. A null log is allowed; its uses here are checked. The finish functions
// capture this, so the dispatcher must also outlive the calls still under way.
Dispatcher::Dispatcher(Options options, UpstreamRpc& upstream, SelectionMemory& selections,
                       LogFile* log, std::function<void()> on_shutdown)
    : options_(std::move(options)),
      upstream_(upstream),
      selections_(selections),
      log_(log),
      on_shutdown_(std::move(on_shutdown)) {}

// Checks the caller's token and removes it from params. The removal is part of the job: later code
// counts parameters from the first real one, and with_internal_token puts its own token in front.
bool Dispatcher::authorize(const std::string& method, json& params) const {
  if (is_auth_exempt(method)) return true;
  // Like aria2: a leading "token:..." text is always taken off the parameters.
  std::string token;
  if (!params.empty() && params[0].is_string()) {
    const auto& first = params[0].get_ref<const std::string&>();
    if (first.starts_with("token:")) {
      token = first.substr(6);
      params.erase(params.begin());
    }
  }
  // With no public secret configured a call needs no token. This comes after the removal above, so
  // a token sent anyway is not mistaken for the first parameter.
  if (options_.public_secret.empty()) return true;
  return constant_time_equal(token, options_.public_secret);
}

// Puts the internal secret in front, so ["abc"] becomes ["token:...", "abc"]. It must run once for
// each call sent upstream: a second token would be read as a parameter. params has to be an array.
json Dispatcher::with_internal_token(const std::string& method, json params) const {
  if (is_auth_exempt(method)) return params;
  params.insert(params.begin(), "token:" + options_.internal_secret);
  return params;
}

void Dispatcher::annotate_tasks(json& value, const std::vector<std::string>& added_keys) const {
  // The order matters: the selection state and the retry view are worked out from members such as
  // status, gid and following, and only then are the members the caller did not ask for erased.
  const auto annotate = [&](json& task) {
    if (!task.is_object()) return;
    const auto bt = task.find("bittorrent");
    if (bt != task.end() && bt->is_object()) {
      (*bt)["fileSelectionState"] = selections_.state_of(task);
      // aria2c reports no web seeds; the torrent the engine kept names them.
      if (bt_ != nullptr) (*bt)["webSeeds"] = bt_->web_seeds_of(string_member(task, "infoHash"));
    }
    retries_.present(task);
    for (const auto& key : added_keys) task.erase(key);
  };
  // tellStatus gives a single record and the other tell calls a list; both take the same path.
  if (value.is_array()) {
    for (auto& task : value) annotate(task);
  } else {
    annotate(value);
  }
}

asio::awaitable<void> Dispatcher::prepare_change_option(Prepared& p) {
  // Only a call that chooses files needs the extra question to aria2c. Other changes leave p
  // untouched.
  if (!p.params.is_array() || p.params.size() < 2 || !p.params[0].is_string() ||
      !p.params[1].is_object() || !p.params[1].contains("select-file")) {
    co_return;
  }
  const std::string gid = p.params[0].get<std::string>();
  const std::string method = "aria2.tellStatus";
  // A download made from a magnet link's metadata names the metadata download in "following". If
  // this question fails, the change still goes ahead, as if there were no such link.
  json lookup = with_internal_token(method, json::array({gid, json::array({"following"})}));
  RpcOutcome status = co_await upstream_.call(method, std::move(lookup));
  const std::string following =
      status.ok ? string_member(status.value, "following") : std::string{};
  // The session keeps the task's options; without this a restart would stop
  // the download again after its metadata and wait for a choice already made.
  if (!following.empty() && !p.params[1].contains("pause-metadata")) {
    p.params[1]["pause-metadata"] = "false";
  }
  // Remembered only once aria2c has accepted the change, so a refused choice does not show up as
  // made.
  p.finish = [this, gid, following](RpcOutcome o) {
    if (o.ok) selections_.remember({gid, following});
    return o;
  };
}

asio::awaitable<void> Dispatcher::release_held_download(Prepared& p) {
  // Needs p.finish to be complete, because it may run it here. That is why prepare_aria2c calls it
  // last for changeOption.
  if (p.local || held_for_password_.empty() || !p.params.is_array() || p.params.size() < 2 ||
      !p.params[0].is_string() || !p.params[1].is_object()) {
    co_return;
  }
  const std::string gid = p.params[0].get<std::string>();
  if (!held_for_password_.contains(gid)) co_return;
  // Other option changes take the usual way and leave the download held; it is the password it
  // waits for.
  if (!p.params[1].contains("http-passwd") && !p.params[1].contains("ftp-passwd")) co_return;
  // The password first, then the download goes on; the caller gets the
  // answer to its own call.
  std::string method = "aria2.changeOption";
  json request = with_internal_token(method, p.params);
  RpcOutcome changed = co_await upstream_.call(method, std::move(request));
  if (changed.ok) {
    // Taken off the list once the password is set, even if the unpause below fails. That failure
    // is only logged, since the caller asked for a change of options and that part worked.
    held_for_password_.erase(gid);
    std::string unpause = "aria2.unpause";
    json again = with_internal_token(unpause, json::array({gid}));
    RpcOutcome resumed = co_await upstream_.call(unpause, std::move(again));
    if (!resumed.ok && log_ != nullptr)
      log_->warn("cannot resume " + gid + " after its password came back");
  }
  // With local set, neither handle_request nor multicall runs finish, so it is applied here.
  // Without this the file selection and the retry setting of the same call would be lost.
  if (p.finish) changed = p.finish(std::move(changed));
  p.local = std::move(changed);
}

asio::awaitable<void> Dispatcher::refuse_registered_info_hash(Prepared& p, std::string info_hash) {
  // No hash could be told from the call, so there is nothing to compare and no list is fetched.
  if (info_hash.empty()) co_return;
  const json keys = json::array({"infoHash"});
  // Active and waiting downloads are looked at, and aria2c counts paused ones as waiting. Stopped
  // results are not, so a finished torrent can be added again.
  const std::array<std::pair<std::string, json>, 2> lists{{
      {"aria2.tellActive", json::array({keys})},
      {"aria2.tellWaiting", json::array({0, kMaxListedWaiting, keys})},
  }};
  for (const auto& [method, params] : lists) {
    json request = with_internal_token(method, params);
    RpcOutcome listed = co_await upstream_.call(method, std::move(request));
    // A list that cannot be read does not block the add; aria2c still has the last word on it.
    if (!listed.ok || !listed.value.is_array()) continue;
    for (const auto& task : listed.value) {
      if (task.is_object() &&
          kestrune::net::ascii_lowercase(string_member(task, "infoHash")) == info_hash) {
        p.local = failure("InfoHash " + info_hash + " is already registered.");
        co_return;
      }
    }
  }
}

asio::awaitable<void> Dispatcher::prepare_upload_dir(Prepared& p, std::size_t options_at) {
  // A call already refused must not leave a new folder behind.
  if (p.local || !p.params.is_array()) co_return;
  std::string dir;
  std::optional<std::string> save;
  if (p.params.size() > options_at && p.params[options_at].is_object()) {
    const json& options = p.params[options_at];
    dir = string_member(options, "dir");
    if (options.contains("rpc-save-upload-metadata"))
      save = string_member(options, "rpc-save-upload-metadata");
  }
  // The call's own "dir" wins. The global options are asked for only without one, and the saving
  // switch from there is used only if the call did not set it.
  if (dir.empty()) {
    const std::string method = "aria2.getGlobalOption";
    json request = with_internal_token(method, json::array());
    RpcOutcome global = co_await upstream_.call(method, std::move(request));
    if (!global.ok || !global.value.is_object()) co_return;
    dir = string_member(global.value, "dir");
    if (!save) save = string_member(global.value, "rpc-save-upload-metadata");
  }
  // A switch nobody mentioned leaves save empty, which is not equal to "false", so the folder is
  // then made.
  if (dir.empty() || save == "false") co_return;
  // aria2c runs in the adapter's working directory: a relative one means the same.
  std::error_code ec;
  // An existing folder is no error. A failure is logged and the add goes on, so that aria2c
  // reports the trouble in its own way.
  std::filesystem::create_directories(dir, ec);
  if (ec && log_ != nullptr)
    log_->warn("cannot create download directory " + dir + ": " + ec.message());
}

// Between its removal and its return a download is in none of aria2c's
// lists (or reads "removed"); what reads them waits (briefly) for its return.
asio::awaitable<void> Dispatcher::wait_for_put_back() {
  // bt_ must not be null; prepare_aria2c checks that before calling.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int step = 0; step < kRestWaitSteps && bt_->putting_back(); ++step) {
    timer.expires_after(kRestWaitStep);
    // as_tuple hands the timer's error back as a value instead of throwing it. The value is
    // ignored and the loop simply looks again.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Dispatcher::wait_for_rest(const std::string* gid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int step = 0; step < kRestWaitSteps; ++step) {
    // With a gid, one download is watched; with null, all that are held. A download no longer held
    // has no stage and counts as resting, so the wait ends at once if it is let go meanwhile.
    const bool rest = gid != nullptr ? retries_.stage_of(*gid).value_or(Retries::Stage::Resting) ==
                                           Retries::Stage::Resting
                                     : retries_.at_rest();
    if (rest) co_return;
    timer.expires_after(kRestWaitStep);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A held download is paused in aria2c; to the program it waits for its next
// try. Returns true when the call is answered here.
asio::awaitable<bool> Dispatcher::prepare_held(Prepared& p) {
  // Called when something is held. Calls about every download are dealt with first, because they
  // have no gid to look up.
  const std::string& method = p.method;
  if (method == "aria2.pauseAll" || method == "aria2.forcePauseAll" ||
      method == "aria2.unpauseAll" || method == "aria2.purgeDownloadResult") {
    co_await wait_for_rest(nullptr);
    // Everything is paused from here on, so no held download may be started again by its next try.
    if (method == "aria2.pauseAll" || method == "aria2.forcePauseAll") retries_.release_all();
    // Asked again after the wait, during which the last held download may have gone. The plain
    // call then does the job.
    if (method == "aria2.unpauseAll" && !retries_.empty()) {
      co_await unpause_all_but_held(p);
      co_return true;
    }
    co_return false;
  }
  if (!p.params.is_array() || p.params.empty() || !p.params[0].is_string()) co_return false;
  const std::string gid = p.params[0].get<std::string>();
  if (!retries_.holding(gid)) co_return false;
  co_await wait_for_rest(&gid);
  // The wait gives other coroutines a turn, so the answer from before it may be out of date.
  if (!retries_.holding(gid)) co_return false;
  if (method == "aria2.pause" || method == "aria2.forcePause") {
    // Already paused in aria2c: from now on it stays so.
    retries_.release(gid);
    p.local = RpcOutcome{true, gid};
    co_return true;
  }
  if (method == "aria2.remove" || method == "aria2.forceRemove") {
    retries_.release(gid);  // aria2c removes the paused download; no next try
  } else if (method == "aria2.unpause") {
    // The download is due to start by itself later. Passing the call on would start it early.
    p.local = failure("GID#" + gid + " cannot be unpaused now");
    co_return true;
  }
  co_return false;
}

// aria2.unpauseAll without starting the held downloads before their time.
asio::awaitable<void> Dispatcher::unpause_all_but_held(Prepared& p) {
  std::string method = "aria2.tellWaiting";
  json request = with_internal_token(
      method, json::array({0, kMaxListedWaiting, json::array({"gid", "status"})}));
  // aria2c's own unpauseAll has no exceptions, so the paused downloads are listed here and the
  // ones not held are unpaused one by one.
  RpcOutcome waiting = co_await upstream_.call(method, std::move(request));
  if (!waiting.ok) {
    p.local = std::move(waiting);
    co_return;
  }
  json calls = json::array();
  if (waiting.value.is_array()) {
    for (const auto& task : waiting.value) {
      const std::string gid = task.is_object() ? string_member(task, "gid") : std::string{};
      if (gid.empty() || string_member(task, "status") != "paused" || retries_.holding(gid))
        continue;
      // Each inner call carries the token; the system.multicall around them is sent without one.
      calls.push_back(json{{"methodName", "aria2.unpause"},
                           {"params", with_internal_token("aria2.unpause", json::array({gid}))}});
    }
  }
  if (!calls.empty()) {
    method = "system.multicall";
    json all = json::array({std::move(calls)});
    RpcOutcome done = co_await upstream_.call(method, std::move(all));
    if (!done.ok) {
      p.local = std::move(done);
      co_return;
    }
  }
  // What aria2.unpauseAll itself answers, so the caller cannot tell the difference. It is also the
  // answer when there was nothing to unpause.
  p.local = RpcOutcome{true, "OK"};
}

// max-tries=0 in a call's options: aria2c gets its burst, the adapter retries
// the download (or every download, for the global option) itself.
void Dispatcher::take_max_tries(Prepared& p, std::size_t options_at) {
  // A refused call changes no retry setting, and a call without options has none to take.
  if (p.local || !p.params.is_array() || p.params.size() <= options_at) return;
  // Nothing came back, so the call says nothing about retrying and its finish stays as it is.
  const std::optional<bool> forever = take_retry_forever_option(p.params[options_at]);
  if (!forever) return;
  const bool on = *forever;
  // A finite number: one try at a time for aria2c when the adapter paces them.
  const std::uint32_t paced =
      on ? 0 : take_paced_tries_option(p.params[options_at], retries_.pacing()).value_or(0);
  // changeOption answers "OK" and not a gid, so the gid is taken from its parameters. Without this
  // the text "OK" would be recorded as a download.
  std::string gid;
  if (p.method == "aria2.changeOption" && p.params[0].is_string())
    gid = p.params[0].get<std::string>();
  auto then = std::move(p.finish);
  p.finish = [this, on, paced, gid, method = p.method, then = std::move(then)](RpcOutcome o) {
    // The earlier finish runs first, and its outcome decides. The setting is recorded only if the
    // call succeeded.
    if (then) o = then(std::move(o));
    if (!o.ok) return o;
    const auto set = [&](const std::string& task) {
      retries_.set_task_forever(task, on);
      retries_.set_task_paced(task, paced);
    };
    if (method == "aria2.changeGlobalOption") {
      retries_.set_forever(on);
      retries_.set_paced(paced);
    } else if (!gid.empty()) {
      set(gid);
    } else if (o.value.is_string()) {
      set(o.value.get<std::string>());
    } else if (o.value.is_array()) {  // aria2.addMetalink
      for (const auto& added : o.value) {
        if (added.is_string()) set(added.get<std::string>());
      }
    }
    return o;
  };
}

// aria2c runs the burst, or one try at a time; the program reads back the
// setting it made.
static void show_retry_forever(json& options, bool forever, std::uint32_t paced = 0) {
  // Puts the caller's number back in place of what aria2c was given. With paced at 5, a reported
  // max-tries of "1" reads "5". A value that is not the one set here was changed some other way
  // and is shown as it is.
  if ((!forever && paced == 0) || !options.is_object()) return;
  const auto it = options.find("max-tries");
  if (it == options.end() || !it->is_string()) return;
  if (forever && it->get_ref<const std::string&>() == kRetryBurst) *it = "0";
  if (paced > 0 && it->get_ref<const std::string&>() == "1") *it = std::to_string(paced);
}

asio::awaitable<Dispatcher::Prepared> Dispatcher::prepare_aria2c(const std::string& method,
                                                                 json params) {
  // Turns one call into a Prepared, first by the checks that may answer it outright and then by
  // method. The gid check comes before the media tasks because a media add never reaches aria2c,
  // which would otherwise refuse the gid. Several steps wait on aria2c, so state such as retries_
  // can change between them.
  Prepared p;
  p.method = method;
  p.params = std::move(params);
  if (auto refused = co_await refuse_taken_gid(method, p.params)) {
    p.local = std::move(*refused);
    co_return p;
  }
  if (media_ != nullptr) {
    if (auto answered = media_->answer(method, p.params)) {
      p.local = std::move(*answered);
      co_return p;
    }
  }
  // Reached only by calls the media tasks did not answer, or when there are none.
  for (const auto& u : kUnsupported) {
    if (u.method == method) {
      p.local = unsupported(u.message);
      co_return p;
    }
  }
  if (bt_ != nullptr && bt_->handles(method)) {
    // The parameters are moved away here, so p must be returned at once and not forwarded.
    p.local = co_await bt_->handle(method, std::move(p.params));
    co_return p;
  }
  if (method == "aria2.changeGlobalOption" || method == "aria2.changeOption") {
    const std::size_t at = method == "aria2.changeOption" ? 1 : 0;
    if (p.params.is_array() && p.params.size() > at) {
      // Asked before the options are translated, while they still have the names the caller used.
      if (const auto why = refused_engine_option(p.params[at])) {
        p.local = unsupported(*why);
        co_return p;
      }
    }
  }
  // Spares the usual call the lookups when nothing is held.
  if (!retries_.empty()) {
    const bool answered = co_await prepare_held(p);
    if (answered) co_return p;
  }
  if (bt_ != nullptr && bt_->putting_back() && reads_downloads(method))
    co_await wait_for_put_back();
  if (method == "aria2.inspectTorrent") {
    p.local = inspect_torrent_call(p.params);
  } else if (method == "aria2.resolveFilename") {
    p.local = resolve_filename_call(p.params);
  } else if (method == "aria2.getVersion") {
    // Whether the media worker is there is settled now, when the call is prepared, and not when
    // the reply arrives.
    p.finish = [media = media_ != nullptr && media_->available()](RpcOutcome o) {
      o = add_version_contract(std::move(o));
      if (media && o.ok && o.value.is_object()) add_media_contract(o.value);
      return o;
    };
  } else if (method == "system.listMethods") {
    p.finish = add_extension_methods;
  } else if (method == "aria2.tellStatus" || method == "aria2.tellActive" ||
             method == "aria2.tellWaiting" || method == "aria2.tellStopped") {
    // Where the list of wanted keys stands once the token is gone: [gid, keys], [keys], or
    // [offset, count, keys].
    const std::size_t keys_at = method == "aria2.tellStatus"   ? 1
                                : method == "aria2.tellActive" ? 0
                                                               : 2;
    std::vector<std::string> added;
    const bool holds = !retries_.empty();
    if (p.params.size() > keys_at && p.params[keys_at].is_array() && !p.params[keys_at].empty()) {
      // Without a key list, or with an empty one, aria2c sends every member, so nothing needs
      // adding.
      json& keys = p.params[keys_at];
      const bool bittorrent = std::find(keys.begin(), keys.end(), json("bittorrent")) != keys.end();
      if (!bittorrent && !holds) co_return p;
      // The selection state is derived from these, and a held download is
      // told by its gid and status; they are taken out again.
      std::vector<const char*> needed{"status", "gid"};
      if (bittorrent) {
        needed.push_back("following");
        needed.push_back("infoHash");  // for the web seeds of its torrent
      }
      for (const char* key : needed) {
        // Only keys that were missing are noted in added, so annotate_tasks does not erase one the
        // caller asked for.
        if (std::find(keys.begin(), keys.end(), json(key)) == keys.end()) {
          keys.push_back(key);
          added.emplace_back(key);
        }
      }
    }
    // If keys were added the reply has to be edited to remove them, so the shortcut is not
    // offered.
    if (added.empty()) {
      // Most tasks are not BitTorrent ones and not held; their records need nothing added.
      p.untouched_if = [this](std::string_view body) {
        return body.find("\"bittorrent\"") == std::string_view::npos &&
               (retries_.empty() || !retries_.mentioned_in(body));
      };
    }
    p.finish = [this, added = std::move(added)](RpcOutcome o) {
      if (o.ok) annotate_tasks(o.value, added);
      return o;
    };
  } else if (method == "aria2.getBtTrackers") {
    // The gid is used to build another call below, so it is checked here and not left to aria2c.
    if (p.params.empty() || !p.params[0].is_string()) {
      p.local = failure("The GID must be a text");
      co_return p;
    }
    // aria2c has no such call. It is sent as tellStatus for the one member needed, and finish
    // turns that record into the tracker list.
    p.method = "aria2.tellStatus";
    p.params = json::array({p.params[0], json::array({"bittorrent"})});
    p.finish = [](RpcOutcome o) {
      if (o.ok) o.value = bt_trackers_from_status(o.value);
      return o;
    };
  } else if (method == "aria2.addUri") {
    // Checked before translation, on the names the caller sent, so the refusal can name the option
    // as the caller knows it.
    if ((p.local = refuse_conf_only_options(p.params, 1))) co_return p;
    p.local = refuse_add_uri(p.params);
    // Runs for a refused call as well, which does no harm, because p.local keeps it from being
    // sent.
    translate_options_at(p.params, 1, false);
    take_max_tries(p, 1);
    std::string info_hash = p.local ? std::string{} : added_info_hash(method, p.params);
    // Noted now because the hash is moved away on the next line.
    const bool magnet = !info_hash.empty();
    co_await refuse_registered_info_hash(p, std::move(info_hash));
    // aria2c saves a magnet link's metadata into the folder, which must be there by then.
    if (magnet) co_await prepare_upload_dir(p, 1);
  } else if (method == "aria2.addTorrent") {
    // The options of addTorrent come third, after the torrent and its list of web seed URIs.
    if ((p.local = refuse_conf_only_options(p.params, 2))) co_return p;
    translate_options_at(p.params, 2, false);
    take_max_tries(p, 2);
    // Comes before the folder is made, so that a duplicate does not create one.
    std::string info_hash = added_info_hash(method, p.params);
    co_await refuse_registered_info_hash(p, std::move(info_hash));
    co_await prepare_upload_dir(p, 2);
  } else if (method == "aria2.addMetalink") {
    if ((p.local = refuse_conf_only_options(p.params, 1))) co_return p;
    translate_options_at(p.params, 1, false);
    take_max_tries(p, 1);
    co_await prepare_upload_dir(p, 1);
  } else if (method == "aria2.getOption") {
    const bool forever = !p.params.empty() && p.params[0].is_string() &&
                         retries_.forever_for(p.params[0].get<std::string>());
    const std::uint32_t paced = !p.params.empty() && p.params[0].is_string()
                                    ? retries_.paced_for(p.params[0].get<std::string>())
                                    : 0;
    // The reply can go back as it came if there is no retry setting to show and no "passwd" in it.
    // This relies on each option that is_secret_option picks out having "passwd" in its name; a
    // secret with another name needs this test changed too.
    p.untouched_if = [forever, paced](std::string_view body) {
      return !forever && paced == 0 && body.find("passwd") == std::string_view::npos;
    };
    p.finish = [forever, paced](RpcOutcome o) {
      if (o.ok && o.value.is_object()) {
        for (auto it = o.value.begin(); it != o.value.end();) {
          // erase returns the next position. Stepping on from an erased iterator would not be
          // valid.
          it = is_secret_option(it.key()) ? o.value.erase(it) : std::next(it);
        }
        show_retry_forever(o.value, forever, paced);
      }
      return o;
    };
  } else if (method == "aria2.getGlobalOption") {
    // Without a retry setting no finish is set, and aria2c's reply goes back without being parsed.
    if (retries_.forever() || retries_.paced() > 0) {
      p.finish = [forever = retries_.forever(), paced = retries_.paced()](RpcOutcome o) {
        if (o.ok) show_retry_forever(o.value, forever, paced);
        return o;
      };
    }
  } else if (method == "aria2.changeOption") {
    if ((p.local = refuse_conf_only_options(p.params, 1))) co_return p;
    translate_options_at(p.params, 1, false);
    // The steps build on each other: the first sets finish, take_max_tries wraps it, and
    // release_held_download may run the result. It sends p.params itself, so they must be in their
    // final form by then.
    co_await prepare_change_option(p);
    take_max_tries(p, 1);
    co_await release_held_download(p);
  } else if (method == "aria2.changeGlobalOption") {
    if ((p.local = refuse_conf_only_options(p.params, 0))) co_return p;
    translate_options_at(p.params, 0, true);
    take_max_tries(p, 0);
  } else if (method == "aria2.shutdown" || method == "aria2.forceShutdown") {
    // The adapter's own shutdown starts only when aria2c has accepted the call. A refused shutdown
    // leaves both running.
    p.finish = [this](RpcOutcome o) {
      if (o.ok && on_shutdown_) on_shutdown_();
      return o;
    };
  }
  if (media_ != nullptr && !p.local) join_media(p, method);
  co_return p;
}

asio::awaitable<Dispatcher::Prepared> Dispatcher::prepare(const std::string& method, json params) {
  // The first back end with an answer settles the call, and aria2c does not see it. A back end
  // that gives nothing leaves the call to the next one.
  for (auto* backend : backends_) {
    if (auto answered = backend->answer(method, params)) {
      Prepared p;
      p.method = method;
      p.local = std::move(answered);
      co_return p;
    }
  }
  // The back ends merge by what the caller asked, while prepare_aria2c may add keys to params or
  // move them away, hence the copy. A null original marks a call that is not merged.
  json original = backends_.empty() || !merged_by_backends(method) ? json() : params;
  Prepared p = co_await prepare_aria2c(method, std::move(params));
  if (!p.local && !original.is_null()) {
    auto then = std::move(p.finish);
    // Cleared because aria2c's text may look complete while the back ends still have something to
    // add.
    p.untouched_if = nullptr;
    p.finish = [this, method, original = std::move(original),
                then = std::move(then)](RpcOutcome o) {
      // aria2c's part is finished first. The back ends then add to it in their order, each seeing
      // what the one before it left.
      if (then) o = then(std::move(o));
      for (auto* backend : backends_) backend->merge(method, original, o);
      return o;
    };
  }
  co_return p;
}

// aria2c refuses a gid only against its own tasks, and a media add never
// reaches it; both would otherwise let two tasks answer to one gid.
asio::awaitable<std::optional<RpcOutcome>> Dispatcher::refuse_taken_gid(const std::string& method,
                                                                        const json& params) {
  std::size_t options_at = 0;
  if (method == "aria2.addUri") {
    options_at = 1;
  } else if (method == "aria2.addTorrent" || method == "aria2.addMetalink") {
    options_at = 2;
  } else {
    co_return std::nullopt;
  }
  if (!params.is_array() || params.size() <= options_at || !params[options_at].is_object())
    co_return std::nullopt;
  const json& options = params[options_at];
  const std::string gid = string_member(options, "gid");
  if (gid.empty()) co_return std::nullopt;
  // aria2c's own words for it (its log; its reply says only "No URI to download.").
  const RpcOutcome taken = failure("GID " + gid + " is not unique.");
  // Asks the other owners of downloads, whose gids aria2c does not know.
  for (const auto& holds : gid_holders_) {
    if (holds(gid)) co_return taken;
  }
  // Only a media add needs the question to aria2c below. For an ordinary add aria2c checks the gid
  // against its own tasks itself.
  const bool media_add = method == "aria2.addUri" && !string_member(options, "media").empty() &&
                         media_ != nullptr && media_->available();
  if (!media_add) co_return std::nullopt;
  // A stopped result counts too: its gid still answers tellStatus.
  const std::string lookup = "aria2.tellStatus";
  json asked = with_internal_token(lookup, json::array({gid, json::array({"gid"})}));
  const RpcOutcome known = co_await upstream_.call(lookup, std::move(asked));
  // An error means that no such download was found, or that aria2c did not answer; in both cases
  // the add goes on.
  if (known.ok) co_return taken;
  co_return std::nullopt;
}

// Lists, statistics and the calls about every download take the media
// downloads in beside aria2c's.
void Dispatcher::join_media(Prepared& p, const std::string& method) {
  // media_ must not be null. The merge function is made now, while p.params still holds the
  // parameters; they are moved away when the call is sent.
  auto merge = media_->merge(method, p.params);
  if (!merge) return;
  // The media downloads have to be added to each reply, so the text may no longer go back unread.
  p.untouched_if = nullptr;
  p.finish = [then = std::move(p.finish), merge = std::move(merge)](RpcOutcome o) {
    if (then) o = then(std::move(o));
    return merge(std::move(o));
  };
}

asio::awaitable<RawReply> Dispatcher::handle(std::string_view body) {
  // Comes before the parser, so a request nested too deeply costs one scan and no tree.
  if (json_nesting_exceeds(body, kMaxJsonDepth)) co_return parse_error();
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) co_return parse_error();
  // Shared by all the calls of a request. A batch with ten wrong tokens is delayed once, not ten
  // times.
  bool unauthorized_seen = false;
  RawReply result;
  if (doc.is_array()) {
    if (doc.empty()) co_return invalid_request();
    std::string text = "[";
    // The calls of a batch run one after the other, and the answers keep their order. Each body is
    // already JSON text, so they are joined with commas and not parsed again.
    for (auto& request : doc) {
      RawReply one = co_await handle_request(std::move(request), unauthorized_seen);
      if (text.size() > 1) text += ',';
      text += one.body;
    }
    text += ']';
    result = {200, std::move(text)};
  } else {
    result = co_await handle_request(std::move(doc), unauthorized_seen);
  }
  // The wait comes after the work and holds up this request alone; the timer does not block other
  // coroutines.
  if (unauthorized_seen && options_.unauthorized_delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.unauthorized_delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return result;
}

asio::awaitable<RawReply> Dispatcher::handle_request(json request, bool& unauthorized_seen) {
  // A request without an id is refused, although JSON-RPC 2.0 would allow it as a notification.
  if (!request.is_object() || !request.contains("id")) co_return invalid_request();
  const auto method_it = request.find("method");
  if (method_it == request.end() || !method_it->is_string()) co_return invalid_request();
  const std::string method = method_it->get<std::string>();
  // A copy, because it is needed for the reply after the parameters have been moved out of the
  // request.
  const json id = request["id"];
  json params = json::array();
  if (const auto it = request.find("params"); it != request.end()) {
    if (!it->is_array()) co_return invalid_request();
    params = std::move(*it);
  }

  // Not authorized as a whole: each inner call brings its own token, and multicall checks them one
  // by one.
  if (method == "system.multicall") co_return co_await multicall(id, params, unauthorized_seen);
  if (!authorize(method, params)) {
    unauthorized_seen = true;
    if (log_ != nullptr) log_->warn("refused " + method + ": wrong or missing token");
    co_return reply(id, unauthorized());
  }
  // The hook saves the session and gives the answer. Without a hook the call goes to aria2c like
  // any other.
  if (method == "aria2.saveSession" && keep_session_) {
    RpcOutcome saved = co_await keep_session_();
    co_return reply(id, saved);
  }
  Prepared p = co_await prepare(method, std::move(params));
  if (p.local) co_return reply(id, *p.local);
  // p.method may differ from method: getBtTrackers goes out as tellStatus. Checks on what the
  // caller asked for must use method.
  json forwarded = with_internal_token(p.method, std::move(p.params));
  // aria2c answers under the caller's own id.
  std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + dump(id) + ",\"method\":" + dump(p.method) +
                     ",\"params\":" + dump(forwarded) + "}";
  auto raw = co_await upstream_.post(std::move(body));
  // finish is not run here, since nothing is known to have happened in aria2c. The reply has
  // status 503.
  if (!raw) {
    RpcOutcome down = failure("The download engine is not reachable");
    down.unreachable = true;
    co_return reply(id, down);
  }
  // Finished first: what it records of a new download (how it is retried)
  // must hold before the download can fail, not only once the session is saved.
  std::optional<RpcOutcome> finished;
  if (p.finish && !(p.untouched_if && p.untouched_if(raw->body)))
    finished = p.finish(outcome_of_reply(raw->body));
  // Looking for "result" in the text saves parsing a reply that may go back untouched. An answer
  // with an error added nothing, so there is nothing to save.
  if (keep_session_ && keeps_session(method) && raw->body.find("\"result\"") != std::string::npos) {
    co_await keep_session_();
  }
  // Nothing had to be shaped, so aria2c's own status and text go back as they came.
  if (!finished) co_return std::move(*raw);
  co_return reply(id, *finished);
}

asio::awaitable<RawReply> Dispatcher::multicall(const json& id, json& params,
                                                bool& unauthorized_seen) {
  if (params.empty() || !params[0].is_array()) {
    co_return reply(id, failure("system.multicall expects an array of calls"));
  }
  // One inner call's place in the answer. Either outcome is set, or upstream_index says which of
  // the forwarded results belongs here. untouched_if is not kept, because the results arrive
  // already parsed.
  struct Slot {
    std::optional<RpcOutcome> outcome;
    std::function<RpcOutcome(RpcOutcome)> finish;
    std::size_t upstream_index = 0;
  };
  std::vector<Slot> slots;
  json upstream_calls = json::array();
  bool keeps = false;
  for (auto& entry : params[0]) {
    Slot slot;
    if (!entry.is_object()) {
      // A bad entry fails alone. Its slot keeps the results lined up with the calls, and the
      // others still run.
      slot.outcome = failure("system.multicall expected struct.");
    } else if (const auto m = entry.find("methodName"); m == entry.end() || !m->is_string()) {
      slot.outcome = failure("Missing methodName.");
    } else {
      const std::string method = m->get<std::string>();
      json sub_params = json::array();
      if (const auto it = entry.find("params"); it != entry.end()) sub_params = std::move(*it);
      if (!sub_params.is_array()) {
        slot.outcome = failure("Missing params.");
      } else if (method == "system.multicall") {
        slot.outcome = failure("Recursive system.multicall forbidden.");
      } else if (!authorize(method, sub_params)) {
        unauthorized_seen = true;
        if (log_ != nullptr)
          log_->warn("refused " + method + " in system.multicall: wrong or missing token");
        slot.outcome = unauthorized();
      } else {
        Prepared p = co_await prepare(method, std::move(sub_params));
        if (p.local) {
          slot.outcome = std::move(p.local);
        } else {
          slot.finish = std::move(p.finish);
          // The index is the position among the forwarded calls only. If the first and third of
          // four calls are answered here, the second gets 0 and the fourth gets 1.
          slot.upstream_index = upstream_calls.size();
          keeps = keeps || keeps_session(method);
          upstream_calls.push_back(
              json{{"methodName", p.method},
                   {"params", with_internal_token(p.method, std::move(p.params))}});
        }
      }
    }
    slots.push_back(std::move(slot));
  }

  // The forwarded calls go to aria2c as one multicall; their results are put
  // back in the places of the calls they answer.
  std::vector<RpcOutcome> forwarded;
  if (!upstream_calls.empty()) {
    // Read before the array is moved into calls, after which it can no longer be asked.
    const std::size_t count = upstream_calls.size();
    const std::string method = "system.multicall";
    json calls = json::array({std::move(upstream_calls)});
    RpcOutcome all = co_await upstream_.call(method, std::move(calls));
    // The results are matched by position alone, so an answer of another length cannot be assigned
    // to any call and all of them fail.
    if (all.ok && all.value.is_array() && all.value.size() == count) {
      for (auto& item : all.value) {
        // In a multicall a success comes as an array of one, like ["OK"], and a failure as a bare
        // error object. That is how the two are told apart.
        if (item.is_array() && !item.empty()) {
          forwarded.push_back({true, std::move(item[0])});
        } else {
          forwarded.push_back({false, std::move(item)});
        }
      }
    } else {
      if (all.ok) all = failure("The download engine answered the calls out of shape");
      // Each forwarded call gets the same error, while calls answered here keep their own outcome.
      forwarded.assign(count, all);
    }
    keeps = keeps && !all.unreachable;
  }

  // Finished before the session is kept, as a single call is.
  json results = json::array();
  for (auto& slot : slots) {
    RpcOutcome o =
        slot.outcome ? std::move(*slot.outcome) : std::move(forwarded[slot.upstream_index]);
    // Skipped for calls answered here and when aria2c was not reached, just as handle_request does
    // for a single call.
    if (!slot.outcome && slot.finish && !o.unreachable) o = slot.finish(std::move(o));
    if (o.ok) {
      // Wrapped in an array of one again, so the caller sees the form aria2c uses.
      results.push_back(json::array({std::move(o.value)}));
    } else {
      results.push_back(std::move(o.value));
    }
  }
  // Once for the whole multicall, after every finish has run, however many downloads were added.
  if (keeps && keep_session_) co_await keep_session_();
  co_return RawReply{200, response_text(id, {true, std::move(results)})};
}

}  // namespace vantoro
