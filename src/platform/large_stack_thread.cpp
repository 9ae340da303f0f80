/*
 * Runs a callable on a new pthread with the requested stack size and joins it before returning,
 * which is why the callable can be passed by address from the caller's frame.
 */
#include "platform/large_stack_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

namespace tessary::platform {

namespace {

void *run_work(void *argument) {
  (*static_cast<std::function<void()> *>(argument))();
  return nullptr;
}

}  // namespace

Status run_on_large_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return fail(std::strerror(error));
  // A refused size skips the creation, and the error is reported after the attributes are
  // destroyed.
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, &run_work, &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(std::strerror(error));
  pthread_join(thread, nullptr);
  return ok_status();
}

}  // namespace tessary::platform
