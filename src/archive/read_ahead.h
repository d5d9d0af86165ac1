// Reading a large mapped file ahead of its reader, so that the reader seldom waits for a page to
// be mapped in.
#pragma once

#include <memory>
#include <string_view>

namespace km {

// A download handed over as a mapped file has each page mapped in on its first touch, which costs
// about as much as hashing the page. While a ReadAhead lives, helpers touch the pages of `bytes`
// from the start, several at once, ahead of a reader that goes through them in order.
class ReadAhead {
 public:
  explicit ReadAhead(std::string_view bytes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  struct Helpers;
  std::unique_ptr<Helpers> helpers_;
};

}  // namespace km
