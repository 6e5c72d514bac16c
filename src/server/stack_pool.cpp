#include "server/stack_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#define DEPOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEPOT_ASAN 1
#endif
#endif
#ifdef DEPOT_ASAN
#include <sanitizer/asan_interface.h>
#endif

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
#ifdef DEPOT_ASAN
  // The frames of the coroutine that ended leave their guard zones marked; the next one starts clean.
  __asan_unpoison_memory_region(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
  kept_.push_back(stack);
}

}  // namespace depot
