/* Loaded into the real executable by the window tests: a thread started by a library's
 * constructor, before main, with every signal open, as the web engine's allocator starts
 * its own in a build without the address sanitizer. It only waits. */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static void *early_thread_wait(void *unused) {
  (void)unused;
  for (;;) pause();
  return 0;
}

__attribute__((constructor)) static void early_thread_start(void) {
  sigset_t open_set;
  sigset_t previous;
  pthread_t thread;
  sigemptyset(&open_set);
  pthread_sigmask(SIG_SETMASK, &open_set, &previous);
  if (pthread_create(&thread, 0, early_thread_wait, 0) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &previous, 0);
}
