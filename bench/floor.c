/*
 * The floor for the relay's design: read up to 4096 bytes from standard
 * input, write them once to each descriptor named on the command line,
 * and nothing else.  No checks beyond stopping on a failed write.
 */
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	int fds[argc];
	int k = argc - 1;
	char buf[4096];
	ssize_t n;

	for (int i = 0; i < k; i++)
		fds[i] = (int)strtol(argv[i + 1], NULL, 10);
	while ((n = read(0, buf, sizeof buf)) > 0)
		for (int i = 0; i < k; i++)
			if (write(fds[i], buf, n) != n)
				return 1;
	return 0;
}
