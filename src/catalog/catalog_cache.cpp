#include "catalog/catalog_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "catalog/catalog_documents.h"
#include "catalog/catalog_texts.h"
#include "catalog/record_fields.h"
#include "core/allocator_tuning.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {

using jr::Presence;
using jr::Source;

namespace {

// The writer's buffer: from the heap while it is small; once it grows past kMappedFrom, a large
// block of its own (core/allocator_tuning.h). A long text is written once and handed on, so its pages are
// fresh memory, and there one fault covers 2 MiB; the block given back is reused by the next.
class TextBufferAllocator {
 public:
  static constexpr size_t kMappedFrom = size_t{256} << 10;
  static const bool kNeedFree = true;

  void* Malloc(size_t size) { return size == 0 ? nullptr : Realloc(nullptr, 0, size); }

  void* Realloc(void* original, size_t original_size, size_t new_size) {
    if (new_size == 0) {
      Free(original);
      return nullptr;
    }
    Header* const old = original ? header_of(original) : nullptr;
    if (old && old->mapped_bytes >= sizeof(Header) + new_size) return original;  // still fits
    if ((old == nullptr || old->mapped_bytes == 0) && new_size < kMappedFrom) {
      void* const grown = std::realloc(old, sizeof(Header) + new_size);
      if (grown == nullptr) return nullptr;
      static_cast<Header*>(grown)->mapped_bytes = 0;
      return static_cast<Header*>(grown) + 1;
    }
    size_t bytes = sizeof(Header) + new_size;
    auto* grown = static_cast<Header*>(map_large_block(bytes));
    if (grown == nullptr) {
      grown = static_cast<Header*>(std::malloc(sizeof(Header) + new_size));
      if (grown == nullptr) return nullptr;
      bytes = 0;
    }
    grown->mapped_bytes = bytes;
    if (original) std::memcpy(grown + 1, original, std::min(original_size, new_size));
    Free(original);
    return grown + 1;
  }

  static void Free(void* block) {
    if (block == nullptr) return;
    Header* const header = header_of(block);
    if (header->mapped_bytes)
      unmap_large_block(header, header->mapped_bytes);
    else
      std::free(header);
  }

 private:
  // In front of every block: the size of its mapping, 0 when it is on the heap.
  struct alignas(16) Header {
    size_t mapped_bytes;
  };
  static Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }
};

using TextBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, TextBufferAllocator>;

// RapidJSON's writer with a string that needs no escape copied in one piece, as its own fast path
// does only for the default buffer.
class TextWriter : public rapidjson::Writer<TextBuffer> {
 public:
  using Writer::Writer;
  void plain_string(std::string_view text) {
    Prefix(rapidjson::kStringType);
    char* out = os_->Push(text.size() + 2);
    out[0] = '"';
    std::memcpy(out + 1, text.data(), text.size());
    out[text.size() + 1] = '"';
    EndValue(true);
  }
};

}  // namespace

struct JsonTextWriter::Impl {
  TextBuffer buffer;
  TextWriter writer{buffer};

  // How a text is written: as it is between quotes (no quote, backslash or control character, valid
  // UTF-8); by RapidJSON, which escapes exactly what the tree writer escapes except that it writes
  // the rarer control characters with upper-case hex digits and copies invalid UTF-8 as it is; or,
  // for those, by the tree writer.
  enum class Kind { plain, escaped, by_tree };
  static Kind kind_of(std::string_view text) {
    bool ascii = true, plain = true;
    const auto look = [&ascii, &plain](char c) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) ascii = false;
      if (byte == '"' || byte == '\\') plain = false;
      if (byte >= 0x20) return true;
      plain = false;
      return byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
    };
    // Eight bytes at a time while none is below a space, beyond ASCII, a quote or a backslash, as
    // most texts are.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighBits = 0x8080808080808080ull;
    constexpr uint64_t kSpaces = 0x20 * kOnes, kQuotes = '"' * kOnes, kBackslashes = '\\' * kOnes;
    const auto has_zero_byte = [](uint64_t word) { return (word - kOnes) & ~word & kHighBits; };
    size_t i = 0;
    for (; text.size() - i >= 8; i += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (((word & kHighBits) | ((word - kSpaces) & ~word & kHighBits) | has_zero_byte(word ^ kQuotes) |
           has_zero_byte(word ^ kBackslashes)) == 0)
        continue;
      for (size_t j = i; j < i + 8; ++j)
        if (!look(text[j])) return Kind::by_tree;
    }
    for (; i < text.size(); ++i)
      if (!look(text[i])) return Kind::by_tree;
    if (!ascii && !is_valid_utf8(text)) return Kind::by_tree;
    return plain ? Kind::plain : Kind::escaped;
  }
  // `as_key`: in key position, where RapidJSON takes a raw string value too.
  void text(std::string_view value, bool as_key) {
    switch (kind_of(value)) {
      case Kind::plain: writer.plain_string(value); return;
      case Kind::escaped: {
        const auto size = static_cast<rapidjson::SizeType>(value.size());
        as_key ? writer.Key(value.data(), size) : writer.String(value.data(), size);
        return;
      }
      case Kind::by_tree: break;
    }
    raw(ordered_json(std::string(value)), rapidjson::kStringType);
  }
  void raw(const ordered_json& value, rapidjson::Type type) {
    const std::string text = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    writer.RawValue(text.data(), text.size(), type);
  }
};

JsonTextWriter::JsonTextWriter() : impl_(std::make_unique<Impl>()) {}
JsonTextWriter::~JsonTextWriter() = default;

void JsonTextWriter::begin_object() { impl_->writer.StartObject(); }
void JsonTextWriter::end_object() { impl_->writer.EndObject(); }
void JsonTextWriter::begin_array() { impl_->writer.StartArray(); }
void JsonTextWriter::end_array() { impl_->writer.EndArray(); }
void JsonTextWriter::key(std::string_view name) { impl_->text(name, true); }
void JsonTextWriter::text(std::string_view value) { impl_->text(value, false); }
void JsonTextWriter::text_or_null(const std::optional<std::string>& value) {
  if (value)
    text(*value);
  else
    null();
}
void JsonTextWriter::texts(const std::vector<std::string>& values) {
  begin_array();
  for (const std::string& value : values) text(value);
  end_array();
}
void JsonTextWriter::boolean(bool value) { impl_->writer.Bool(value); }
void JsonTextWriter::null() { impl_->writer.Null(); }
void JsonTextWriter::number(uint64_t value) { impl_->writer.Uint64(value); }
void JsonTextWriter::number_or_null(const std::optional<uint64_t>& value) {
  if (value)
    number(*value);
  else
    null();
}
void JsonTextWriter::tree(const ordered_json& value) {
  impl_->raw(value, value.is_string() ? rapidjson::kStringType : rapidjson::kObjectType);
}
std::string_view JsonTextWriter::view() const { return {impl_->buffer.GetString(), impl_->buffer.GetSize()}; }
std::string JsonTextWriter::take() {
  // A long text is fresh memory for its whole length, so it gets a block of its own on huge pages
  // (see core/allocator_tuning.h): the copy then costs a fault or two instead of one per 4 KiB.
  const size_t size = view().size() + kRoomBehind;
  std::string text;
  text.reserve(size >= kHugePageBytes / 2 ? std::max(size, kLargeBlockBytes) : size);
  advise_huge_pages(text.data(), text.capacity());
  text.assign(view());
  impl_->buffer.Clear();
  impl_->writer.Reset(impl_->buffer);
  return text;
}

namespace {

// How a value is written, by its member's type.
void write_value(JsonTextWriter& out, const std::string& value) { out.text(value); }
void write_value(JsonTextWriter& out, const ModId& id) { out.text(id.str()); }
void write_value(JsonTextWriter& out, const std::optional<std::string>& value) { out.text_or_null(value); }
void write_value(JsonTextWriter& out, const std::optional<uint64_t>& value) { out.number_or_null(value); }
void write_value(JsonTextWriter& out, const std::vector<std::string>& values) { out.texts(values); }
void write_value(JsonTextWriter& out, const std::map<std::string, std::string>& values) {
  out.begin_object();
  for (const auto& [key, value] : values) {  // std::map: ascending keys
    out.key(key);
    out.text(value);
  }
  out.end_object();
}
void write_value(JsonTextWriter& out, const std::optional<json>& value) {
  if (value)
    out.tree(to_ordered(*value));
  else
    out.null();
}
template <class Record>
void write_fields(JsonTextWriter& out, const Record& record);
template <class Record>
void write_value(JsonTextWriter& out, const std::optional<Record>& record) {
  if (record)
    write_fields(out, *record);
  else
    out.null();
}
void write_value(JsonTextWriter& out, const std::map<std::string, CompanionBuild>& builds) {
  out.begin_object();
  for (const auto& [name, build] : builds) {  // std::map: ascending keys
    out.key(name);
    write_fields(out, build);
  }
  out.end_object();
}
void write_value(JsonTextWriter& out, const std::vector<OptionalFolder>& parts) {
  out.begin_array();
  for (const OptionalFolder& part : parts) write_fields(out, part);
  out.end_array();
}
void write_value(JsonTextWriter& out, const std::shared_ptr<const Latest>& release) {
  if (release)
    write_fields(out, *release);
  else
    out.null();
}

// The values a field marked Written::UnlessEmpty may hold: only these can be left out.
using record_fields::none_or_empty;

// Writes one `Record` as an object by its field list (catalog/record_fields.h).
template <class Record>
void write_fields(JsonTextWriter& out, const Record& record) {
  out.begin_object();
  std::apply(
      [&](const auto&... field) {
        const auto write_field = [&](const auto& f) {
          const auto& value = record.*f.member;
          if constexpr (requires { none_or_empty(value); }) {
            if (f.written == record_fields::Written::UnlessEmpty && none_or_empty(value)) return;
          }
          out.key(f.name);
          write_value(out, value);
        };
        (write_field(field), ...);
      },
      record_fields::kFieldsOf<Record>.fields);
  out.end_object();
}

}  // namespace

void write_catalog_mod(JsonTextWriter& out, const CatalogMod& mod) { write_fields(out, mod); }

void write_latest(JsonTextWriter& out, const Latest& release) { write_fields(out, release); }

void write_coming_soon(JsonTextWriter& out, const std::optional<ComingSoon>& announcement) {
  write_value(out, announcement);
}

void write_channel(JsonTextWriter& out, const std::optional<Channel>& channel) {
  if (channel)
    out.text(channel_name(*channel));
  else
    out.null();
}

void write_catalog_cache_text(JsonTextWriter& out, uint64_t at, const std::vector<CheckedMod>& results,
                              const std::optional<ComingSoon>& coming_soon) {
  out.begin_object();
  out.key("at");
  out.number(at);
  out.key("rows");
  out.begin_array();
  for (const CheckedMod& result : results) {
    const Latest* release = result.release();
    out.begin_object();
    out.key("m");
    write_catalog_mod(out, result.m);
    out.key("latest");
    if (release)
      write_latest(out, *release);
    else
      out.null();
    out.key("channel");
    write_channel(out, release ? result.channel : std::nullopt);
    out.key("error");
    if (release)
      out.null();
    else
      out.text(*result.reason());
    out.key("stable_v");
    out.text_or_null(result.stable_v);
    out.key("beta_v");
    out.text_or_null(result.beta_v);
    out.end_object();
  }
  out.end_array();
  out.key("coming_soon");
  write_coming_soon(out, coming_soon);
  out.end_object();
}

void write_catalog_cache(const std::filesystem::path& data_dir, std::string_view text) {
  // Each write goes through a temporary file of its own, so two loads finishing together can never
  // interleave their bytes; the last rename wins. A failure only costs the offline answer.
  (void)write_file_replacing(data_dir / kCatalogCacheFile, text);
}

namespace {

Result<Channel> read_channel(Source& src) {
  KM_ASSIGN(jr::Token token, src.peek());
  if (token.kind == jr::Tok::String && (token.text == "stable" || token.text == "beta")) {
    const Channel channel = token.text == "beta" ? Channel::Beta : Channel::Stable;
    src.consume();
    return channel;
  }
  if (token.kind == jr::Tok::String) {
    const std::string value(token.text);
    src.consume();
    return Error{src.located("unknown variant `" + value + "`, expected `stable` or `beta`")};
  }
  return jr::invalid_type(src, token, "a channel");
}

// A reader that also takes null (none). In the list form every value must be there, null or not,
// so the list form uses required fields built from these.
template <class T>
auto nullable(std::optional<T>& target, Result<T> (*reader)(Source&)) {
  return [&target, reader](Source& src) -> Status {
    KM_ASSIGN(bool was_null, jr::take_null(src));
    if (was_null) return ok_status();
    KM_ASSIGN(T value, reader(src));
    target = std::move(value);
    return ok_status();
  };
}

Result<bool> next_is_array(Source& src) {
  KM_ASSIGN(jr::Token token, src.peek());
  return token.kind == jr::Tok::BeginArray;
}

Result<CachedRow> read_cached_row(Source& src) {
  CachedRow row;
  KM_ASSIGN(bool list_form, next_is_array(src));
  const Presence maybe = list_form ? Presence::Required : Presence::Optional;
  KM_TRY(jr::read_record(src, "CachedRow",
                         {
                             {"m", Presence::Required, jr::into(row.m, read_catalog_mod)},
                             {"latest", maybe, nullable(row.latest, read_latest)},
                             {"channel", maybe, nullable(row.channel, read_channel)},
                             {"error", maybe, nullable(row.error, jr::read_string)},
                             {"stable_v", maybe, nullable(row.stable_v, jr::read_string)},
                             {"beta_v", maybe, nullable(row.beta_v, jr::read_string)},
                         }));
  return row;
}

Result<CatalogCache> read_cache(Source& src) {
  CatalogCache cache;
  KM_ASSIGN(bool list_form, next_is_array(src));
  KM_TRY(jr::read_record(src, "CatalogCache",
                         {
                             {"at", Presence::Required, jr::into(cache.at, jr::read_u64)},
                             {"rows", Presence::Required,
                              [&cache](Source& s) -> Status {
                                return jr::read_list(s, [&](Source& element) -> Status {
                                  KM_ASSIGN(CachedRow row, read_cached_row(element));
                                  cache.rows.push_back(std::move(row));
                                  return ok_status();
                                });
                              }},
                             {"coming_soon", list_form ? Presence::Required : Presence::Optional,
                              nullable(cache.coming_soon, read_coming_soon)},
                         }));
  return cache;
}

}  // namespace

Result<CatalogCache> parse_catalog_cache(std::string_view text) {
  CatalogCache cache;
  KM_TRY(jr::read_document(text, [&](Source& src) -> Status {
    KM_ASSIGN(cache, read_cache(src));
    return ok_status();
  }));
  return cache;
}

std::optional<CatalogCache> read_catalog_cache(const std::filesystem::path& data_dir) {
  auto bytes = read_file_bytes(data_dir / kCatalogCacheFile);
  if (!bytes.ok()) return std::nullopt;
  auto cache = parse_catalog_cache(*bytes);
  if (!cache.ok()) return std::nullopt;
  return std::move(cache).value();
}

std::optional<CheckedMod> checked_mod_from_cache(CachedRow row) {
  // The file is ours, but anyone can edit it: check the mod as a fresh catalog entry would be.
  Result<CatalogMod> mod = checked_catalog_mod(merge_folder_patterns(std::move(row.m)));
  if (!mod.ok()) return std::nullopt;

  CheckedMod result{std::string(), std::nullopt, std::move(mod).value(), std::move(row.stable_v),
                    std::move(row.beta_v)};
  if (row.latest && row.channel) {
    if (auto problem = check_release(*row.latest)) {
      result.latest = std::move(*problem);
      return result;
    }
    row.latest->beta.reset();
    result.latest = std::make_shared<const Latest>(std::move(*row.latest));
    result.channel = row.channel;
    return result;
  }
  result.latest = row.error ? std::move(*row.error) : std::string(catalog_texts::kCachedNoRelease);
  return result;
}

}  // namespace km
