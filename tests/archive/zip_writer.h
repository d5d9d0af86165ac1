// Zip archives built in memory for the zip extraction's tests and every test that installs a zip:
// a libzip writer for well-formed archives, and a byte-level writer for the malformed ones libzip
// refuses to make (wrong CRC, unknown method, lying sizes, repeated names).
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace km::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  // Made-by host (3 Unix, 0 MS-DOS) and external attributes; none leaves libzip's default.
  std::optional<uint8_t> host;
  std::optional<uint32_t> attributes;
  bool deflate = false;

  static ZipEntry file(std::string name, std::string data) { return {std::move(name), std::move(data)}; }
  static ZipEntry folder(std::string name) { return {std::move(name), ""}; }
  static ZipEntry unix_file(std::string name, std::string data, uint32_t mode) {
    return {std::move(name), std::move(data), uint8_t{3}, mode << 16};
  }
};

// The MS-DOS time and date every entry carries: 1980-01-01 00:00:00.
inline constexpr uint16_t kZipTime = 0;
inline constexpr uint16_t kZipDate = 0x21;

// A well-formed archive written by libzip, entries in the given order.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  for (const ZipEntry& entry : entries) {
    zip_int64_t index;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(archive));
    // libzip stamps each entry with the current time: a fixed stamp (the raw writer's) makes the same
    // entries the same bytes, whichever second they were written in.
    if (zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kZipTime, kZipDate, 0) != 0)
      throw std::runtime_error(std::string("zip_file_set_dostime: ") + zip_strerror(archive));
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             0);
    if (entry.attributes)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, entry.host.value_or(3),
                                       *entry.attributes);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  zip_source_open(source);
  zip_source_seek(source, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(source);
  zip_source_seek(source, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(source, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(source);
  zip_source_free(source);
  return bytes;
}

inline uint32_t crc32_of(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// `data` as a raw deflate stream (no zlib or gzip framing), the way zip entries hold it.
inline std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(out.size() - stream.avail_out);
  return out;
}

// One entry of a hand-made archive, stored (method 0) unless said otherwise.
struct RawEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  uint16_t flags = 0;  // bit 0: encrypted
  std::optional<uint32_t> crc;
  std::optional<uint32_t> declared_size;  // the uncompressed size written in the headers
  uint8_t host = 3;
  uint32_t attributes = 0;
};

inline std::string make_raw_zip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, static_cast<uint16_t>(v & 0xFFFF));
    u16(s, static_cast<uint16_t>(v >> 16));
  };
  for (const RawEntry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    const uint32_t declared = e.declared_size.value_or(size);
    u32(out, 0x04034b50);
    u16(out, 20), u16(out, e.flags), u16(out, e.method), u16(out, kZipTime), u16(out, kZipDate);
    u32(out, crc), u32(out, size), u32(out, declared);
    u16(out, static_cast<uint16_t>(e.name.size())), u16(out, 0);
    out += e.name;
    out += e.data;
    u32(central, 0x02014b50);
    u16(central, static_cast<uint16_t>((e.host << 8) | 20)), u16(central, 20), u16(central, e.flags);
    u16(central, e.method), u16(central, kZipTime), u16(central, kZipDate);
    u32(central, crc), u32(central, size), u32(central, declared);
    u16(central, static_cast<uint16_t>(e.name.size())), u16(central, 0), u16(central, 0), u16(central, 0),
        u16(central, 0);
    u32(central, e.attributes), u32(central, offset);
    central += e.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0), u16(out, 0);
  u16(out, static_cast<uint16_t>(entries.size())), u16(out, static_cast<uint16_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size())), u32(out, central_offset);
  u16(out, 0);
  return out;
}

}  // namespace km::testing
