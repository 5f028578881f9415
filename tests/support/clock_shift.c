// A clock stepped back or forward for a test's child process: preloaded (LD_PRELOAD), it moves the
// wall clock that clock_gettime, gettimeofday and time answer by QEL_TEST_CLOCK_SHIFT seconds, as
// a machine's clock moves after a time sync. The monotonic clocks are left as they are.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long shift_seconds(void) {
  static long shift = 0;
  static int read = 0;
  if (!read) {
    const char* text = getenv("QEL_TEST_CLOCK_SHIFT");
    shift = text ? strtol(text, NULL, 10) : 0;
    read = 1;
  }
  return shift;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*) = NULL;
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int rc = real(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_seconds();
  return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  (void)tz;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
