// One recursive change of owner, group and mode by the change engine with
// one worker, in a process of its own: walk_bench runs it from this build
// and from an older build of the engine in the same run, so that the two
// engines meet the same trees, cache and load. Prints the seconds taken.
// Written against the engine's oldest interface, so it builds against
// both; this build's takes a worker count too (for profiling one walk).
//
//   walk_once FOLDER UID MODE(octal) [WORKERS]
#include <cstdio>
#include <cstdlib>

#include "walk_change.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: walk_once FOLDER UID MODE [WORKERS]\n");
    return 2;
  }
  walkbench::QuietHooks hooks;
#ifdef TARN_WALK_WORKERS
  Ondel::ChangeEngine engine(hooks, true, argc == 5 ? static_cast<unsigned int>(atoi(argv[4])) : 1u);
#else
  Ondel::ChangeEngine engine(hooks, true);
#endif
  const double took = walkbench::TimedTreeChange(engine, argv[1], static_cast<uid_t>(atol(argv[2])),
                                                 static_cast<mode_t>(strtol(argv[3], nullptr, 8)));
  if (took < 0) return 1;
  printf("%.6f\n", took);
  return hooks.errors == 0 ? 0 : 1;
}
