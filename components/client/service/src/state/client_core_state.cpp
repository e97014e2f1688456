/*
 * Builds the shared state once per process. It sets the run's identity (a fresh UUID launch id,
 * the creation instant, a random seed) and constructs the stores in member order, handing each the
 * stores and the clock it works with. The factories pass a private tag, so construction goes only
 * through them.
 */
#include "state/client_core_state.hpp"

#include <array>
#include <random>

#include "state/clock.hpp"
#include "util/uuid.hpp"

namespace tolv::state {

namespace {

std::uint64_t thread_fast_random() {
  // One generator per thread, seeded once from random_device, so threads share no generator state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

ClientCoreState::ClientCoreState(Private, std::uint64_t client_instance_id, std::shared_ptr<const StateClock> clock)
    : launch_id_(util::new_uuid_v4()),
      created_at_(std::chrono::steady_clock::now()),
      client_instance_id_(client_instance_id),
      random_seed_(thread_fast_random()),
      clock_(std::move(clock)),
      packet_path_(created_at_),
      sessions_(clock_, control_, packet_path_, routes_, probing_),
      routes_(packet_path_, probing_, sessions_),
      capture_(control_),
      api_(clock_, sessions_) {
  // Stamps the packet-analysis producer id from the instance id, under that store's lock, once all
  // stores exist.
  sessions_.packet_analysis().lock()->producer_id = packet_analysis_producer_id(client_instance_id_);
}

ClientCoreState::~ClientCoreState() = default;

std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id) {
  return new_client_core_state(client_instance_id, system_state_clock());
}

std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id,
                                                       std::shared_ptr<const StateClock> clock) {
  return std::make_shared<ClientCoreState>(ClientCoreState::Private{}, client_instance_id, std::move(clock));
}

}  // namespace tolv::state
