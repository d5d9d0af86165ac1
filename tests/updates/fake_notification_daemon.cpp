// The tests' fake notification service (support/fake_notification_service.h) as a process of its
// own, on the session bus named by DBUS_SESSION_BUS_ADDRESS: it appends each notification's summary
// and body, one line each notification, to the file named by its first argument, in the order the
// calls arrive. Once it owns the service's name it creates the file named by its second argument.
// It runs until it is stopped.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_notification_service.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOG READY\n", argv[0]);
    return 2;
  }
  const std::string log_path = argv[1];
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  km::testing::FakeNotificationService service(bus != nullptr ? bus : "",
                                               [&log_path](const std::string& summary, const std::string& body) {
                                                 if (FILE* log = std::fopen(log_path.c_str(), "a")) {
                                                   std::fprintf(log, "%s | %s\n", summary.c_str(), body.c_str());
                                                   std::fclose(log);
                                                 }
                                               });
  if (!service.serving()) {
    std::fprintf(stderr, "fake notification daemon: the name is taken or the bus is gone\n");
    return 2;
  }
  if (FILE* ready = std::fopen(argv[2], "w")) std::fclose(ready);
  for (;;) ::pause();
}
