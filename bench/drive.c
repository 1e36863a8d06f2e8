/*
 * Runs one benchmark case and prints "SECONDS MAXRSS_KIB".
 *
 *   drive file|pipe null|pipe K INPUT COMMAND [ARG ...]
 *
 * The command gets the input on descriptor 0 (the file itself, or a pipe
 * that a writer process fills from it) and K outputs at descriptors 3 to
 * K+2, each /dev/null or a pipe that a reader process drains; descriptor 1
 * is the first output as well.  The time runs from starting the command
 * until it has exited and every reader has seen the end of its pipe.
 *
 *   drive startup RUNS COMMAND [ARG ...]
 *
 * starts the command RUNS times on empty input with one /dev/null output
 * and prints the mean seconds per run.
 *
 * With three CPUs or more, the command, the writer and the readers are
 * each pinned to a CPU of their own (readers share once CPUs run out), so
 * that where the scheduler happens to place them does not decide the time.
 */
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fork_keeping.h"

/* A failed call: its name and the system's reason. */
_Noreturn static void die(const char *what)
{
	perror(what);
	exit(2);
}

/* A mistake that no call made: the message alone. */
_Noreturn static void refuse(const char *message)
{
	fprintf(stderr, "drive: %s\n", message);
	exit(2);
}

static int cpus[CPU_SETSIZE], ncpus;

static void find_cpus(void)
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == -1)
		return;
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &set))
			cpus[ncpus++] = c;
}

/* Pin the calling process to slot `slot`: 0 for the command, 1 for the
 * writer, 2 and up for the readers. */
static void pin(int slot)
{
	if (ncpus < 3)
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpus[slot < 2 ? slot : 2 + (slot - 2) % (ncpus - 2)], &set);
	sched_setaffinity(0, sizeof set, &set);
}

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Make a pipe and fork the helper that keeps end `keep` of it, pinned to
 * a CPU of its own.  Returns 0 in the helper; in the caller, which keeps
 * the other end, the helper's pid. */
static pid_t helper_pipe(int p[2], int keep)
{
	static int helpers;
	if (pipe(p) == -1)
		die("pipe");
	pid_t pid = fork_keeping(p[keep]);
	if (pid == -1)
		die("fork");
	if (pid == 0)
		pin(keep == 1 ? 1 : 2 + helpers);
	else
		close(p[keep]);
	if (keep == 0)
		helpers++;
	return pid;
}

_Noreturn static void drain(int fd)
{
	static char buf[1 << 20];
	while (read(fd, buf, sizeof buf) > 0)
		;
	_exit(0);
}

_Noreturn static void feed(int to, const char *path)
{
	static char buf[1 << 20];
	int from = open(path, O_RDONLY);
	ssize_t n;
	if (from == -1)
		die(path);
	while ((n = read(from, buf, sizeof buf)) > 0) {
		ssize_t w = write(to, buf, n);
		if (w == -1)
			die("write");
		if (w != n)
			refuse("a short write to the command's input");
	}
	if (n == -1)
		die("read");
	_exit(0);
}

/* Start the command with `in` at 0, outs[0] at 1 and outs[i] at 3+i. */
static pid_t spawn(char **cmd, int in, const int *outs, int k)
{
	pid_t pid = fork();
	if (pid == -1)
		die("fork");
	if (pid != 0)
		return pid;
	pin(0);
	int top = k + 3;
	int tmp_in = fcntl(in, F_DUPFD, top);
	int tmp[k];
	for (int i = 0; i < k; i++)
		tmp[i] = fcntl(outs[i], F_DUPFD, top);
	dup2(tmp_in, 0);
	for (int i = 0; i < k; i++) {
		if (i == 0)
			dup2(tmp[i], 1);
		dup2(tmp[i], 3 + i);
	}
	close_range(top, ~0U, 0);
	execvp(cmd[0], cmd);
	die(cmd[0]);
	return -1;
}

static int startup(int runs, char **cmd)
{
	int null = open("/dev/null", O_RDWR);
	double start = now();
	for (int r = 0; r < runs; r++) {
		int status;
		waitpid(spawn(cmd, null, &null, 1), &status, 0);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			refuse("the command failed");
	}
	printf("%.9f\n", (now() - start) / runs);
	return 0;
}

/* A count of at least 1, or the run is refused. */
static int count(const char *text)
{
	char *end;
	long n = strtol(text, &end, 10);
	if (end == text || *end != '\0' || n < 1 || n > 1 << 20)
		refuse("a count must be a whole number from 1");
	return (int)n;
}

int main(int argc, char *argv[])
{
	find_cpus();
	if (argc >= 4 && strcmp(argv[1], "startup") == 0)
		return startup(count(argv[2]), argv + 3);
	if (argc < 6)
		refuse("usage: drive file|pipe null|pipe K INPUT "
		       "COMMAND [ARG ...]\n"
		       "       drive startup RUNS COMMAND [ARG ...]");
	int k = count(argv[3]);
	int outs[k];
	int in;
	const char *input = argv[4];

	if (strcmp(argv[1], "pipe") == 0) {
		int p[2];
		if (helper_pipe(p, 1) == 0)
			feed(p[1], input);
		in = p[0];
	} else if ((in = open(input, O_RDONLY)) == -1) {
		die(input);
	}
	for (int i = 0; i < k; i++) {
		int p[2];
		if (strcmp(argv[2], "null") == 0)
			outs[i] = open("/dev/null", O_WRONLY);
		else if (helper_pipe(p, 0) == 0)
			drain(p[0]);
		else
			outs[i] = p[1];
	}

	double start = now();
	pid_t pid = spawn(argv + 5, in, outs, k);
	close(in);
	for (int i = 0; i < k; i++)
		close(outs[i]);
	int status;
	struct rusage ru;
	if (wait4(pid, &status, 0, &ru) == -1)
		die("wait4");
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		refuse("the command failed");
	while (wait(NULL) != -1)
		;
	printf("%.6f %ld\n", now() - start, ru.ru_maxrss);
	return 0;
}
