// Process entry of the Tesk service: registers the service with the
// framework and runs the command line.
#include <unistd.h>

#include <cstdio>

#include "service/daemonapp.h"
#include "service/teskmapperunit.h"
#include "util/log.h"

int main(int argc, char** argv) {
  tesk::SetLogCommandLine(argc, argv);
  tesk::TDaemonApplication& application = tesk::TDaemonApplication::Instance();
  tesk::RegisterTeskService(application);
  int status = application.Run(argc, argv);
  std::fflush(stdout);
  // Worker and connection threads may still be running: end the process
  // without running static destructors under their feet.
  ::_exit(status);
}
