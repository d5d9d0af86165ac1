// A session bus of a test's own: a dbus-daemon started for it, so that what the code under test
// sends on the bus reaches the test's fakes and nothing of the desktop the tests run in.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string>

namespace km::testing {

// Started when made (address() is empty when dbus-daemon could not start), ended by its pid when
// destroyed.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char address[512] = {};
    if (std::fscanf(out, "%511s %d", address, &pid_) == 2) address_ = address;
    ::pclose(out);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // The address to give a client (DBUS_SESSION_BUS_ADDRESS).
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

}  // namespace km::testing
