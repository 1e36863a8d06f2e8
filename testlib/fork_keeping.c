#include "fork_keeping.h"

#include <unistd.h>

pid_t fork_keeping(int keep)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* 0 to 2 stay whatever `keep` is. */
		if (keep > 3)
			close_range(3, keep - 1, 0);
		close_range(keep < 3 ? 3 : keep + 1, ~0U, 0);
	}
	return pid;
}
