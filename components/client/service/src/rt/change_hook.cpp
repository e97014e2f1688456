/*
 * Gives each added source a watcher node whose wake calls the hook's on_change_; the nodes stay in
 * nodes_ until the destructor detaches each one from its source.
 */
#include "rt/change_hook.hpp"

namespace tolv::rt {

struct ChangeHook::Node : detail::WaitNode {
  std::shared_ptr<detail::SourceBase> source;
  const std::function<void()>* on_change = nullptr;
};

ChangeHook::ChangeHook(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

ChangeHook::~ChangeHook() {
  // Detaching takes each source's lock, so a call in progress ends first.
  for (auto& node : nodes_) node->source->detach_watcher(node.get());
}

void ChangeHook::attach(detail::SelectSource source) {
  auto node = std::make_unique<Node>();
  node->source = std::move(source.state);
  node->on_change = &on_change_;
  // on_wake receives only the WaitNode, so the lambda casts it back to Node and calls through the
  // pointer to the hook's on_change_, which lives as long as the hook.
  node->on_wake = [](detail::WaitNode* n) noexcept { (*static_cast<Node*>(n)->on_change)(); };
  node->source->attach_watcher(node.get());
  nodes_.push_back(std::move(node));
}

}  // namespace tolv::rt
