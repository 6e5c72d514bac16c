#include "server/stack_pool.h"

namespace depot {

StackPool::~StackPool() {
  for (auto& stack : kept_) make_.deallocate(stack);
}

boost::context::stack_context StackPool::Take() {
  if (kept_.empty()) return make_.allocate();
  boost::context::stack_context stack = kept_.back();
  kept_.pop_back();
  return stack;
}

void StackPool::Give(boost::context::stack_context& stack) {
  if (kept_.size() >= kKeep) return make_.deallocate(stack);
  if (kept_.capacity() == 0) kept_.reserve(kKeep);
  kept_.push_back(stack);
}

}  // namespace depot
