// Runs one mod operation as a process of its own, for the crash and full-disk sweeps, which start
// it under strace and kill it or fail it at one file syscall.
//
//   sweep_driver ANSWER ADDONS DATA install ZIP [SKIP...]
//   sweep_driver ANSWER ADDONS DATA rollback [PART-OFF...]
//   sweep_driver ANSWER ADDONS DATA uninstall
//   sweep_driver ANSWER ADDONS DATA part-off FOLDER
//   sweep_driver ANSWER ADDONS DATA remove-folder LABEL NAME
//   sweep_driver ANSWER ADDONS DATA install-other ZIP
//
// (each operation's word may carry the prefixes of run_sweep_operation).
//
// The operation lies between two marker calls (access of "/km-sweep-begin" and "/km-sweep-end"),
// so the sweep counts its syscalls only. The answer goes into the file ANSWER through a shared
// mapping made before the first marker: writing it needs no syscall that a sweep could fail.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <algorithm>

#include "core/files.h"
#include "sweep_mod.h"

namespace {

constexpr size_t kAnswerSize = 4096;

}  // namespace

int main(int argc, char** argv) {
  using namespace km;
  if (argc < 5) return 2;
  const int answer_fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (answer_fd < 0 || ::ftruncate(answer_fd, kAnswerSize) != 0) return 2;
  void* mapped = ::mmap(nullptr, kAnswerSize, PROT_READ | PROT_WRITE, MAP_SHARED, answer_fd, 0);
  if (mapped == MAP_FAILED) return 2;
  char* answer = static_cast<char*>(mapped);

  const AddonPaths paths{argv[2], argv[3]};
  const std::string op = argv[4];
  std::vector<std::string> args(argv + 5, argv + argc);
  std::string word = op;  // the operation's word without its prefixes
  for (const std::string& prefix : {testing::kKeepingAFolder, testing::kSharing})
    if (word.starts_with(prefix)) word = word.substr(prefix.size());
  if (word == "install" || word == "install-other") {
    if (args.empty()) return 2;
    auto bytes = read_file_bytes(args[0]);  // the zip's file name in, its bytes out
    if (!bytes.ok()) return 2;
    args[0] = std::move(bytes).value();
  }
  (void)::access("/km-sweep-begin", F_OK);
  std::string text = testing::run_sweep_operation(paths, op, args);
  (void)::access("/km-sweep-end", F_OK);
  if (text == "bad") return 2;
  text = "done\n" + text;
  std::memcpy(answer, text.data(), std::min(text.size(), kAnswerSize - 1));
  ::_exit(0);
}
