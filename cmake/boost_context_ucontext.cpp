// The per-thread bookkeeping of Boost.Context's ucontext fiber switch, which the sanitizer builds
// use (BOOST_USE_UCONTEXT) and Debian's libboost_context, built for the fcontext switch, lacks.
// The header declares these members; this defines them the way the library's ucontext build does.
#include <boost/context/fiber.hpp>

#if !defined(BOOST_USE_UCONTEXT)
#error "only for builds with BOOST_USE_UCONTEXT"
#endif

namespace boost::context::detail {
namespace {

// The record of the context running on this thread: the thread's own stack until a fiber is
// resumed. Created by the first fiber operation of the thread, deleted when the thread ends.
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t initializer_count = 0;

}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (initializer_count++ == 0) current_record = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--initializer_count == 0) {
    delete current_record;
    current_record = nullptr;
  }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record_initializer initializer;
  return current_record;
}

}  // namespace boost::context::detail
