/* The start-up rows' clock: starts programs with posix_spawn and reaps them with wait4, the
 * least a parent can do, so that what is timed is the child's own start and exit. Each
 * round runs every command once, the first of them rotating from round to round; the
 * children's output goes to /dev/null. Prints one JSON line: per command, the wall time of
 * each run in milliseconds. Exits 1 if a child could not start or did not exit with 0.
 *
 *   tolvan_bench_spawn ROUNDS 'PROGRAM [ARG...]' ...   (arguments split at spaces) */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { MAX_COMMANDS = 16, MAX_ARGS = 32 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* Splits `text` in place into argv, null-terminated; returns the count. */
static int split(char* text, char** argv) {
  int argc = 0;
  for (char* word = strtok(text, " "); word && argc < MAX_ARGS - 1; word = strtok(NULL, " ")) {
    argv[argc++] = word;
  }
  argv[argc] = NULL;
  return argc;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc - 2 > MAX_COMMANDS || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: tolvan_bench_spawn ROUNDS 'PROGRAM [ARG...]' ...\n");
    return 2;
  }
  const int rounds = atoi(argv[1]);
  const int commands = argc - 2;
  static char* args[MAX_COMMANDS][MAX_ARGS];
  for (int c = 0; c < commands; ++c) {
    if (split(argv[c + 2], args[c]) == 0) {
      fprintf(stderr, "tolvan_bench_spawn: empty command\n");
      return 2;
    }
  }
  double* times = calloc((size_t)rounds * (size_t)commands, sizeof(double));
  if (!times) return 1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < commands; ++k) {
      const int c = (r + k) % commands;
      pid_t pid;
      int status = 0;
      struct rusage usage;
      const double start = now_ms();
      if (posix_spawn(&pid, args[c][0], &actions, NULL, args[c], environ) != 0) {
        fprintf(stderr, "tolvan_bench_spawn: cannot start %s\n", args[c][0]);
        return 1;
      }
      if (wait4(pid, &status, 0, &usage) != pid) return 1;
      times[(size_t)c * (size_t)rounds + (size_t)r] = now_ms() - start;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "tolvan_bench_spawn: %s exited with status %d\n", args[c][0], status);
        failed = 1;
      }
    }
  }
  printf("{\"times_ms\": [");
  for (int c = 0; c < commands; ++c) {
    printf("%s[", c ? ", " : "");
    for (int r = 0; r < rounds; ++r) {
      printf("%s%.4f", r ? ", " : "", times[(size_t)c * (size_t)rounds + (size_t)r]);
    }
    printf("]");
  }
  printf("]}\n");
  posix_spawn_file_actions_destroy(&actions);
  free(times);
  return failed;
}
