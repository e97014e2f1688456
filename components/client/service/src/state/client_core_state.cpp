#include "state/client_core_state.hpp"

#include <sys/random.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "state/clock.hpp"
#include "state/uuid_text.hpp"

namespace tolv::state {

namespace {

std::uint64_t thread_fast_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// ---------------------------------------------------------------------------
// Construction

ClientCoreState::ClientCoreState(Private, std::uint64_t client_instance_id, std::shared_ptr<const StateClock> clock)
    : launch_id_(new_uuid_v4()),
      created_at_(std::chrono::steady_clock::now()),
      client_instance_id_(client_instance_id),
      random_seed_(thread_fast_random()),
      clock_(std::move(clock)),
      packet_path_(created_at_),
      sessions_(clock_, control_, packet_path_, routes_, probing_),
      routes_(packet_path_, probing_, sessions_),
      capture_(control_),
      api_(clock_, sessions_) {}

ClientCoreState::~ClientCoreState() = default;

std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id) {
  return new_client_core_state(client_instance_id, system_state_clock());
}

std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id,
                                                       std::shared_ptr<const StateClock> clock) {
  return std::make_shared<ClientCoreState>(ClientCoreState::Private{}, client_instance_id, std::move(clock));
}

}  // namespace tolv::state
