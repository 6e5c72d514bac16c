#pragma once
// Coroutine stacks of one io thread, kept for reuse. A connection holds a stack only while it works
// on a request; the stacks it gives back serve the next ones, so steady traffic maps no memory and
// idle connections cost none. Only the io thread that owns the pool touches it.

#include <cstddef>
#include <vector>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/context/stack_context.hpp>

namespace depot {

class StackPool {
 public:
  // Stacks are reserved, not committed: one costs only the pages its calls touch.
  static constexpr std::size_t kStackSize = 256 * 1024;
  // Stacks kept beyond the ones in use; more than this go back to the system.
  static constexpr std::size_t kKeep = 64;

  StackPool() = default;
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool();

  // A kept stack, or a new one; throws std::bad_alloc when none can be mapped.
  boost::context::stack_context Take();
  void Give(boost::context::stack_context& stack);
  std::size_t kept() const { return kept_.size(); }

 private:
  boost::context::protected_fixedsize_stack make_{kStackSize};
  std::vector<boost::context::stack_context> kept_;
};

// The stack allocator a coroutine is spawned with: takes from and gives back to one pool.
class PooledStack {
 public:
  explicit PooledStack(StackPool& pool) : pool_(&pool) {}
  boost::context::stack_context allocate() { return pool_->Take(); }
  void deallocate(boost::context::stack_context& stack) { pool_->Give(stack); }

 private:
  StackPool* pool_;
};

}  // namespace depot
