// The token library serialises exchanges between processes with a System V
// semaphore that every user of the library on this machine shares. A fuzzer
// runs millions of exchanges: holding that lock so often would slow every
// other user, and a test elsewhere that holds it on purpose would stall the
// fuzzer into false timeouts. So the fuzz executables find no semaphore set,
// the case the library already handles by running unserialised; this
// definition takes the place of the C library's in these executables only.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

extern "C" int semget(key_t, int, int) {
  errno = ENOENT;
  return -1;
}
