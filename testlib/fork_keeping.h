/* Forking a helper process that keeps one descriptor of its parent's. */
#ifndef VORN_FORK_KEEPING_H
#define VORN_FORK_KEEPING_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fork a process that keeps descriptors 0 to 2 and `keep`, and closes
 * every other: a reader or writer that holds open nothing but its own
 * end, so that the ends it does not own see end of file in time.  Returns
 * as fork() does. */
pid_t fork_keeping(int keep);

#ifdef __cplusplus
}
#endif

#endif
