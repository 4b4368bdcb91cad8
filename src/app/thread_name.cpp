/*
 * Sets and reads the calling thread's name through pthreads, cutting it first because the Linux
 * call refuses an overlong name instead of shortening it.
 */
#include "app/thread_name.h"

#include <pthread.h>

#include <array>

namespace kestrune {

void name_current_thread(std::string_view name) {
  // The copy also supplies the terminating null that a string_view does not promise.
  const std::string cut(name.substr(0, kThreadNameMax));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  // One byte more than the longest name, for the terminating null.
  std::array<char, kThreadNameMax + 1> buffer{};
  if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return buffer.data();
}

}  // namespace kestrune
