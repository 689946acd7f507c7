// Row 4: load and save of the sync record on a small and on a large settings
// file, against the bare file operations underneath, and the share of a save
// that goes to fsync.
#include <fcntl.h>
#include <qel/settings_store.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "measure.h"
#include "scratch.h"
#include "sections.h"
#include "support/scratch_env.h"

namespace qel::bench {

using test_support::EnvGuard;
using test_support::ScratchDir;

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

  double load() {
    EnvGuard home("QEL_HOME", dir.string());
    SyncSettings loaded;
    double ns = time_ns([&] { loaded = load_sync_settings(); });
    check(loaded == SyncSettings{}, "load returned another record");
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
  return {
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
}

}  // namespace qel::bench
