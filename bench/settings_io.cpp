// Row 4: load and save of the sync record on a small and on a large settings
// file, against the bare file operations underneath, the share of a save that
// goes to fsync, and loads of files with many keys against nlohmann's parse.
#include <fcntl.h>
#include <qel/settings_store.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "measure.h"
#include "scratch.h"
#include "sections.h"
#include "support/scratch_env.h"

namespace qel::bench {

using qel::testing::EnvGuard;
using qel::testing::ScratchDir;

namespace {

namespace fs = std::filesystem;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::to_string(errno));
}

std::string read_bytes(const fs::path& path) {
  Fd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  check(fd.get() >= 0, "open " + path.string());
  std::string bytes;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); })) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  check(got == 0, "read " + path.string());
  return bytes;
}

Fd write_bytes(const fs::path& path, const std::string& bytes) {
  Fd fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }));
  check(fd.get() >= 0, "open " + path.string());
  // One write: a regular file takes the benchmark's few bytes whole.
  check(retry_on_eintr([&] { return ::write(fd.get(), bytes.data(), bytes.size()); }) ==
            static_cast<ssize_t>(bytes.size()),
        "write " + path.string());
  return fd;
}

void sync_fd(const Fd& fd, const fs::path& path) {
  check(retry_on_eintr([&] { return ::fsync(fd.get()); }) == 0, "fsync " + path.string());
}

// Other top-level keys of about `bytes` in all, already in the two-space
// layout that a save writes, so that every save writes the same bytes.
std::string other_keys(std::size_t bytes) {
  std::string text = "{";
  const std::string note(96, 'n');
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    std::string key = std::to_string(100000 + i);
    text += "\n  \"key_" + key + "\": {\n    \"name\": \"entry " + key +
            "\",\n    \"values\": [\n      1,\n      2.5,\n      true,\n      null\n    ],\n    "
            "\"note\": \"" +
            note + "\"\n  }";
  }
  return text + "\n}";
}

// An "other" object of `keys` keys beside the record: every key is looked up
// once while the object is built, so this shows how a load grows with them.
std::string many_keys(std::size_t keys) {
  std::string text = "{\"other\":{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i > 0) text += ',';
    text += "\"key_" + std::to_string(1000000 + i) + "\":" + std::to_string(i);
  }
  return text + "},\"sync\":{\"consecutive_failures\":3}}";
}

// One data directory with its settings file, and the bare operations on the
// same bytes that load and save are measured against.
struct Home {
  fs::path dir, file, probe, temp;
  std::string bytes;  // the settings file as a save leaves it

  explicit Home(fs::path where)
      : dir(std::move(where)),
        file(dir / "settings.json"),
        probe(dir / "probe.json"),
        temp(dir / "settings.json.bench") {
    fs::create_directories(dir);
  }

  double load(const SyncSettings& expected = {}) {
    EnvGuard home("QEL_HOME", dir.string());
    SyncSettings loaded;
    double ns = time_ns([&] { loaded = load_sync_settings(); });
    check(loaded == expected, "load returned another record");
    return ns;
  }
  // nlohmann's own parse of the same bytes, already in memory, into its
  // plain json, whose objects are sorted maps that keep no key order.
  double library_parse() {
    nlohmann::json parsed;
    double ns = time_ns([&] { parsed = nlohmann::json::parse(bytes); });
    check(parsed.contains("sync"), "parse lost the record");
    return ns;
  }
  double save() {
    EnvGuard home("QEL_HOME", dir.string());
    std::expected<void, std::error_code> saved;
    double ns = time_ns([&] { saved = save_sync_settings(SyncSettings{}); });
    check(saved.has_value(), "save failed");
    return ns;
  }
  double read_floor() {
    std::string got;
    double ns = time_ns([&] { got = read_bytes(file); });
    check(got.size() == bytes.size(), "short read");
    return ns;
  }
  // The bare crash-safe replace, as a save does it: write a new temporary
  // file, fsync it, rename it over the target, fsync the directory.
  double replace_floor() {
    return time_ns([&] {
      {
        Fd fd = write_bytes(temp, bytes);
        sync_fd(fd, temp);
      }
      check(::rename(temp.c_str(), probe.c_str()) == 0, "rename");
      sync_dir();
    });
  }
  // The same steps with only the two fsyncs timed: what a save spends flushing.
  double fsyncs_only() {
    double ns = 0;
    {
      Fd fd = write_bytes(temp, bytes);
      ns = time_ns([&] { sync_fd(fd, temp); });
    }
    check(::rename(temp.c_str(), probe.c_str()) == 0, "rename");
    return ns + time_ns([&] { sync_dir(); });
  }
  void sync_dir() {
    Fd fd(retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    check(fd.get() >= 0, "open " + dir.string());
    sync_fd(fd, dir);
  }
};

}  // namespace

namespace {

// Loads of files whose "other" object holds 25k, 50k and 100k keys, each
// against nlohmann's parse of the same bytes; the largest has a goal.
std::vector<Row> measure_many_keys(const Config& config, const fs::path& scratch) {
  constexpr std::array<std::size_t, 3> kKeys{25000, 50000, 100000};
  constexpr double kGoal = 3.0;
  SyncSettings expected;
  expected.consecutive_failures = 3;
  std::vector<Home> homes;
  homes.reserve(kKeys.size());
  std::vector<Run> runs;
  for (std::size_t keys : kKeys) {
    Home& home = homes.emplace_back(scratch / ("keys-" + std::to_string(keys)));
    home.bytes = many_keys(keys);
    write_whole_file(home.file, home.bytes);
    runs.emplace_back([&home, expected] { return home.load(expected); });
    runs.emplace_back([&home] { return home.library_parse(); });
  }
  auto samples = interleave(config.rounds(21, 3), config.rounds(2, 1), runs);
  std::string count = " (median of " + std::to_string(samples[0].size()) + ")";
  std::vector<Row> rows;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const double load_ns = samples[2 * i].median();
    const double parse_ns = samples[2 * i + 1].median();
    const bool last = i + 1 == kKeys.size();
    rows.push_back(Row{"4" + std::string(1, static_cast<char>('g' + i)),
                       "load_sync_settings, " + std::to_string(kKeys[i] / 1000) +
                           "k keys under \"other\" (" + std::to_string(homes[i].bytes.size()) +
                           " B), vs nlohmann::json::parse" + count,
                       format_ns(load_ns), format_ns(parse_ns), format_ratio(load_ns / parse_ns),
                       last ? "<= 3x" : "report",
                       last ? std::optional<bool>(load_ns <= kGoal * parse_ns) : std::nullopt});
  }
  return rows;
}

}  // namespace

std::vector<Row> measure_settings_io(const Config& config) {
  ScratchDir scratch;
  Home small(scratch.path() / "default");
  Home large(scratch.path() / "large");
  write_whole_file(large.file, other_keys(1024 * 1024));
  for (Home* home : {&small, &large}) {
    (void)home->save();
    home->bytes = read_bytes(home->file);
  }
  if (large.bytes.find("\"sync\"") == std::string::npos)
    throw std::runtime_error("save wrote no sync key");

  auto samples =
      interleave(config.rounds(201, 21), config.rounds(5, 1),
                 {[&] { return small.load(); }, [&] { return small.read_floor(); },
                  [&] { return large.load(); }, [&] { return large.read_floor(); },
                  [&] { return small.save(); }, [&] { return small.replace_floor(); },
                  [&] { return small.fsyncs_only(); }, [&] { return large.save(); },
                  [&] { return large.replace_floor(); }, [&] { return large.fsyncs_only(); }});
  auto m = [&](std::size_t i) { return samples[i].median(); };
  std::string small_name = "default record (" + std::to_string(small.bytes.size()) + " B)";
  std::string large_name = "1 MiB of other keys (" + std::to_string(large.bytes.size()) + " B)";
  std::string runs = " (median of " + std::to_string(samples[0].size()) + ")";
  std::vector<Row> rows{
      Row{"4a", "load_sync_settings, " + small_name + ", vs read of the file" + runs,
          format_ns(m(0)), format_ns(m(1)), format_ratio(m(0) / m(1)), "report", std::nullopt},
      Row{"4b", "load_sync_settings, " + large_name + ", vs read of the file" + runs,
          format_ns(m(2)), format_ns(m(3)), format_ratio(m(2) / m(3)), "report", std::nullopt},
      Row{"4c", "save_sync_settings, " + small_name + ", vs write+fsync+rename" + runs,
          format_ns(m(4)), format_ns(m(5)), format_ratio(m(4) / m(5)), "report", std::nullopt},
      Row{"4d",
          "save_sync_settings, " + small_name + ": its fsyncs (file+dir, same size), share" + runs,
          format_ns(m(4)), format_ns(m(6)), format_percent(m(6) / m(4)), "report", std::nullopt},
      Row{"4e", "save_sync_settings, " + large_name + ", vs write+fsync+rename" + runs,
          format_ns(m(7)), format_ns(m(8)), format_ratio(m(7) / m(8)), "report", std::nullopt},
      Row{"4f",
          "save_sync_settings, " + large_name + ": its fsyncs (file+dir, same size), share" + runs,
          format_ns(m(7)), format_ns(m(9)), format_percent(m(9) / m(7)), "report", std::nullopt},
  };
  auto many = measure_many_keys(config, scratch.path());
  rows.insert(rows.end(), many.begin(), many.end());
  return rows;
}

}  // namespace qel::bench
