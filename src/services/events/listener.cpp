/*
 * Keeps a WebSocket to the local aria2 engine and turns its notifications into task life-cycle
 * handling. Each pass of the main loop reads the RPC settings, connects, authorises, processes
 * stopped tasks that have no history record, and then reads frames until the connection drops or a
 * stop arrives. A drop or a failed attempt leads to a delay and a new pass with a new socket.
 * Connecting, authorising and reading race against the stop signal, while the handling of a task
 * that has begun runs to its end. The spawn function returns a handle for requesting the stop and
 * waiting for the end.
 */
#include "services/events/listener.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/app.h"
#include "app/clock.h"
#include "app/log.h"
#include "aria2/rpc.h"
#include "database/history.h"
#include "database/history_db.h"
#include "services/events/notification.h"
#include "services/monitor/lifecycle.h"
#include "services/tasks/history_record.h"
#include "services/tasks/task_service.h"

namespace kestrune::services::events {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

// What arrived for the authorisation, before it is judged.
struct AuthRead {
  std::string frame;
  bool is_text = false;
  bool control_frame = false;  // a ping or pong came first
  // A failed write is stored with the prefix "send:", a failed read as the plain message;
  // authorize picks its wording by that prefix.
  std::optional<std::string> error;
  // Set for a WebSocket close as well as for a bare end of the TCP stream.
  bool closed = false;
};

// Sends the request and reads one message, recording what happened instead of judging it. The
// request is taken by value so that its bytes live in the coroutine frame while async_write uses
// them. as_tuple delivers errors as values, so an ordinary network failure does not throw.
awaitable<AuthRead> exchange_authorization(Socket& ws, std::string request) {
  AuthRead read;
  ws.text(true);
  auto [write_error, written] =
      co_await ws.async_write(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) {
    read.error = "send:" + write_error.message();
    co_return read;
  }
  // Beast answers control frames itself; during the authorisation one counts
  // as the (invalid) reply, so it cuts the read short.
  bool* control = &read.control_frame;
  Socket* stream = &ws;
  ws.control_callback([control, stream](websocket::frame_type kind, beast::string_view) {
    // A close frame needs no mark here, because async_read itself then ends with error::closed.
    if (kind == websocket::frame_type::close) return;
    *control = true;
    // Aborts the pending read on the TCP socket below the WebSocket layer. Without it the read
    // would go on waiting for a data message after the ping or pong.
    beast::get_lowest_layer(*stream).cancel();
  });
  beast::flat_buffer buffer;
  auto [read_error, bytes] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)bytes;
  // The callback holds pointers into this coroutine's frame. It has to go before the frame does,
  // or a ping during later listening would write through a dangling pointer.
  ws.control_callback();
  // Tested before read_error, since the cancel in the callback makes the read fail too and would
  // otherwise be reported as a plain read error.
  if (read.control_frame) co_return read;
  if (read_error == websocket::error::closed || read_error == asio::error::eof) {
    read.closed = true;
    co_return read;
  }
  if (read_error) {
    read.error = read_error.message();
    co_return read;
  }
  read.is_text = ws.got_text();
  read.frame = beast::buffers_to_string(buffer.data());
  co_return read;
}

// Races the exchange against the time limit and turns the outcome into one Result. In the raced
// variant index 0 is the exchange and index 1 the sleep; the loser is cancelled.
awaitable<Result<void>> authorize(Socket& ws, Clock& clock, std::string secret) {
  using namespace asio::experimental::awaitable_operators;
  auto exchange = exchange_authorization(ws, authorization_request(secret));
  auto timeout = clock.sleep(kAuthorizationTimeout);
  auto raced = co_await (std::move(exchange) || std::move(timeout));
  if (raced.index() == 1) {
    co_return fail(AppError::aria2("Vantoro WebSocket authorization timed out"));
  }
  const AuthRead read = std::get<0>(std::move(raced));
  if (read.control_frame) {
    co_return fail(AppError::aria2("Vantoro returned an invalid WebSocket authorization response"));
  }
  if (read.error) {
    // The prefix is five characters long, so "send:Broken pipe" is reported as "Broken pipe" after
    // the authorisation wording.
    if (read.error->starts_with("send:")) {
      co_return fail(AppError::aria2("Failed to authorize WebSocket: " + read.error->substr(5)));
    }
    co_return fail(AppError::aria2("WebSocket authorization failed: " + *read.error));
  }
  if (read.closed) {
    co_return fail(AppError::aria2("Vantoro closed the WebSocket during authorization"));
  }
  co_return judge_authorization_reply(read.frame, read.is_text);
}

// Opens the WebSocket; false on any failure (the error itself is not logged).
awaitable<bool> open_socket(Socket& ws, std::uint16_t port) {
  auto& socket = beast::get_lowest_layer(ws);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connect_error] =
      co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return false;
  // A message above this limit makes the read fail, which listen treats like a lost connection.
  ws.read_message_max(kMaxFrameBytes);
  const std::string host = fmt::format("127.0.0.1:{}", port);
  auto [handshake_error] =
      co_await ws.async_handshake(host, "/jsonrpc", asio::as_tuple(asio::use_awaitable));
  co_return !handshake_error;
}

// Tells the main loop how to go on: Disconnected leads to a delay and a new connection, Stopped
// ends the service.
enum class ListenEnd { Disconnected, Stopped };

// One frame, or the stop signal.
struct Received {
  bool stopped = false;
  bool failed = false;
  std::string frame;
  bool is_text = false;
};

// Reads one whole message. The kind of error is dropped, because each read error, a regular close
// included, has the same consequence: the caller reconnects.
awaitable<Received> read_frame(Socket& ws) {
  beast::flat_buffer buffer;
  auto [error, bytes] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)bytes;
  Received received;
  if (error) {
    received.failed = true;
    co_return received;
  }
  received.is_text = ws.got_text();
  received.frame = beast::buffers_to_string(buffer.data());
  co_return received;
}

// Gives the stop signal the shape of a plain awaitable, so it can stand as the second branch of
// the races below. The receiver is held by reference and must outlive the race.
awaitable<void> wait_stop(StopReceiver& stop) {
  co_await stop.wait_stopped();
}

// Handles one frame at a time. Only the read races against the stop; the handling of a
// notification is awaited outside the race, so a stop that arrives meanwhile takes effect on the
// next round.
awaitable<ListenEnd> listen(App& app, tasks::TaskServiceState& tasks, Socket& ws,
                            StopReceiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto next = read_frame(ws);
    auto stopping = wait_stop(stop);
    auto raced = co_await (std::move(next) || std::move(stopping));
    if (raced.index() == 1) co_return ListenEnd::Stopped;
    Received received = std::get<0>(std::move(raced));
    if (received.failed) co_return ListenEnd::Disconnected;
    auto notification = parse_aria2_notification(received.frame, received.is_text);
    if (!notification) continue;
    auto handled =
        co_await handle_aria2_notification(app, tasks, notification->gid, notification->kind);
    // One failed event does not end the connection: it is logged and the next frame is read.
    if (!handled) {
      log::warn(kEventsLogTarget,
                "aria2_events: lifecycle event failed: " + handled.error().to_string());
    }
  }
}

// Opening the socket and the authorisation are cut short by a stop, so that
// the stop (which is awaited) never waits for an engine that does not answer.
// Nothing is stored in the race's losing branch but the socket, which the
// caller owns and drops.
awaitable<std::optional<bool>> open_socket_or_stop(Socket& ws, std::uint16_t port,
                                                   StopReceiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  auto opening = open_socket(ws, port);
  auto stopping = wait_stop(stop);
  auto raced = co_await (std::move(opening) || std::move(stopping));
  // Three outcomes reach the caller: nothing for a stop, false for a failed connection, true for
  // an open WebSocket.
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(raced);
}

// The outer optional is empty when the stop came first, and the listener then ends. An inner error
// means the authorisation itself failed, and the listener tries again after the delay.
awaitable<std::optional<Result<void>>> authorize_or_stop(Socket& ws, Clock& clock,
                                                         std::string secret, StopReceiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  auto authorizing = authorize(ws, clock, std::move(secret));
  auto stopping = wait_stop(stop);
  auto raced = co_await (std::move(authorizing) || std::move(stopping));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

awaitable<void> send_close(Socket& ws) {
  auto [error] =
      co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  (void)error;
}

awaitable<void> close_quietly(Socket& ws) {
  using namespace asio::experimental::awaitable_operators;
  // A close frame without status; whatever happens to it is of no interest.
  // The close handshake waits for the engine's answer: bounded, since the
  // listener's stop is awaited and a hung engine must not hold it up.
  auto closing = send_close(ws);
  auto bound = sleep_for(kCloseTimeout);
  auto raced = co_await (std::move(closing) || std::move(bound));
  (void)raced;
  beast::error_code ignored;
  // Runs whichever branch won: after a timeout the close handshake is unfinished, and this drops
  // the TCP connection without it.
  beast::get_lowest_layer(ws).close(ignored);
}

}  // namespace

// Builds a harmless version query whose answer shows whether the secret was accepted. aria2
// expects the token as the first parameter: the secret "abc" gives params ["token:abc"], an empty
// secret gives [].
std::string authorization_request(std::string_view secret) {
  nlohmann::json params = nlohmann::json::array();
  if (!secret.empty()) params.push_back("token:" + std::string(secret));
  nlohmann::json request = {{"jsonrpc", "2.0"},
                            {"id", std::string(kAuthorizationId)},
                            {"method", "aria2.getVersion"},
                            {"params", std::move(params)}};
  return request.dump();
}

// Checks in a fixed order: text frame, valid JSON, no "error", then "result". A reply holding both
// keys is therefore a rejection. The value of "result" is not looked at, and JSON that is no
// object, such as [], ends at the last message.
Result<void> judge_authorization_reply(std::string_view frame, bool is_text) {
  if (!is_text) {
    return fail(AppError::aria2("Vantoro returned an invalid WebSocket authorization response"));
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(frame);
  } catch (const nlohmann::json::exception& e) {
    return fail(
        AppError::aria2(std::string("Invalid WebSocket authorization response: ") + e.what()));
  }
  if (reply.is_object() && reply.contains("error")) {
    return fail(
        AppError::aria2("Vantoro rejected WebSocket authorization: " + reply["error"].dump()));
  }
  if (reply.is_object() && reply.contains("result")) return {};
  return fail(AppError::aria2("Vantoro omitted the WebSocket authorization result"));
}

// True means the stop came and the listener is to end; false means the delay has passed and the
// next attempt may begin.
awaitable<bool> wait_reconnect_delay(Clock& clock, StopReceiver& stop) {
  co_return co_await clock.sleep_or_stop(kReconnectDelay, stop);
}

// Catches up on downloads that ended while no listener was connected. Each stopped task with
// status complete or error and no history record goes through the life-cycle handling, and the
// result counts those. A missing database state is an error, while a database that is not open
// gives 0. The first failure ends the pass; a later pass starts again and skips tasks that have a
// record by then. A null stop means the pass is not cut short.
awaitable<Result<std::size_t>> reconcile_lifecycle_records(App& app, tasks::TaskServiceState& tasks,
                                                           const StopReceiver* stop) {
  auto* db = app.state<database::DatabaseState>();
  if (db == nullptr) {
    co_return fail(
        AppError::store("History database is unavailable during lifecycle reconciliation"));
  }
  const bool open = co_await database::database_is_available(*db);
  if (!open) co_return std::size_t{0};
  auto stopped = co_await tasks::tell_stopped_visible(tasks);
  if (!stopped) co_return fail(stopped.error());
  std::size_t count = 0;
  for (auto& task : *stopped) {
    // A stopping listener begins no further task: its stop waits for this one.
    if (stop != nullptr && (stop->value() || stop->closed())) break;
    std::string_view tag;
    if (task.status == "complete") {
      tag = monitor::kTagComplete;
    } else if (task.status == "error") {
      // An error code of "0" is aria2's "finished without error".
      if (task.error_code && *task.error_code == "0") continue;
      tag = monitor::kTagError;
    } else {
      // Other statuses, such as "removed", have no tag here and are passed over.
      continue;
    }
    bool recorded = false;
    {
      // The lock is released before the life-cycle handling takes it again.
      auto guard = co_await database::database_lock(*db);
      if (!guard) co_return fail(guard.error());
      // Only a pointer captured: g++ 12 destroys non-trivial captures of a
      // callable handed to the blocking pool twice.
      const std::string* gid = &task.gid;
      // The pointer stays valid during the wait because the task sits in *stopped, which outlives
      // the query. The task is moved away only after this lookup.
      auto exists = co_await guard->run(
          [gid](database::Connection& c) { return database::history_record_exists(c, *gid); });
      if (!exists) co_return fail(exists.error());
      recorded = *exists;
    }
    if (recorded) continue;
    std::string lifecycle_tag(tag);
    monitor::LifecycleStates states = monitor::lifecycle_states(app);
    auto processed = co_await monitor::process_task_lifecycle(std::move(states), std::move(task),
                                                              std::move(lifecycle_tag), false);
    if (!processed) co_return fail(processed.error());
    ++count;
  }
  co_return count;
}

awaitable<void> aria2_event_listener(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                                     StopReceiver stop) {
  Clock& clock = app_clock(app);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A closed signal (sender dropped without a stop) ends the service as well.
    if (stop.value() || stop.closed()) co_return;
    // Read anew on each pass, so a changed port or secret takes effect with the next connection.
    const aria2::RpcSettings endpoint = co_await aria2::current_rpc_client(tasks->rpc);
    // Each attempt gets its own stream, so nothing of a closed or half-finished handshake carries
    // over.
    Socket ws(executor);
    const std::optional<bool> opened = co_await open_socket_or_stop(ws, endpoint.port, stop);
    if (!opened) co_return;
    if (!*opened) {
      log::warn(kEventsLogTarget, "aria2_events: failed to connect websocket");
      const bool end = co_await wait_reconnect_delay(clock, stop);
      if (end) co_return;
      continue;
    }
    auto authorizing = co_await authorize_or_stop(ws, clock, endpoint.secret, stop);
    if (!authorizing) co_return;
    Result<void> authorized = std::move(*authorizing);
    if (!authorized) {
      log::warn(kEventsLogTarget,
                "aria2_events: websocket authorization failed: " + authorized.error().to_string());
      // No close handshake is tried with an engine that did not authorise. The socket is closed
      // before the delay so that it does not stay open through the wait.
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      const bool end = co_await wait_reconnect_delay(clock, stop);
      if (end) co_return;
      continue;
    }
    // A stop set meanwhile: no reconciliation begins.
    if (stop.value() || stop.closed()) co_return;
    // Comes after the connection is authorised and before listening. A task that ends after the
    // list was fetched sends its notification to the open socket, where it waits for listen;
    // reconciling before connecting would leave a gap between the two.
    auto reconciled = co_await reconcile_lifecycle_records(app, *tasks, &stop);
    // A failed reconciliation is only logged: listening still starts, and the next reconnection
    // reconciles again.
    if (!reconciled) {
      log::warn(kEventsLogTarget,
                "aria2_events: lifecycle reconciliation failed: " + reconciled.error().to_string());
    } else if (*reconciled > 0) {
      log::info(kEventsLogTarget,
                fmt::format("aria2_events: reconciled {} lifecycle records", *reconciled));
    }
    if (stop.value() || stop.closed()) {
      co_await close_quietly(ws);
      co_return;
    }
    log::info(kEventsLogTarget, "aria2_events: websocket listening");
    const ListenEnd end = co_await listen(app, *tasks, ws, stop);
    if (end == ListenEnd::Stopped) {
      // Logged for a requested stop only; a signal that merely closed ends the listener without
      // this line.
      if (stop.value()) log::info(kEventsLogTarget, "aria2_events: stopped");
      co_await close_quietly(ws);
      co_return;
    }
    log::warn(kEventsLogTarget, "aria2_events: websocket disconnected, reconnecting");
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    const bool stopping = co_await wait_reconnect_delay(clock, stop);
    if (stopping) co_return;
  }
}

namespace {

// The task holds the only sender of `finished`: it closes when the listener
// has ended (or its frame is destroyed), which wakes the stopper.
awaitable<void> run_aria2_event_listener(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                                         StopReceiver stop, StopSender finished) {
  co_await aria2_event_listener(app, std::move(tasks), std::move(stop));
  finished.set(true);
}

}  // namespace

EventListenerHandle spawn_aria2_event_listener(App& app,
                                               std::shared_ptr<tasks::TaskServiceState> tasks) {
  StopSender stop;
  StopSender finished;
  // The handle keeps its own copy of the stop sender, because the local one goes away on return.
  // It also has to subscribe to finished here: the next statement moves that sender into the task,
  // whose end then wakes the handle's receiver.
  EventListenerHandle handle{stop, finished.subscribe()};
  app.runtime().spawn(
      run_aria2_event_listener(app, std::move(tasks), stop.subscribe(), std::move(finished)));
  return handle;
}

}  // namespace kestrune::services::events
