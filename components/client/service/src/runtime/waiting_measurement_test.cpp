/*
 * Tests how waiting-measurement targets are checked and delivered. validate_measurement_targets
 * normalizes or refuses a target list. The send helpers push commands over a bounded channel and
 * wait for the runner's acknowledgement. The runner publishes what it accepted into a shared
 * locked view. The last test covers WaitingMeasurementRuntimeSource, which reads its binding from
 * a shared cell when a measurement is created and warns only once an unbound measurement actually
 * runs.
 */
#include "runtime/waiting_measurement.hpp"

#include "logging/capture.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

using Targets = std::vector<WaitingMeasurementTarget>;

// Each target is written as destination, provider, game. Trimming covers no-break spaces as well
// as ASCII whitespace. The limit of four counts the destinations left after repeats are dropped.
// One invalid target rejects the whole list, and game_id is checked before provider.
TEST(ValidateMeasurementTargets, TrimsKeepsTheFirstOfEachDestinationAndLimitsToFour) {
  const std::string nbsp = "\u00A0";
  struct Case {
    const char* name;
    Targets in;
    std::expected<Targets, std::string> out;
  };
  const Case cases[] = {
      {"empty list", {}, Targets{}},
      {"blanks and no-break spaces trimmed",
       {{" eu-west\t", nbsp + "vexor" + nbsp, "\ncs2 "}},
       Targets{{"eu-west", "vexor", "cs2"}}},
      {"same destination twice: the first wins",
       {{"a", "p", "g1"}, {" a", "p", "g2"}},
       Targets{{"a", "p", "g1"}}},
      {"five distinct destinations",
       {{"a", "p", "g"}, {"b", "p", "g"}, {"c", "p", "g"}, {"d", "p", "g"}, {"e", "p", "g"}},
       std::unexpected(std::string("at most 4 waiting measurement targets are allowed"))},
      {"five with a repeat are four",
       {{"a", "p", "g"}, {"b", "p", "g"}, {"c", "p", "g"}, {"d", "p", "g"}, {"b", "q", "h"}},
       Targets{{"a", "p", "g"}, {"b", "p", "g"}, {"c", "p", "g"}, {"d", "p", "g"}}},
      {"game and provider both empty", {{"a", "", " "}}, std::unexpected(std::string("game_id must not be empty"))},
      {"provider empty", {{"a", nbsp, "g"}}, std::unexpected(std::string("provider must not be empty"))},
      {"blank destination even when it repeats one",
       {{"a", "p", "g"}, {nbsp + " ", "p", "g"}},
       std::unexpected(std::string("destination_pop_id must not be empty"))},
      {"a valid target before an invalid one",
       {{"a", "p", "g"}, {"b", "p", ""}},
       std::unexpected(std::string("game_id must not be empty"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_measurement_targets(c.in), c.out) << c.name;
  }
}

class WaitingCommandsTest : public ::testing::Test {
 protected:
  rt::test::TestRuntime rt;
};

TEST_F(WaitingCommandsTest, RefusedListsAreNotSentAndAGoneRunnerIsReported) {
  auto [tx, rx] = rt::mpsc::channel<WaitingMeasurementCommand>(kWaitingMeasurementCommandCapacity);
  // A list that fails validation comes back as the validation error, and nothing is put on the
  // channel.
  auto refused = rt.run(send_waiting_measurement_targets(tx, {{"a", "p", ""}}, 3));
  EXPECT_EQ(refused, std::unexpected(std::string("game_id must not be empty")));
  EXPECT_FALSE(rx.try_recv().has_value());

  // A runner that takes the command and drops its acknowledgement.
  auto dropping = rt::spawn(rt.ex(), "drop", [](rt::mpsc::Receiver<WaitingMeasurementCommand> r) -> boost::asio::awaitable<void> {
    // The command is received and then destroyed without an answer, so the sender's wait for its
    // acknowledgement cannot succeed.
    auto command = co_await r.async_recv();
    EXPECT_TRUE(command && std::holds_alternative<SetTargets>(*command));
  }(std::move(rx)));
  // The list is valid, but the runner drops the acknowledgement, so the sender reports
  // kWaitingRunnerStopped instead of success.
  auto dropped = rt.run(send_waiting_measurement_targets(tx, {{" a ", "p", "g"}}, 3));
  EXPECT_EQ(dropped, std::unexpected(std::string(kWaitingRunnerStopped)));
  (void)rt.run(dropping.join());
  // The receiving end is gone now.
  EXPECT_EQ(rt.run(send_runtime_rebound(tx, 4)), std::unexpected(std::string(kWaitingRunnerStopped)));
}

TEST_F(WaitingCommandsTest, TheRunnerAcknowledgesWhatItTookIntoAccount) {
  auto [tx, rx] = rt::mpsc::channel<WaitingMeasurementCommand>(kWaitingMeasurementCommandCapacity);
  auto view = std::make_shared<rt::PoisonLock<WaitingRunnerView>>();
  rt::CancellationToken token;
  // The runner takes the receiver, a cancellation token and the shared view, and keeps running
  // until the token is cancelled.
  auto runner = spawn_waiting_measurement_runner(rt.ex(), std::move(rx), token, view);
  // Each send waits for its acknowledgement, so once both calls return, the view already holds
  // both commands. It shows the trimmed targets, the generations passed in (3 and 4) and a command
  // count of 2.
  ASSERT_TRUE(rt.run(send_waiting_measurement_targets(tx, {{" a ", "p", "g"}, {"b", "p", "g"}}, 3)));
  ASSERT_TRUE(rt.run(send_runtime_rebound(tx, 4)));
  {
    auto v = view->lock();
    EXPECT_EQ(v->targets, (Targets{{"a", "p", "g"}, {"b", "p", "g"}}));
    EXPECT_EQ(v->targets_generation, 3u);
    EXPECT_EQ(v->bound_generation, 4u);
    EXPECT_EQ(v->commands, 2u);
  }
  // Cancelling the token is what ends the runner, and join is then expected to report success.
  token.cancel();
  EXPECT_TRUE(rt.run(runner.join()));
}

TEST_F(WaitingCommandsTest, TheSourceMeasuresThroughTheBindingItFound) {
  auto cell = std::make_shared<WaitingMeasurementCell>();
  std::vector<std::string> measured;
  // The measure callback records destination@sample_count so the test can see which binding a
  // measurement ran with.
  WaitingMeasurementRuntimeSource source(
      cell, [&](WaitingMeasurementRuntime binding, WaitingMeasurementTarget target,
                rt::CancellationToken) -> boost::asio::awaitable<void> {
        measured.push_back(target.destination_pop_id + "@" +
                           std::to_string(binding.settings.direct_vs_overlay_target_sample_count));
        co_return;
      });
  logging::CaptureSink capture;
  // Unbound: the warning comes when the measurement first runs, not when it is made.
  auto unbound = source({"a", "p", "g"}, rt::CancellationToken());
  EXPECT_FALSE(capture.contains("waiting measurement runtime unavailable"));
  rt.run(std::move(unbound));
  const auto warned = capture.find("waiting measurement runtime unavailable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  EXPECT_EQ(warned[0].target, "tolv_service::runtime");

  *cell->write() = WaitingMeasurementRuntime{state::new_client_core_state(1), nullptr, DirectVsOverlaySettings{}};
  // The binding is read when the measurement is created, so clearing the cell afterwards does not
  // affect it. 256 is the sample count of a default DirectVsOverlaySettings.
  auto bound = source({"b", "p", "g"}, rt::CancellationToken());
  cell->write()->reset();  // a started measurement keeps its binding
  rt.run(std::move(bound));
  EXPECT_EQ(measured, std::vector<std::string>{"b@256"});
}

}  // namespace
}  // namespace tolv::runtime
