#include "archive/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

#include "core/side_thread.h"

namespace km {

// Below this much the pages are touched fast enough by the reader itself. Mapping pages in does
// not get faster with more than a few threads at it.
constexpr size_t kReadAheadMinimum = 8u << 20;
constexpr size_t kReadAheadSlice = 2u << 20;
constexpr unsigned kReadAheadHelpers = 3;

struct ReadAhead::Helpers {
  std::string_view bytes;
  std::atomic<size_t> next{0};
  std::atomic<unsigned char> sink{0};  // keeps the reads from being left out
  std::vector<std::future<void>> threads;

  void touch() {
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    unsigned char seen = 0;
    for (;;) {
      const size_t start = next.fetch_add(kReadAheadSlice);
      if (start >= bytes.size()) break;
      const size_t end = std::min(bytes.size(), start + kReadAheadSlice);
      for (size_t at = start; at < end; at += step) seen ^= static_cast<unsigned char>(bytes[at]);
    }
    sink.fetch_xor(seen, std::memory_order_relaxed);
  }
};

ReadAhead::ReadAhead(std::string_view bytes) {
  if (bytes.size() < kReadAheadMinimum) return;
  const unsigned count = std::min(usable_cores() - 1, kReadAheadHelpers);
  if (count == 0) return;
  helpers_ = std::make_unique<Helpers>();
  helpers_->bytes = bytes;
  for (unsigned i = 0; i < count; ++i) {
    std::future<void> thread =
        start_side_thread([helpers = helpers_.get()]() noexcept { helpers->touch(); }, WithoutThread::skip);
    if (!thread.valid()) break;  // the reader touches what no helper does
    helpers_->threads.push_back(std::move(thread));
  }
}

ReadAhead::~ReadAhead() {
  if (!helpers_) return;
  helpers_->next.store(helpers_->bytes.size());  // nothing more is needed once the reader is done
  for (std::future<void>& thread : helpers_->threads) thread.get();
}

}  // namespace km
