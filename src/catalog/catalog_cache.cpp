#include "catalog/catalog_cache.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "catalog/catalog_texts.h"
#include "catalog/formats.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {

using jr::Presence;
using jr::Source;

struct JsonTextWriter::Impl {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer{buffer};

  // RapidJSON escapes exactly what the tree writer escapes, except that it writes the rarer
  // control characters with upper-case hex digits and copies invalid UTF-8 as it is: such texts
  // are left to the tree writer.
  static bool writes_like_the_tree(std::string_view text) {
    bool ascii = true;
    const auto plain = [&ascii](char c) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) ascii = false;
      return byte >= 0x20 || byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
    };
    // Eight bytes at a time while none is below a space or beyond ASCII, as most texts are.
    constexpr uint64_t kHighBits = 0x8080808080808080ull, kSpaces = 0x2020202020202020ull;
    size_t i = 0;
    for (; text.size() - i >= 8; i += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (((word & kHighBits) | ((word - kSpaces) & ~word & kHighBits)) == 0) continue;
      for (size_t j = i; j < i + 8; ++j)
        if (!plain(text[j])) return false;
    }
    for (; i < text.size(); ++i)
      if (!plain(text[i])) return false;
    return ascii || is_valid_utf8(text);
  }
  // `as_key`: in key position, where RapidJSON takes a raw string value too.
  void text(std::string_view value, bool as_key) {
    if (writes_like_the_tree(value)) {
      const auto size = static_cast<rapidjson::SizeType>(value.size());
      as_key ? writer.Key(value.data(), size) : writer.String(value.data(), size);
      return;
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
  if (value) text(*value);
  else null();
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
  if (value) number(*value);
  else null();
}
void JsonTextWriter::tree(const ordered_json& value) {
  impl_->raw(value, value.is_string() ? rapidjson::kStringType : rapidjson::kObjectType);
}
std::string_view JsonTextWriter::view() const { return {impl_->buffer.GetString(), impl_->buffer.GetSize()}; }
std::string JsonTextWriter::take() {
  std::string text(view());
  impl_->buffer.Clear();
  impl_->writer.Reset(impl_->buffer);
  return text;
}

namespace {

void write_bug_source(JsonTextWriter& out, const BugSource& source) {
  out.begin_object();
  out.key("file");
  out.text(source.file);
  out.key("var");
  out.text(source.var);
  out.key("ledger");
  out.text_or_null(source.ledger);
  out.end_object();
}

void write_companion_build(JsonTextWriter& out, const CompanionBuild& build) {
  out.begin_object();
  out.key("url");
  out.text(build.url);
  out.key("sha256");
  out.text(build.sha256);
  out.key("exe");
  out.text(build.exe);
  out.key("args");
  out.texts(build.args);
  out.key("size");
  out.number_or_null(build.size);
  out.end_object();
}

void write_companion(JsonTextWriter& out, const Companion& companion) {
  out.begin_object();
  out.key("version");
  out.text(companion.version);
  out.key("url");
  out.text(companion.url);
  out.key("sha256");
  out.text(companion.sha256);
  out.key("module");
  out.text(companion.module);
  out.key("min_python");
  out.text(companion.min_python);
  out.key("args");
  out.texts(companion.args);
  out.key("page");
  out.text(companion.page);
  out.key("builds");
  out.begin_object();
  for (const auto& [name, build] : companion.builds) {  // std::map: ascending keys
    out.key(name);
    write_companion_build(out, build);
  }
  out.end_object();
  out.end_object();
}

}  // namespace

void write_catalog_mod(JsonTextWriter& out, const CatalogMod& mod) {
  out.begin_object();
  out.key("id");
  out.text(mod.id);
  out.key("name");
  out.text(mod.name);
  out.key("description");
  out.text(mod.description);
  out.key("icon");
  out.text_or_null(mod.icon);
  out.key("latest");
  out.text(mod.latest);
  out.key("latest_beta");
  out.text_or_null(mod.latest_beta);
  out.key("folders");
  out.texts(mod.folders);
  out.key("toc");
  out.text_or_null(mod.toc);
  out.key("homepage");
  out.text_or_null(mod.homepage);
  out.key("keep");
  out.texts(mod.keep);
  out.key("folder_patterns");
  out.texts(mod.folder_patterns);
  out.key("bugs");
  if (mod.bugs) write_bug_source(out, *mod.bugs);
  else out.null();
  out.key("seed_files");
  out.begin_object();
  for (const auto& [path, contents] : mod.seed_files) {  // std::map: ascending keys
    out.key(path);
    out.text(contents);
  }
  out.end_object();
  out.end_object();
}

void write_latest(JsonTextWriter& out, const Latest& release) {
  out.begin_object();
  out.key("id");
  out.text_or_null(release.id);
  out.key("version");
  out.text(release.version);
  out.key("url");
  out.text(release.url);
  out.key("sha256");
  out.text(release.sha256);
  out.key("size");
  out.number_or_null(release.size);
  out.key("date");
  out.text_or_null(release.date);
  out.key("changelog");
  out.text_or_null(release.changelog);
  out.key("interface");
  if (release.interface) out.tree(to_ordered(*release.interface));
  else out.null();
  out.key("companion");
  if (release.companion) write_companion(out, *release.companion);
  else out.null();
  if (release.release_json) {
    out.key("release_json");
    out.text(*release.release_json);
  }
  if (!release.optional.empty()) {
    out.key("optional");
    out.begin_array();
    for (const OptionalFolder& part : release.optional) {
      out.begin_object();
      out.key("folder");
      out.text(part.folder);
      out.key("name");
      out.text(part.name);
      out.end_object();
    }
    out.end_array();
  }
  if (!release.folders.empty()) {
    out.key("folders");
    out.texts(release.folders);
  }
  if (release.beta) {
    out.key("beta");
    write_latest(out, *release.beta);
  }
  out.end_object();
}

void write_coming_soon(JsonTextWriter& out, const std::optional<ComingSoon>& announcement) {
  if (!announcement) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("title");
  out.text(announcement->title);
  out.key("icon");
  out.text(announcement->icon);
  out.key("tag");
  out.text_or_null(announcement->tag);
  out.key("text");
  out.text_or_null(announcement->text);
  out.key("url");
  out.text_or_null(announcement->url);
  out.end_object();
}

void write_channel(JsonTextWriter& out, const std::optional<Channel>& channel) {
  if (channel) out.text(channel_name(*channel));
  else out.null();
}

std::string catalog_cache_to_text(uint64_t at, const std::vector<CheckedMod>& results,
                                  const std::optional<ComingSoon>& coming_soon) {
  JsonTextWriter out;
  write_catalog_cache_text(out, at, results, coming_soon);
  return out.take();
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
    if (release) write_latest(out, *release);
    else out.null();
    out.key("channel");
    write_channel(out, release ? result.channel : std::nullopt);
    out.key("error");
    if (release) out.null();
    else out.text(*result.reason());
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
  KM_TRY(jr::read_record(src, "CachedRow", {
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
  KM_TRY(jr::read_record(src, "CatalogCache", {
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
  CatalogMod mod = merge_folder_patterns(std::move(row.m));
  if (validate_catalog_mod(mod)) return std::nullopt;

  CheckedMod result{std::string(), std::nullopt, std::move(mod), std::move(row.stable_v), std::move(row.beta_v)};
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
