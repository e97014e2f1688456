#pragma once
// The pause between accepts while the system is out of descriptors or memory. Accepting
// again at once would only fail again and spin the accept loop; the pending connections
// wait in the listen backlog meanwhile.
//
//   AcceptBackoff backoff;
//   if (auto pause = backoff.after_failure(ec)) { if (backoff.episode_began()) warn(); wait(*pause); }
//   ...
//   backoff.after_success();

#include <chrono>
#include <optional>

#include <boost/system/error_code.hpp>

namespace tolv::util {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  // EMFILE, ENFILE, ENOBUFS or ENOMEM.
  [[nodiscard]] static bool is_exhaustion(const boost::system::error_code& ec);

  // How long to wait before the next accept: nothing for other failures; for exhaustion
  // 100 ms, doubling with each failure of one episode up to 1 s.
  [[nodiscard]] std::optional<std::chrono::milliseconds> after_failure(const boost::system::error_code& ec);

  // Whether the last after_failure() began an episode (the one to report).
  [[nodiscard]] bool episode_began() const { return began_; }

  // An accept succeeded: the episode, if any, is over.
  void after_success();

 private:
  std::optional<std::chrono::milliseconds> pause_;  // set during an episode
  bool began_ = false;
};

}  // namespace tolv::util
