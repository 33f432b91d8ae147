// echo_load: the benchmark's own client for the byte echo, plus start-up timing and the CPU
// time of another load tool.
//   echo_load pingpong PORT[,PORT...] CONNECTIONS SECONDS [--threads N]
//   echo_load stream PORT MIB
//   echo_load idle PORT CONNECTIONS SERVER_PID SETTLE_MS [BURST_BYTES]
//   echo_load startup PORT[,PORT...] -- COMMAND [ARGS...]
//   echo_load cpu -- COMMAND [ARGS...]

#include <csignal>
#include <cstdio>
#include <cstring>

#include "Modes.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2) {
    const char* mode = argv[1];
    if (!std::strcmp(mode, "pingpong")) return load::pingPong(argc - 2, argv + 2);
    if (!std::strcmp(mode, "stream")) return load::stream(argc - 2, argv + 2);
    if (!std::strcmp(mode, "idle")) return load::idle(argc - 2, argv + 2);
    if (!std::strcmp(mode, "startup")) return load::startup(argc - 2, argv + 2);
    if (!std::strcmp(mode, "cpu")) return load::cpu(argc - 2, argv + 2);
  }
  std::fprintf(stderr,
               "usage: echo_load pingpong PORT[,PORT...] CONNECTIONS SECONDS [--threads N]\n"
               "       echo_load stream PORT MIB\n"
               "       echo_load idle PORT CONNECTIONS SERVER_PID SETTLE_MS [BURST_BYTES]\n"
               "       echo_load startup PORT[,PORT...] -- COMMAND [ARGS...]\n"
               "       echo_load cpu -- COMMAND [ARGS...]\n");
  return 2;
}
