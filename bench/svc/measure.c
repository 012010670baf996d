/* measure: runs a command and reports, per run, wall time, CPU time and peak RSS as seen from
 * outside the process (wait4), one line each: wall_us user_us sys_us maxrss_kb status.
 *
 *   measure [-n RUNS] [-i STDIN] [-o STDOUT] [-t SECONDS] -- COMMAND ARG...
 *
 * Started with posix_spawn so the launcher itself adds as little as it can to a start-up time.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;
static volatile pid_t child;

static void on_alarm(int sig) {
  (void)sig;
  if (child > 0) kill(child, SIGKILL);
}

int main(int argc, char **argv) {
  int runs = 1, timeout = 0, i = 1;
  const char *in = "/dev/null", *out = "/dev/null";
  for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) break;
    if (!strcmp(argv[i], "-n")) runs = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "-i")) in = argv[i + 1];
    else if (!strcmp(argv[i], "-o")) out = argv[i + 1];
    else if (!strcmp(argv[i], "-t")) timeout = atoi(argv[i + 1]);
    else break;
  }
  if (i >= argc - 1 || strcmp(argv[i], "--") != 0) {
    fprintf(stderr, "usage: measure [-n RUNS] [-i STDIN] [-o STDOUT] [-t SECONDS] -- COMMAND ARG...\n");
    return 2;
  }
  char **cmd = argv + i + 1;
  struct sigaction sa = {.sa_handler = on_alarm};
  sigaction(SIGALRM, &sa, NULL);
  for (int r = 0; r < runs; r++) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    if (posix_spawnp(&pid, cmd[0], &fa, NULL, cmd, environ) != 0) {
      perror(cmd[0]);
      return 127;
    }
    child = pid;
    if (timeout) alarm((unsigned)timeout);
    int status;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {}
    clock_gettime(CLOCK_MONOTONIC, &t1);
    alarm(0);
    child = 0;
    posix_spawn_file_actions_destroy(&fa);
    long long wall = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
    long long user = ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec;
    long long sys = ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%lld %lld %lld %ld %d\n", wall, user, sys, ru.ru_maxrss, code);
    fflush(stdout);
  }
  return 0;
}
