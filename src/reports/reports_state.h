// The reports' own state: the files the user picked in a file dialog or dropped on the main
// window since it opened, as the page was given them. A problem report reads screenshots only from
// these, so a page script can never make the application read and send any other file; that rule
// is the reports', so the record is too (the window's hooks in src/app fill it through
// remember_user_files). The application keeps one for its whole life (src/app); a test builds its own.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace km {

struct ReportsState {
  std::mutex user_files_mutex;
  std::set<std::string> user_files;
};

}  // namespace km
