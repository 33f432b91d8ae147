#pragma once
// The load modes; each prints one line of key=value results on standard output and
// returns the process exit code (non-zero when any byte failed to verify).

namespace load {

int pingPong(int argc, char** argv);
int stream(int argc, char** argv);
int idle(int argc, char** argv);
int startup(int argc, char** argv);
int cpu(int argc, char** argv);

}  // namespace load
