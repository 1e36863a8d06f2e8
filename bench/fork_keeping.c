/*
 * Forks; the child closes descriptors above 2 except `keep`.
 */
#define _GNU_SOURCE
#include "fork_keeping.h"

#include <unistd.h>

pid_t fork_keeping(int keep)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* With 3, close_range(3, 2) would fail. */
		if (keep > 3)
			close_range(3, keep - 1, 0);
		close_range(keep + 1, ~0U, 0);
	}
	return pid;
}
