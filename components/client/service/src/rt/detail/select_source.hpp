#pragma once

#include <memory>

#include "rt/detail/wait_list.hpp"

namespace tolv::rt::detail {

// What a Select needs of one source: where to hang its watcher and how to ask,
// without blocking or taking anything, whether the source is ready.
struct SelectSource {
  std::shared_ptr<SourceBase> state;
  bool (*ready)(const void* arg) noexcept = nullptr;
  const void* arg = nullptr;
};

}  // namespace tolv::rt::detail
