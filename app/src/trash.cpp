/*
 * Moves a path to the trash through GIO, or through a replacement set by set_trasher, which a
 * mutex guards.
 */
#include "quillmere_lib/trash.hpp"

#include <mutex>

#include <gio/gio.h>

namespace quillmere_lib::trash {
namespace {

std::mutex& trasher_mutex() {
  static std::mutex m;
  return m;
}

testing::Trasher& trasher() {
  static testing::Trasher t;
  return t;
}

std::expected<void, std::string> gio_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  // The message belongs to the GError, so it is copied before the error is freed.
  std::string why = error ? error->message : "the trash gave no reason";
  if (error) g_error_free(error);
  return std::unexpected(std::move(why));
}

}  // namespace

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  testing::Trasher replaced;
  {
    std::lock_guard lock(trasher_mutex());
    // Copied so that the call runs without the lock: a trasher may then call set_trasher itself
    // without a deadlock.
    replaced = trasher();
  }
  return replaced ? replaced(path) : gio_trash(path);
}

namespace testing {

void set_trasher(Trasher t) {
  std::lock_guard lock(trasher_mutex());
  trasher() = std::move(t);
}

}  // namespace testing
}  // namespace quillmere_lib::trash
