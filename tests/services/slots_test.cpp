/*
 * Checks how background services are stopped through their slots, using small coroutines in place
 * of real services. A slot holds the handle of one running copy; stopping signals that copy and
 * empties the slot, and storing another handle drops the old one. Plain senders only signal, so
 * those tests poll for the end, while joinable handles make the stop itself wait until the task is
 * gone.
 */
#include "services/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "support/fixtures.h"

namespace kestrune::services {
namespace {

using namespace std::chrono_literals;

class ServiceSlotsTest : public testing::AppTest {
 protected:
  // The slots must be registered before a test looks one up with state<Slot>().
  ServiceSlotsTest() { register_service_slots(*app_); }
};

// A service loop in the usual shape: wait for the stop signal, end on true or closed.
awaitable<void> fake_service(StopReceiver stop, std::atomic<int>* wakes, std::atomic<bool>* ended) {
  for (;;) {
    const bool changed = co_await stop.changed();
    ++*wakes;
    // changed() gives false once the sender is gone, so a dropped handle ends the loop just as a
    // stop does.
    if (!changed || stop.value()) break;
  }
  *ended = true;
}

TEST_F(ServiceSlotsTest, StoppingAnEmptySlotDoesNothing) {
  run(stop_runtime_services(*app_));
  EXPECT_FALSE(app_->state<SpeedSchedulerSlot>()->occupied());
}

TEST_F(ServiceSlotsTest, StopSetsTrueAndEmptiesTheSlot) {
  std::atomic<int> wakes = 0;
  std::atomic<bool> ended = false;
  StopSender sender;
  runtime_->spawn(fake_service(sender.subscribe(), &wakes, &ended));
  run(app_->state<TaskMonitorSlot>()->store(std::move(sender)));
  run(stop_runtime_services(*app_));
  // The stop doesn't wait for this kind of service, so the test allows it up to 200 * 5 ms, about
  // one second.
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(app_->state<TaskMonitorSlot>()->occupied());
}

TEST_F(ServiceSlotsTest, ReplacingAHandleClosesTheOldCopysSignal) {
  std::atomic<int> wakes = 0;
  std::atomic<bool> ended = false;
  StopSender first;
  runtime_->spawn(fake_service(first.subscribe(), &wakes, &ended));
  run(app_->state<BlocklistServiceSlot>()->store(std::move(first)));
  // Storing the second sender destroys the first without setting it to true, so only the closed
  // signal can end the service.
  run(app_->state<BlocklistServiceSlot>()->store(StopSender{}));
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended) << "a dropped sender must not leave the old copy running";
}

// A service that takes a while to end after its stop (its last poll, the
// reconciliation in hand), holding the only sender of its `finished` cell.
awaitable<void> slow_to_end(StopReceiver rx, StopSender done, std::atomic<bool>* e) {
  co_await rx.wait_stopped();
  co_await sleep_for(20ms);
  *e = true;
  (void)done;  // dropped when the task ends
}

template <class Slot>
void expect_stop_waits_for_the_end(App& app, Runtime& runtime,
                                   std::function<void(awaitable<void>)> run) {
  std::atomic<bool> ended = false;
  StopSender stop;
  StopSender finished;
  JoinableServiceHandle handle{stop, finished.subscribe()};
  // The task takes over the only `finished` sender, so the handle sees the cell close when the
  // task ends, not sooner.
  runtime.spawn(slow_to_end(stop.subscribe(), std::move(finished), &ended));
  run(app.state<Slot>()->store(std::move(handle)));
  run(stop_runtime_services(app));
  EXPECT_TRUE(ended) << "stop must return only after the task ended";
  EXPECT_FALSE(app.state<Slot>()->occupied());
}

TEST_F(ServiceSlotsTest, StatisticsAndEventListenerStopsWaitForTheTaskToEnd) {
  auto block = [this](awaitable<void> task) { run(std::move(task)); };
  {
    SCOPED_TRACE("statistics service");
    expect_stop_waits_for_the_end<StatServiceSlot>(*app_, *runtime_, block);
  }
  {
    SCOPED_TRACE("event listener");
    expect_stop_waits_for_the_end<EventListenerSlot>(*app_, *runtime_, block);
  }
}

}  // namespace
}  // namespace kestrune::services
