/*
 * Drives the media routes over real HTTP and checks their effect on the task service behind them.
 * The constructor connects the task service to the engine's port, registers the media routes and
 * stores the secret; a test then calls serve(), and the request helpers use the port it saved.
 * Requests carry the secret unless a test passes its own headers. Probe and submit bodies come
 * from the free functions, and wait_state polls the view until an operation reaches a state. The
 * hidden and managed checks read the task policy directly, not through HTTP.
 */
#pragma once
// Media capture against the scripted engine with its media extension: the
// task service pointed at the engine, the media state, the runtime
// configuration, and the local HTTP API on loopback serving the media routes
// with an extension API secret.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "services/http_api/http_test_client.h"
#include "services/http_api/server.h"
#include "services/http_routes/state.h"
#include "services/media/routes.h"
#include "services/media/runtime.h"
#include "services/tasks/policy.h"
#include "services/tasks/task_service.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/media_engine.h"

namespace kestrune::testing {

// Used both for the stored preference and for the bearer header, so the two can't drift apart.
inline constexpr std::string_view kMediaSecret = "media-api-secret";
inline const std::string kMediaSourceUrl = "https://cdn.example/show/master.m3u8";

// A probe request body for `id` and `url`; `source` members override.
inline nlohmann::json probe_body(const std::string& id, const std::string& url,
                                 nlohmann::json source = nlohmann::json::object()) {
  // These defaults make a complete HLS source; a test names just the members it cares about.
  nlohmann::json s{{"url", url},
                   {"kind", "hls"},
                   {"pageUrl", "https://example.com/watch"},
                   {"title", "Concert"},
                   {"filename", "concert.mp4"},
                   {"mime", "application/vnd.apple.mpegurl"},
                   {"requestContexts", nlohmann::json::array()}};
  // Members are replaced whole, not merged: passing `requestContexts` replaces the array, and an
  // unknown key is added to the source.
  for (auto& [k, v] : source.items()) s[k] = v;
  return nlohmann::json{{"id", id}, {"source", s}};
}

// The track ids are JSON values and not strings, so a test can pass nullptr for no track.
inline nlohmann::json submit_body(const std::string& submission_id, std::string format = "mp4",
                                  nlohmann::json video = "v1", nlohmann::json audio = "a1") {
  return nlohmann::json{{"submissionId", submission_id},
                        {"selection",
                         {{"videoId", video},
                          {"audioId", audio},
                          {"subtitleId", nullptr},
                          {"format", format},
                          {"recordTimeSeconds", 0}}}};
}

// The n-th fixed operation id.
inline std::string op_id(int n) {
  // The text has 24 fixed characters and 12 digits, 36 with room for the final zero; n = 7 gives
  // an id ending in 000000000007.
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

class MediaApiTest : public AppTest {
 protected:
  MediaApiTest() {
    tasks::TaskServiceOptions options;
    // Has to be set before `options` is moved into the service on the next line.
    options.rpc.timeout = std::chrono::milliseconds(5000);
    tasks_ = tasks::new_task_service_state(engine_.port(), "", std::move(options));
    app_->manage(tasks_);
    app_->emplace<media::MediaState>();
    config_ = std::make_shared<config::RuntimeConfigState>(config::new_runtime_config_state());
    app_->manage(config_);
    app_->emplace<http_api::HttpApiState>(http_api::EnginePhaseReader{},
                                          media::media_http_routes());
    set_preferences({{"extensionApiSecret", std::string(kMediaSecret)}});
  }
  ~MediaApiTest() override {
    // Stops the server in the destructor body, before the members are destroyed, so the engine and
    // the task service still exist while it shuts down. A port of 0 means the test never served,
    // and there is nothing to stop.
    if (port_ != 0) run(http_api::stop_http_api_on_exit(*app_));
  }

  void serve() {
    // Port 0 lets the system pick a free one, so tests can run side by side; the real port is the
    // returned value.
    auto port = run(http_api::http_api_start(*app_, 0));
    ASSERT_TRUE(port.has_value()) << port.error().to_string();
    port_ = *port;
  }

  void set_preferences(nlohmann::json preferences) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value()) << store.error();
    (*store)->set("preferences", preferences);
    // The store and the running configuration both have to be told, or they would disagree. The
    // object is passed whole with nothing merged in, so a test that sets another preference and
    // still wants to be authorized includes the secret again.
    auto refreshed = run(config::refresh_runtime_config_state(*config_, preferences));
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  }

  static Headers auth(Headers extra = {}) {
    Headers headers{{"Authorization", "Bearer " + std::string(kMediaSecret)}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return headers;
  }
  // The default argument builds the authorized headers for each call. Passing an empty list sends
  // a request without the secret.
  Reply get(const std::string& path, Headers headers = auth()) {
    return http_call(port_, "GET", "/media/v2" + path, std::move(headers));
  }
  Reply post(const std::string& path, const std::string& body, Headers headers = auth(),
             std::string content_type = "application/json") {
    // An empty content type leaves the header out, which lets a test send a body without one.
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return http_call(port_, "POST", "/media/v2" + path, std::move(headers), body);
  }
  Reply probe(const std::string& id, const std::string& url = kMediaSourceUrl,
              nlohmann::json source = nlohmann::json::object()) {
    return post("/probes", probe_body(id, url, std::move(source)).dump());
  }
  // The operation's view; null when it cannot be read.
  nlohmann::json view(const std::string& id) {
    Reply r = get("/probes/" + id);
    if (r.status != 200) return nullptr;
    // Bad JSON gives a discarded value here instead of an exception, which the object check in
    // wait_state turns into another try.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // Waits until the operation's view shows `state`.
  bool wait_state(const std::string& id, const std::string& state) {
    return eventually(
        [&] {
          auto v = view(id);
          // The object check comes first because value() throws on anything else, such as the null
          // that view returns for a status other than 200.
          return v.is_object() && v.value("state", "") == state;
        },
        std::chrono::seconds(20));
  }
  bool hidden(const std::string& gid) { return run(tasks::is_hidden_task(tasks_->policy, gid)); }
  bool managed(const std::string& gid) { return run(tasks::is_media_task(tasks_->policy, gid)); }
  std::size_t hidden_count() { return run(tasks::hidden_tasks(tasks_->policy)).size(); }

  // Declared before the other members, so the engine exists when the constructor asks for its port
  // and is destroyed after the fixture's pointer to the task service.
  MediaEngine engine_;
  std::shared_ptr<tasks::TaskServiceState> tasks_;
  std::shared_ptr<config::RuntimeConfigState> config_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrune::testing
